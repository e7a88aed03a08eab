// The colour description written into an MPEG-4 Part 2 visual object header.
#include <gtest/gtest.h>

#include <vector>

#include "engine/mpeg4_colour.h"

using namespace qarv;

namespace {

using TBytes = std::vector<uint8_t>;

TEST(Mpeg4Colour, WritesTheSignalTypeAndKeepsWhatFollows) {
  // As libavcodec's encoder writes it: sequence header, visual object (identified, version 1,
  // priority 1, video, no signal type, stuffing), then the video object's start code.
  TBytes stream = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x89, 0x13, 0, 0, 1, 0x00};
  ASSERT_TRUE(WriteMpeg4ColourDescription(stream, 6, 6, 6, false));
  // 1 0001 001 0001 | 1 101 0 1 | 6 6 6 | 0 11111
  const TBytes want = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x89, 0x1D, 0x41, 0x81, 0x81, 0x9F, 0, 0, 1, 0x00};
  EXPECT_EQ(stream, want);
}

TEST(Mpeg4Colour, LeavesWhatItCannotOrNeedNotRewrite) {
  const struct {
    const char* name;
    TBytes stream;
  } cases[] = {
      {"no visual object header", {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0x20, 0x08}},
      {"a signal type already", {0, 0, 1, 0xB5, 0x89, 0x1D, 0x41, 0x81, 0x81, 0x9F}},
      {"not a video object (still texture)", {0, 0, 1, 0xB5, 0x89, 0x23}},
      {"cut short", {0, 0, 1, 0xB5, 0x89}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    TBytes stream = c.stream;
    EXPECT_FALSE(WriteMpeg4ColourDescription(stream, 1, 1, 1, true)) << c.name;
    EXPECT_EQ(stream, c.stream) << c.name;
  }
}

}  // namespace
