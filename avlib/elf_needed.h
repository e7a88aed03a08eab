// Reading the dynamic section of an ELF file: which shared libraries it needs.
#pragma once

#include <string>
#include <vector>

namespace qarv {

// Fills `needed` with the DT_NEEDED names of `file` in their order. Returns false with a
// reason in `error` when the file cannot be read or is not an ELF object; a static
// executable has no dynamic section and gives an empty list.
bool ReadElfNeeded(const std::string& file, std::vector<std::string>& needed, std::string& error);

}  // namespace qarv
