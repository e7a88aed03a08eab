// The process-wide table of FFmpeg entry points, bound by name when the loader loads the
// libraries and cleared again when it unloads them. Media code calls FFmpeg only as FF.name(...).
#pragma once

#include "avlib/ffmpeg.h"

namespace qarv {

enum TLibrary : int;

struct TAVEntryPoints {
#define QARV_ENTRY(lib, name) decltype(&::name) name = nullptr;
#include "avlib/entry_points.inc"
#undef QARV_ENTRY
};

extern TAVEntryPoints FF;

// One row per bound name, in binding order; `slot` points into FF.
struct TEntryPointItem {
  TLibrary Lib;
  const char* Name;
  void** Slot;
};

extern const TEntryPointItem kEntryPoints[];
extern const int kEntryPointCount;

}  // namespace qarv
