// The colour description of an MPEG-4 Part 2 stream. libavcodec's encoder writes its visual object
// header with "video signal type: not given", so a player cannot tell which matrix the pictures
// use; the engine writes the encoder's colour properties there.
#pragma once

#include <cstdint>
#include <vector>

namespace qarv {

// Rewrites the first visual object header (start code 00 00 01 B5) in `stream` to carry
// `primaries`, `transfer` and `matrix` (ISO/IEC 23001-8 codes, as the libraries' AVColor* values)
// and `full_range`. False, and `stream` unchanged, when there is no such header of a video object
// or it already carries a signal type.
bool WriteMpeg4ColourDescription(std::vector<uint8_t>& stream, int primaries, int transfer, int matrix,
                                 bool full_range);

}  // namespace qarv
