/*
 * Checks the helpers that turn stream values into display text, mostly with tables of inputs and
 * expected strings. The InfoText tests pass plain numbers; those on the TextTest fixture run after
 * it has loaded the FFmpeg libraries, because building tags and codec parameters goes through FF.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "avlib/loader.h"
#include "decoder/ff_decoder.h"
#include "decoder/info_text.h"

using namespace qarv;

namespace {
class TextTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    std::setlocale(LC_NUMERIC, "C");
    ASSERT_TRUE(FFLoader().Load(DecoderLibraries)) << FFLoader().LastErrMsg();
  }
};
}  // namespace

// Parts of a millisecond are cut off, not rounded: 1999999 us reads 00:00:01.999. Hours run on
// past a day, so 90061001000 us is 25:01:01.001.
TEST(InfoText, TimeToText) {
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {{AV_NOPTS_VALUE, "N/A"},       {0, "00:00:00.000"},          {1999999, "00:00:01.999"},
               {61500000, "00:01:01.500"},    {3600000000LL, "01:00:00.000"}, {90061001000LL, "25:01:01.001"},
               {999, "00:00:00.000"},         {-7000, "-00:00:00.007"},       {-61500000, "-00:01:01.500"}};
  for (const auto& c : cases) EXPECT_EQ(TimeToText(c.us), c.text) << c.us;
}

// A stream starting before zero (an Opus track at -7 ms) has one sign, in front.
TEST(InfoText, SecondsText) {
  // The last row is the lowest value whose sign can be flipped without overflow.
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {{0, "0.000000"}, {1600000, "1.600000"}, {-7000, "-0.007000"}, {-2500000, "-2.500000"},
               {INT64_MIN + 1, "-9223372036854.775807"}};
  for (const auto& c : cases) EXPECT_EQ(SecondsText(c.us), c.text) << c.us;
}

TEST(InfoText, SizeToText) {
  // A unit starts only above its boundary: 1024 stays in bytes, while 1025 becomes 1.00 KB.
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {{-1, "-1 Byte"},          {0, "0 Byte"},          {1024, "1024 Byte"},
               {1025, "1.00 KB"},        {1048576, "1024.00 KB"}, {1048577, "1.00 MB"},
               {1073741825, "1.00 GB"},  {5368709120LL, "5.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(SizeToText(c.n), c.text) << c.n;
}

TEST(InfoText, FormatFps) {
  // Whole multiples of 1000 shorten to k and other whole rates print in full, so 12800 keeps its
  // digits; fractions get two decimals.
  const struct {
    double d;
    const char* post;
    const char* text;
  } cases[] = {{30000.0 / 1001, "fps", ", 29.97 fps"}, {25, "tbr", ", 25 tbr"},   {90000, "tbn", ", 90k tbn"},
               {23.976, "fps", ", 23.98 fps"},         {1000, "tbn", ", 1k tbn"}, {12800, "tbn", ", 12800 tbn"},
               {0.5, "fps", ", 0.50 fps"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFps(c.d, c.post), c.text) << c.d;
}

TEST_F(TextTest, DumpMetadataTranslatesID3NamesAndSkipsLanguage) {
  AVDictionary* tags = nullptr;
  FF.av_dict_set(&tags, "TIT2", "A title", 0);
  FF.av_dict_set(&tags, "language", "eng", 0);
  FF.av_dict_set(&tags, "custom", "value", 0);
  std::vector<std::string> lines;
  DumpMetadata(lines, tags, "  ");
  // Names are padded to 16 columns and sit two spaces deeper than the heading.
  EXPECT_EQ(lines, (std::vector<std::string>{"  Metadata:", "    title           : A title",
                                              "    custom          : value"}));
  FF.av_dict_free(&tags);
  // The names translate only keys that match exactly.
  FF.av_dict_set(&tags, "tit2", "lower case key", 0);
  lines.clear();
  DumpMetadata(lines, tags, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"Metadata:", "  tit2            : lower case key"}));
  FF.av_dict_free(&tags);

  // Only a language tag, or none at all: no block.
  FF.av_dict_set(&tags, "language", "eng", 0);
  lines.clear();
  DumpMetadata(lines, tags, "");
  DumpMetadata(lines, nullptr, "");
  EXPECT_TRUE(lines.empty());
  // One tag that is not the language: a block.
  FF.av_dict_set(&tags, "language", nullptr, 0);
  FF.av_dict_set(&tags, "TYER", "1999", 0);
  DumpMetadata(lines, tags, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"Metadata:", "  year            : 1999"}));
  FF.av_dict_free(&tags);
}

TEST_F(TextTest, CodecDisplayName) {
  AVCodecParameters* par = FF.avcodec_parameters_alloc();
  // Without a codec id the tag is shown. MKTAG puts the first character in the lowest byte, so
  // abcd is 0x64636261. An unprintable byte such as 0x7F leaves the hex form alone, with at least
  // four digits.
  const struct {
    AVCodecID id;
    uint32_t tag;
    const char* name;
  } cases[] = {
      {AV_CODEC_ID_MPEG4, 0, "mpeg4(MPEG-4 part 2)"},
      {AV_CODEC_ID_MPEG2TS, 0, "mpeg2ts"},
      {AV_CODEC_ID_NONE, MKTAG('a', 'b', 'c', 'd'), "abcd / 0x64636261"},
      {AV_CODEC_ID_NONE, 0x1F, "0x001F"},
      {AV_CODEC_ID_NONE, MKTAG('x', 'y', 'z', 0x7F), "0x7F7A7978"},
  };
  for (const auto& c : cases) {
    par->codec_id = c.id;
    par->codec_tag = c.tag;
    EXPECT_EQ(CodecDisplayName(par), c.name) << c.id;
  }
  FF.avcodec_parameters_free(&par);
}

TEST_F(TextTest, FrameDuration) {
  AVStream st{};
  // The average rate wins, then r_frame_rate, then 40000 us. A zero numerator or denominator makes
  // a rate unusable: {24, 0} falls through to 30/1, giving 33333. The result is truncated, as
  // 1001/30000 s is 33366.67 us.
  const struct {
    AVRational avg, r;
    int64_t us;
  } cases[] = {{{30000, 1001}, {0, 0}, 33366}, {{0, 1}, {25, 1}, 40000}, {{0, 0}, {0, 0}, 40000},
               {{24, 0}, {30, 1}, 33333},     {{50, 1}, {25, 1}, 20000}};
  for (const auto& c : cases) {
    st.avg_frame_rate = c.avg;
    st.r_frame_rate = c.r;
    EXPECT_EQ(FrameDuration(&st), c.us) << c.avg.num << "/" << c.avg.den;
  }
}
