/*
 * Expands one entry list into rows pairing each function's name with the address of its pointer in
 * FF.
 */
#include "avlib/entry_points.h"

#include "avlib/loader.h"

namespace qarv {

TAVEntryPoints FF;

const TEntryPointItem kEntryPoints[] = {
#define QARV_ENTRY(lib, name) {lib, #name, reinterpret_cast<void**>(&FF.name)},
#include "avlib/entry_points.inc"
#undef QARV_ENTRY
};

const int kEntryPointCount = sizeof kEntryPoints / sizeof kEntryPoints[0];

}  // namespace qarv
