// A video too large for one file of the player's file system (FAT32 holds at most 4 GiB less a
// byte in a file) is written as numbered parts, each a complete MP4 that plays on its own: the
// input's stretches, cut at its key pictures, so that every part starts with a whole picture
// group and no picture is in two parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/input_probe.h"
#include "decoder/ff_decoder.h"

namespace qarv {

struct TPart {
  int Number = 0;       // 1, 2, ...; 0: the whole video in one file
  int Count = 0;        // how many parts the video has
  int64_t Start = 0;    // microseconds of the input where the part starts
  int64_t Length = -1;  // microseconds it lasts
};

// `count` stretches of about equal length over `input` (its stated duration), each starting at the
// key picture at or before its planned start where the container's index tells (`decoder`, its
// libraries loaded, reads it), else at the planned start: the engine then starts that part at
// the key picture before, and the pictures between are in both parts. One part, the whole, when
// `count` is 1 or the duration is not known.
std::vector<TPart> PlanParts(TFFDecoder& decoder, const TProbedInput& input, int count);

}  // namespace qarv
