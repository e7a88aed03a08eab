// Option values: the conversions, the structured values and their refusals. A refused value
// raises with its message and leaves the field it aimed at as it was.
#include <cmath>
#include <limits>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "engine/conversions.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::testing_support;

namespace {

// Checks how option text becomes field values and what happens when it cannot. A test typically
// sets a good value, feeds refused ones, compares the exception text and then reads the field
// again to see the good value still there. The engine e is shared by the steps of one test, so
// later expectations build on earlier calls and their order matters. Tests that read the log or
// need untouched defaults create their own engine after a TLogCapture. Direct setter calls cover
// the cases where an empty or sentinel argument means "not set" and is ignored instead of refused.
class OptionValuesTest : public EngineTest {
protected:
  // Runs before each test on a newly built fixture, so no option value carries over from one test
  // to the next.
  void SetUp() override {
    EngineTest::SetUp();
    e = NewEngine();
  }
  // Gives "1,2,...,count", so coefficient i is i + 1 and index 63 holds 64. The count is free so
  // that too short and too long lists can be made.
  std::string Matrix(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(i + 1);
    return s;
  }
  std::unique_ptr<TCustomFFmpeg> e;
};

}  // namespace

// The range is open at 0 and closed at 255. Values outside it and text that is no number are
// refused in two different ways.
TEST_F(OptionValuesTest, QScaleAcceptsAboveZeroUpTo255AndKeepsTheOldValueOtherwise) {
  e->ParseOption("qscale", "4");
  EXPECT_FLOAT_EQ(e->video_qscale, 4.0f);
  e->ParseOption("qscale", "255");
  EXPECT_FLOAT_EQ(e->video_qscale, 255.0f);
  // 255 was the last value taken, so it must survive the four refusals; 255.5 shows that the bound
  // is checked on the fraction, not on a truncated integer.
  for (const char* bad : {"0", "256", "-1", "255.5"}) {
    EXPECT_EQ(Raised([&] { e->ParseOption("qscale", bad); }), "qscale must be > 0.0 and <= 255") << bad;
    EXPECT_FLOAT_EQ(e->video_qscale, 255.0f) << bad;
  }
  // These fail in the conversion with EConvertError, not with the range message. That covers a
  // decimal comma and also "nan" and "inf", which strtod would read as numbers.
  for (const char* bad : {"4,5", "nan", "inf", ""}) EXPECT_THROW(e->ParseOption("qscale", bad), EConvertError) << bad;
  EXPECT_FLOAT_EQ(e->video_qscale, 255.0f);
}

TEST_F(OptionValuesTest, AspectRatioForms) {
  // A plain decimal or a width:height pair gives the ratio, and a leading blank is skipped.
  struct {
    const char* text;
    float ratio;
  } good[] = {{"1.5", 1.5f}, {"16:9", 16.0f / 9.0f}, {"4:3", 4.0f / 3.0f}, {" 2.35", 2.35f}};
  for (const auto& g : good) {
    e->ParseOption("aspect", g.text);
    EXPECT_FLOAT_EQ(e->frame_aspect_ratio, g.ratio) << g.text;
  }
  e->ParseOption("aspect", "16:9");
  EXPECT_FLOAT_EQ(e->frame_aspect_ratio, 1.7777778f);
  // The result must be above zero. "4:0" would divide by zero, and a part that is not a number, as
  // in "x:9", is refused with the same message.
  for (const char* bad : {"4:0", "abc", "0", ":", "x:9", "-1.5", "-16:9"}) {
    EXPECT_EQ(Raised([&] { e->ParseOption("aspect", bad); }), "Incorrect aspect ratio.") << bad;
    EXPECT_FLOAT_EQ(e->frame_aspect_ratio, 16.0f / 9.0f) << bad;
  }
  // Called directly, an empty string means "not set": it neither raises nor changes the ratio.
  e->SetAspectRatio("");
  EXPECT_FLOAT_EQ(e->frame_aspect_ratio, 16.0f / 9.0f);
}

// A low bit rate is suspicious but legal, so it draws a warning and no exception.
TEST_F(OptionValuesTest, BitRateBelow1000LogsTheUnitWarningAndIsKept) {
  const std::string warning = "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s";
  struct {
    const char* name;
    const char* value;
    // Picks the entry of avcodec_opts that the option should write to; the library's name is "b"
    // for both kinds.
    AVMediaType tmpl;
    bool warns;
  } rows[] = {{"ab", "64", AVMEDIA_TYPE_AUDIO, true},
              {"ab", "64000", AVMEDIA_TYPE_AUDIO, false},
              {"b", "500", AVMEDIA_TYPE_VIDEO, true},
              {"vb", "800000", AVMEDIA_TYPE_VIDEO, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    TLogCapture log;
    // Created after the log so that the engine is destroyed first, and anew per row so that the
    // earlier bit rate is gone.
    auto engine = NewEngine();
    engine->ParseOption(r.name, r.value);
    EXPECT_EQ(log.Has(warning), r.warns);
    // The value is stored as given: 64 stays 64 and is not scaled up to 64000.
    EXPECT_EQ(OptInt(engine->Options.avcodec_opts[r.tmpl], "b"), std::stoll(r.value));
    // Each reaches its own kind only.
    AVMediaType other = r.tmpl == AVMEDIA_TYPE_AUDIO ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    // Compared with a new engine and not with 0, since the untouched kind still holds its own
    // default for "b".
    EXPECT_EQ(OptInt(engine->Options.avcodec_opts[other], "b"), OptInt(NewEngine()->Options.avcodec_opts[other], "b"));
  }
}

// The copy flag and the codec name are separate fields, and the order of the two calls decides
// what the name holds.
TEST_F(OptionValuesTest, CopyStaysOnWhenACodecNameFollows) {
  e->ParseOption("vcodec", "copy");
  e->ParseOption("vcodec", "mpeg4");
  // The later name does not clear the flag, so both are set at once.
  EXPECT_EQ(e->video_stream_copy, 1);
  EXPECT_EQ(e->video_codec_name, "mpeg4");
  e->ParseOption("acodec", "aac");
  e->ParseOption("acodec", "copy");
  EXPECT_EQ(e->audio_stream_copy, 1);
  // In the other order, copy turns the flag on and empties the name stored before it.
  EXPECT_EQ(e->audio_codec_name, "");
  e->SetSubtitleCodec("");
  // An empty name is not taken as a request to copy.
  EXPECT_EQ(e->subtitle_stream_copy, 0);
}

TEST_F(OptionValuesTest, ThreadsTakesACountOrAutoAndVersionOnlyLogs) {
  TLogCapture log;
  auto engine = NewEngine();
  EXPECT_EQ(engine->thread_count, 1);  // the engine's own default
  // "auto" is matched without regard to case and gives 0, the same as the number 0.
  const struct {
    const char* value;
    int count;        // -1: refused
  } cases[] = {{"4", 4}, {"auto", 0}, {"AUTO", 0}, {"0", 0}, {"1", 1}, {"-2", -1}, {"many", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // 7 is a marker that none of the accepted values produces, so finding it afterwards proves
    // that a refused value did not touch the field.
    engine->thread_count = 7;
    bool refused = false;
    try {
      engine->ParseOption("threads", c.value);
    } catch (const std::exception&) {  // a negative count, or a malformed number as for every option
      refused = true;
    }
    EXPECT_EQ(refused, c.count < 0);
    EXPECT_EQ(engine->thread_count, c.count < 0 ? 7 : c.count);
  }
  EXPECT_NO_THROW(engine->ParseOption("version", ""));
  // The whole log is compared, so this also shows that the thread values above, accepted or
  // refused, wrote nothing to it.
  EXPECT_EQ(log.lines, std::vector<std::string>{"Do nothing: option - version"});
}

// Neither case raises: an unknown name is dropped, and a value the library cannot read leaves a
// log line.
TEST_F(OptionValuesTest, UnknownNamesAreDroppedAndRefusedLibraryValuesLogged) {
  TLogCapture log;
  auto engine = NewEngine();
  EXPECT_NO_THROW(engine->ParseOption("no_such_option", "1"));
  // The message names the option as given.
  for (const char* name : {"g", "b", "ab", "maxrate"}) {
    // g and maxrate are not in the option table, while b and ab are; all four end in the same
    // message. For ab it says "ab", although the value would be stored as "b".
    EXPECT_NO_THROW(engine->ParseOption(name, "abc"));
    EXPECT_TRUE(log.Has(Format("Invalid value \"abc\" for option \"%s\"", name))) << testing::PrintToString(log.lines);
  }
  // The dropped name and the refused values are not recorded as given options.
  EXPECT_EQ(engine->Options.opt_name_count, 0);
  // Still the libavcodec default of 12, since "abc" was not taken.
  EXPECT_EQ(OptInt(engine->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "g"), 12);
}

TEST_F(OptionValuesTest, CodecTags) {
  e->ParseOption("atag", "mp4a");
  // The first character goes into the lowest byte, the layout MKTAG makes.
  EXPECT_EQ(e->audio_codec_tag, 'm' | 'p' << 8 | '4' << 16 | 'a' << 24);
  // "0x20" is four characters long and could pass as a tag, but it is read as the number 32: the
  // numeric reading comes first.
  e->ParseOption("vtag", "0x20");
  EXPECT_EQ(e->video_codec_tag, 32u);
  // A dollar sign also marks hexadecimal: $21 is 2 * 16 + 1 = 33.
  e->ParseOption("stag", "$21");
  EXPECT_EQ(e->subtitle_codec_tag, 33u);
  // An empty value is ignored and the earlier tag stays.
  e->ParseOption("atag", "");
  EXPECT_EQ(e->audio_codec_tag, MKTAG('m', 'p', '4', 'a'));
  // Three and five characters, neither of them a number, miss the required four from both sides.
  for (const char* bad : {"abc", "abcde"}) {
    EXPECT_EQ(Raised([&] { e->ParseOption("atag", bad); }), "tag parameter must be 4 chars or int value") << bad;
    EXPECT_EQ(e->audio_codec_tag, MKTAG('m', 'p', '4', 'a'));
  }
  // The setter takes the option name as its first argument and refuses one it does not know, even
  // with a good value.
  EXPECT_EQ(Raised([&] { e->SetCodecTag("xtag", "mp4a"); }), "Invalid tag parmeter xtag");
}

TEST_F(OptionValuesTest, Metadata) {
  EXPECT_EQ(Raised([&] { e->ParseOption("metadata", "title"); }), "Missing =");
  EXPECT_EQ(Raised([&] { e->ParseOption("metadata", "=x"); }), "wrong parameter of metadata");
  // Still a null pointer, so a refused entry does not even create the dictionary.
  EXPECT_EQ(e->metadata, nullptr);
  // The split is at the first equals sign; later ones belong to the value, giving key "title" and
  // value "a=b".
  e->ParseOption("metadata", "title=a=b");
  EXPECT_EQ(DictValue(e->metadata, "title"), "a=b");
  // An empty value takes effect and displaces "a=b"; it is the key that may not be empty.
  e->ParseOption("metadata", "title=");
  EXPECT_EQ(DictValue(e->metadata, "title"), "");
  e->SetMetadata("title", "again");
  EXPECT_EQ(DictValue(e->metadata, "title"), "again");
  // Setting the same key again replaces its entry, so one remains after the repeated calls.
  EXPECT_EQ(FF.av_dict_count(e->metadata), 1);
}

// No input has been opened here, so the scales are kept under index 0, the next input.
TEST_F(OptionValuesTest, ItsScaleIsForTheNextInputAndBoundedByMaxStreams) {
  e->ParseOption("itsscale", "2:1.5");
  // The vector grows to the stream index plus one, and the streams skipped over get 0.
  EXPECT_EQ(e->input_files_ts_scale[0], (std::vector<double>{0, 0, 1.5}));
  e->ParseOption("itsscale", "0:0.25");
  // A lower index is written in place; the vector does not shrink.
  EXPECT_EQ(e->input_files_ts_scale[0], (std::vector<double>{0.25, 0, 1.5}));
  // 20 is the first index beyond the limit. A negative index gets the same message and is not used
  // to address the vector.
  for (const char* bad : {"20:2", "-1:2", "99:1"})
    EXPECT_EQ(Raised([&] { e->ParseOption("itsscale", bad); }), "stream index over MAX_STREAMS(20)") << bad;
  e->ParseOption("itsscale", "19:3");
  // 19 is the highest index taken, which makes the vector exactly 20 long.
  EXPECT_EQ(e->input_files_ts_scale[0].size(), 20u);
}

TEST_F(OptionValuesTest, StreamIdsNeedIndexColonValue) {
  const char* message = "Invalid value \"%s\" for option \"streamid\", required syntax is \"index:value\"";
  // A missing colon, a part that is not a number and a negative index count alike as a syntax
  // error, with the refused text quoted in the message.
  for (const char* bad : {"3", "1:x", "x:1", "-1:5", ""})
    EXPECT_EQ(Raised([&] { e->ParseOption("streamid", bad); }), Format(message, bad)) << bad;
  // None of the refusals enlarged the map.
  EXPECT_EQ(e->nb_streamid_map, 0);
  e->ParseOption("streamid", "2:33");
  EXPECT_EQ(e->nb_streamid_map, 3);
  // Index 2 needs three slots; the two not named are filled with 0.
  EXPECT_EQ(e->streamid_map, (std::vector<int>{0, 0, 33}));
  e->ParseOption("streamid", "0:7");
  EXPECT_EQ(e->streamid_map, (std::vector<int>{7, 0, 33}));
}

TEST_F(OptionValuesTest, MatricesNeed64Coefficients) {
  e->ParseOption("intra_matrix", Matrix(64));
  ASSERT_EQ(e->intra_matrix.size(), 64u);
  EXPECT_EQ(e->intra_matrix[63], 64);
  // With 63 numbers the text ends after index 62, the last coefficient read, and that index is
  // what the message reports.
  EXPECT_EQ(Raised([&] { e->ParseOption("intra_matrix", Matrix(63)); }),
            "Syntax error in matrix \"" + Matrix(63) + "\" at coeff 62");
  // The complete matrix set first survives the failed attempt, so a partly read one is not stored.
  EXPECT_EQ(e->intra_matrix[63], 64);
  EXPECT_EQ(Raised([&] { e->ParseOption("inter_matrix", "5"); }), "Syntax error in matrix \"5\" at coeff 0");
  EXPECT_TRUE(e->inter_matrix.empty());
  // Numbers after the 64th are left unread and raise nothing; index 63 still holds 64.
  e->ParseOption("inter_matrix", Matrix(70));
  EXPECT_EQ(e->inter_matrix[0], 1);
  EXPECT_EQ(e->inter_matrix[63], 64);
}

// "list" is a request to print, not a format name.
TEST_F(OptionValuesTest, PixelFormatListLogsEveryFormatAndChangesNothing) {
  TLogCapture log;
  auto engine = NewEngine();
  engine->ParseOption("pix_fmt", "list");
  // Counted from the library's descriptors, because a number below AV_PIX_FMT_NB need not have
  // one, and the total depends on the library in use.
  int formats = 0;
  for (int i = 0; i < AV_PIX_FMT_NB; ++i)
    if (FF.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(i))) ++formats;
  // One line per format plus the heading. It is an ASSERT because the next lines index the log.
  ASSERT_EQ(static_cast<int>(log.lines.size()), formats + 1);
  // rfind with start 0 can match at the beginning only, so this is a starts-with test.
  EXPECT_EQ(log.lines[0].rfind("name", 0), 0u) << log.lines[0];
  // The blank after the name keeps longer names such as yuv420p10le from matching.
  EXPECT_EQ(log.lines[1].rfind("yuv420p ", 0), 0u) << log.lines[1];
  for (const std::string& line : log.lines) EXPECT_EQ(line, Trim(line));
  // -1 is the "not set" value, so the listing did not choose a format.
  EXPECT_EQ(engine->frame_pix_fmt, -1);

  // Emptied so that the next count covers the sample format listing alone.
  log.lines.clear();
  engine->ParseOption("sample_fmt", "list");
  EXPECT_EQ(static_cast<int>(log.lines.size()), AV_SAMPLE_FMT_NB + 1);
  EXPECT_EQ(engine->audio_sample_fmt, -1);
}

TEST_F(OptionValuesTest, PixelAndSampleFormatNames) {
  e->ParseOption("pix_fmt", "rgb24");
  EXPECT_EQ(e->frame_pix_fmt, AV_PIX_FMT_RGB24);
  // An unknown pixel format raises, and rgb24 stays.
  EXPECT_EQ(Raised([&] { e->ParseOption("pix_fmt", "bogus"); }), "Unknown pixel format requested: bogus");
  EXPECT_EQ(e->frame_pix_fmt, AV_PIX_FMT_RGB24);
  e->ParseOption("sample_fmt", "fltp");
  EXPECT_EQ(e->audio_sample_fmt, AV_SAMPLE_FMT_FLTP);
  // Sample formats behave differently: an unknown name does not raise, and it replaces the earlier
  // fltp with AV_SAMPLE_FMT_NONE.
  EXPECT_NO_THROW(e->ParseOption("sample_fmt", "bogus"));
  EXPECT_EQ(e->audio_sample_fmt, AV_SAMPLE_FMT_NONE);
}

TEST_F(OptionValuesTest, FrameRateAndSizeUseTheLibraryParsers) {
  e->ParseOption("r", "ntsc");
  EXPECT_EQ(e->frame_rate.num, 30000);
  EXPECT_EQ(e->frame_rate.den, 1001);
  e->ParseOption("s", "320x240");
  // The rate must be positive: 0 and -5 are readable numbers but are refused like text.
  for (const char* bad : {"abc", "0", "-5"})
    EXPECT_EQ(Raised([&] { e->ParseOption("r", bad); }), "Incorrect frame rate") << bad;
  for (const char* bad : {"abc", "320x", "x"})
    EXPECT_EQ(Raised([&] { e->ParseOption("s", bad); }), "Incorrect frame size") << bad;
  EXPECT_EQ(e->frame_rate.num, 30000);
  EXPECT_EQ(e->frame_width, 320);
  EXPECT_EQ(e->frame_height, 240);
  // Empty strings passed straight to the setters count as "not set", so the 320 from before the
  // refusals remains.
  e->SetFrameRate("");
  e->SetFrameSize("");
  EXPECT_EQ(e->frame_width, 320);
}

TEST_F(OptionValuesTest, StreamMetadataAndChapterMaps) {
  // The part after the colon names the sync stream: file 1, stream 2, synchronised to file 0,
  // stream 1.
  e->ParseOption("map", "1.2:0.1");
  e->ParseOption("map", "0:3");
  ASSERT_EQ(e->stream_maps.size(), 2u);
  EXPECT_EQ(e->stream_maps[0].file_index, 1);
  EXPECT_EQ(e->stream_maps[0].stream_index, 2);
  EXPECT_EQ(e->stream_maps[0].sync_file_index, 0);
  EXPECT_EQ(e->stream_maps[0].sync_stream_index, 1);
  // "0:3" has no sync part, so the sync stream is the mapped stream itself, 3.
  EXPECT_EQ(e->stream_maps[1].sync_stream_index, 3);

  // The file number may be hexadecimal, and a half without a comma gets type g, as the first one
  // does here.
  e->ParseOption("map_meta_data", "0x1:2,p3");
  ASSERT_EQ(e->meta_data_maps.size(), 1u);
  EXPECT_EQ(e->meta_data_maps[0][0].file_idx, 1);
  EXPECT_EQ(e->meta_data_maps[0][0].type_, 'g');
  EXPECT_EQ(e->meta_data_maps[0][1].file_idx, 2);
  EXPECT_EQ(e->meta_data_maps[0][1].type_, 'p');
  EXPECT_EQ(e->meta_data_maps[0][1].index, 3);
  // The types g and p leave both automatic copies on, unlike s and c.
  EXPECT_EQ(e->metadata_streams_autocopy, 1);
  EXPECT_EQ(e->metadata_chapters_autocopy, 1);
  const std::pair<const char*, std::string> refused[] = {
      {"0,x:1", "Invalid metadata type x."},
      {"0,", "Invalid metadata type: none after \",\"."},
      {"0:1,", "Invalid metadata type: none after \",\"."},
  };
  for (const auto& [value, message] : refused) {
    const std::string raised = Raised([&] { e->ParseOption("map_meta_data", value); });
    EXPECT_EQ(raised, message) << value;
    // std::string can carry a NUL. If the terminator were taken as the type character, it would
    // land in the message and cut it short wherever it is used as a C string.
    EXPECT_EQ(raised.find('\0'), std::string::npos) << value;
  }
  // Just the valid map from above; a refused one is not appended, not even when its first half was
  // readable.
  EXPECT_EQ(e->meta_data_maps.size(), 1u);

  e->ParseOption("map_chapters", "010:2");  // a leading 0 reads as octal, as strtol does
  ASSERT_EQ(e->chapter_maps.size(), 1u);
  EXPECT_EQ(e->chapter_maps[0].out_file, 8);
  EXPECT_EQ(e->chapter_maps[0].in_file, 2);
}

TEST_F(OptionValuesTest, TimeOptionsRefuseUnreadableText) {
  EXPECT_EQ(Raised([&] { e->ParseOption("t", "abc"); }), "Invalid duration for t: abc");
  EXPECT_EQ(Raised([&] { e->ParseOption("ss", "1:xx"); }), "Invalid duration for ss: 1:xx");
  EXPECT_EQ(Raised([&] { e->ParseOption("timestamp", "someday"); }), "Invalid date for timestamp: someday");
  // 1000000 hours * 3600 is 3600000000 s, which makes 3600000000000000 in microseconds. The bound
  // itself is still accepted, and it holds for negative offsets too.
  e->ParseOption("itsoffset", "-3600000000");  // seconds: a million hours
  EXPECT_EQ(e->input_ts_offset, -3600000000000000LL);
  // One second beyond the bound, and a negative value that would still fit 64 bits as microseconds
  // but lies far outside the limit.
  for (const char* far : {"3600000001", "-9000000000000"})
    EXPECT_EQ(Raised([&] { e->ParseOption("itsoffset", far); }),
              Format("Invalid duration for itsoffset: %s (at most 1000000 hours)", far));
  EXPECT_EQ(e->input_ts_offset, -3600000000000000LL);
  // The refused "abc" left the recording time at its unlimited default, and the reported total at
  // -1.
  EXPECT_EQ(e->recording_time, INT64_MAX);
  EXPECT_EQ(e->TotalOutputDuration, -1);
  e->ParseOption("timestamp", "2010-01-01T00:00:00.6Z");  // rounded to the nearest second
  EXPECT_EQ(e->recording_timestamp, 1262304001);
}

// vframes stands in for the integer options, fs for 64-bit ones and muxdelay for decimals.
TEST_F(OptionValuesTest, NumberConversions) {
  struct {
    const char* value;
    int expected;
  } ints[] = {{"12", 12}, {" -5", -5}, {"+7", 7}, {"$10", 16}, {"0x1F", 31}, {"-0x10", -16}, {"2147483647", INT32_MAX}};
  for (const auto& i : ints) {
    e->ParseOption("vframes", i.value);
    // Index 0 is AVMEDIA_TYPE_VIDEO.
    EXPECT_EQ(e->max_frames[0], i.expected) << i.value;
  }
  // A blank is allowed before an integer but not after it. A bare prefix has no digits, and
  // 2147483648 is one more than 32 bits hold.
  for (const char* bad : {"12x", "", "1.5", "5 ", "2147483648", "0x", "$"}) {
    try {
      e->ParseOption("vframes", bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const EConvertError& err) {
      EXPECT_EQ(std::string(err.what()), Format("'%s' is not a valid integer value", bad));
    }
  }
  // Larger than a 32-bit integer, so it shows that this field and its conversion are 64 bits wide.
  e->ParseOption("fs", "5000000000");
  EXPECT_EQ(e->limit_filesize, 5000000000LL);
  // Decimals accept blanks on both sides, which integers do not.
  e->ParseOption("muxdelay", " 1.25 ");
  EXPECT_FLOAT_EQ(e->mux_max_delay, 1.25f);
  try {
    e->ParseOption("muxdelay", "1,5");
    ADD_FAILURE() << "1,5 was accepted";
  } catch (const EConvertError& err) {
    EXPECT_EQ(std::string(err.what()), "'1,5' is not a valid floating point value");
  }
  EXPECT_FLOAT_EQ(e->mux_max_delay, 1.25f);
}

// The scanner has to use a point as the decimal sign and report how far it read, since callers
// continue with the text after the number.
TEST_F(OptionValuesTest, ScannerReadsDecimalsAsStrtodInTheCLocale) {
  const double inf = std::numeric_limits<double>::infinity();
  // Read the stops as consumed characters: "  -2.5e1x" is two blanks plus six characters, so 8.
  // "0x" has no digits after its prefix, so just the 0 counts and the stop is 1. "0x1p-2" is 1 *
  // 2^-2 = 0.25, and "-0X1.8" is -(1 + 8/16) = -1.5.
  struct {
    const char* text;
    double value;
    size_t stop;  // where reading stopped
  } rows[] = {
      {"1.5:2", 1.5, 3},    {"  -2.5e1x", -25, 8}, {"+.5", 0.5, 3},       {"1e-400", 0, 6},
      {"-1e-400", -0.0, 7}, {"1e400", inf, 5},     {"-1e400", -inf, 6},   {"0x10", 16, 4},
      {"0x1p-2,", 0.25, 6}, {"-0X1.8", -1.5, 6},   {"0x", 0, 1},          {"1,5", 1, 1},
      {"abc", 0, 0},        {"-", 0, 0},           {"", 0, 0},            {"inf", inf, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    TCScanner sc(r.text);
    const double v = sc.ReadDouble();
    EXPECT_EQ(v, r.value);
    // -0.0 == 0.0 holds, so the comparison above cannot tell them apart; the sign bit shows that
    // "-1e-400" underflows to negative zero.
    EXPECT_EQ(std::signbit(v), std::signbit(r.value));
    EXPECT_EQ(sc.Position(), r.stop);
  }
  // Through the option that reads a decimal.
  e->ParseOption("itsscale", "1:0x10");
  ASSERT_EQ(e->input_files_ts_scale[0].size(), 2u);
  EXPECT_EQ(e->input_files_ts_scale[0][1], 16.0);
}

TEST_F(OptionValuesTest, FlagsAreFalseOnlyForZeroAndSetsAlwaysTrue) {
  // The text is compared, not its numeric value: "00" is true, and so is an empty string.
  for (const char* value : {"", "1", "yes", "00"}) {
    // Cleared before each value, or the first success would hide a later failure.
    e->video_disable = false;
    e->ParseOption("vn", value);
    EXPECT_TRUE(e->video_disable) << value;
  }
  e->ParseOption("vn", "0");
  EXPECT_FALSE(e->video_disable);
  // copyts ignores its value, so even "0" turns it on.
  e->ParseOption("copyts", "0");
  EXPECT_TRUE(e->copy_ts);
}

TEST_F(OptionValuesTest, PassAndBitstreamFilters) {
  for (const char* bad : {"0", "3"})
    EXPECT_EQ(Raised([&] { e->ParseOption("pass", bad); }), "pass number can be only 1 or 2") << bad;
  EXPECT_EQ(e->do_pass, 0);

  // With nothing before the equals sign there is no filter name, so no filter is added and nothing
  // raises, the same as for an empty value.
  e->ParseOption("vbsf", "=dump_extra");
  e->ParseOption("vbsf", "");
  EXPECT_TRUE(e->video_bitstream_filters.Empty());
  // The name ends at the equals sign and the rest is the filter's argument. A repeated option
  // appends to the chain instead of replacing it.
  e->ParseOption("vbsf", "dump_extra=k");
  e->ParseOption("vbsf", "null");
  ASSERT_EQ(e->video_bitstream_filters.Size(), 2u);
  EXPECT_STREQ(e->video_bitstream_filters.items[0].ctx->filter->name, "dump_extra");
  // The surrounding blanks are trimmed, but the argument stays in the message.
  EXPECT_EQ(Raised([&] { e->ParseOption("absf", " no_such_bsf=1 "); }), "Unknown bitstream filter no_such_bsf=1");
  EXPECT_TRUE(e->audio_bitstream_filters.Empty());
}

// Callers can pass these values for settings they do not have. The first half expects the engine's
// defaults to survive; the second shows nearby values that do count.
TEST_F(OptionValuesTest, DirectSettersIgnoreTheirNotSetValues) {
  e->SetAudioSampleRate(0);
  e->SetAudioChannels(-1);
  e->SetRecordingTime(AV_NOPTS_VALUE);
  e->SetStartTime(AV_NOPTS_VALUE);
  e->SetProgramId(-1);
  e->SetAudioVolume(-1);
  e->SetMuxMaxDelay(0);
  e->SetMuxPreload(-1);
  e->SetForcedFormat("");
  e->SetVideoFilters("");
  EXPECT_EQ(e->audio_sample_rate, 44100);
  EXPECT_EQ(e->audio_channels, 2);
  EXPECT_EQ(e->recording_time, INT64_MAX);
  EXPECT_EQ(e->TotalOutputDuration, -1);
  EXPECT_EQ(e->start_time, 0);
  EXPECT_EQ(e->opt_programid, 0);
  EXPECT_EQ(e->audio_volume, 256);
  EXPECT_FLOAT_EQ(e->mux_max_delay, 0.7f);
  EXPECT_FLOAT_EQ(e->mux_preload, 0.5f);
  EXPECT_EQ(e->last_asked_format, "");
  EXPECT_EQ(e->vfilters, "");

  e->SetRecordingTime(5000000);
  // A negative start time is real here; AV_NOPTS_VALUE is the one that means "not set".
  e->SetStartTime(-2);
  e->SetProgramId(0);
  // 0 is a valid volume, whereas -1 left the default of 256 alone.
  e->SetAudioVolume(0);
  e->SetAudioSyncMethod(-3);
  e->SetVideoSyncMethod(2);
  EXPECT_EQ(e->recording_time, 5000000);
  // As with the t option, setting the recording time updates the total as well.
  EXPECT_EQ(e->TotalOutputDuration, 5000000);
  EXPECT_EQ(e->start_time, -2);
  EXPECT_EQ(e->audio_volume, 0);
  EXPECT_EQ(e->audio_sync_method, -3);
  EXPECT_EQ(e->video_sync_method, 2);
}

// Every number option whose value sizes an allocation or is multiplied into a narrower field:
// the bound itself is taken, one step beyond is refused with "Invalid value" and leaves the
// field at the value taken.
TEST_F(OptionValuesTest, NumbersBeyondWhatTheirFieldHoldsAreRefused) {
  using E = TCustomFFmpeg;
  const struct {
    const char* name;
    const char* inside;
    const char* outside;
    // Returns double so that int and float fields can share one table.
    std::function<double(const E&)> field;
    double expected;  // the field after `inside`
  } cases[] = {
      {"aq", "1000000", "1000000.5", [](const E& x) { return x.audio_qscale; }, 1e6},
      {"aq", "-1000", "2.6e18", [](const E& x) { return x.audio_qscale; }, -1000},
      {"ar", "768000", "768001", [](const E& x) { return x.audio_sample_rate; }, 768000},
      {"ar", "8000", "-44100", [](const E& x) { return x.audio_sample_rate; }, 8000},
      {"ac", "512", "513", [](const E& x) { return x.audio_channels; }, 512},
      {"vol", "65536", "65537", [](const E& x) { return x.audio_volume; }, 65536},
      {"vol", "0", "-1", [](const E& x) { return x.audio_volume; }, 0},
      {"vdt", "48", "49", [](const E& x) { return x.video_discard; }, 48},
      {"vdt", "-16", "-17", [](const E& x) { return x.video_discard; }, -16},
      {"dc", "24", "25", [](const E& x) { return x.intra_dc_precision; }, 24},
      {"dc", "0", "-2147483648", [](const E& x) { return x.intra_dc_precision; }, 0},
      {"muxdelay", "2147", "2147.5", [](const E& x) { return x.mux_max_delay; }, 2147},
      {"muxpreload", "0", "-0.5", [](const E& x) { return x.mux_preload; }, 0},
      {"muxpreload", "2147", "1e300", [](const E& x) { return x.mux_preload; }, 2147},
      {"adrift_threshold", "0.5", "1e39", [](const E& x) { return x.audio_drift_threshold; }, 0.5},
      {"dts_delta_threshold", "3", "-1", [](const E& x) { return x.dts_delta_threshold; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.outside);
    auto x = NewEngine();
    x->ParseOption(c.name, c.inside);
    // Exact equality works because the expected numbers, such as 0.5 and 2147, are exact in float.
    // A value like 0.1 would change when stored and fail here.
    EXPECT_DOUBLE_EQ(c.field(*x), c.expected);
    const std::string why = Raised([&] { x->ParseOption(c.name, c.outside); });
    // Compared up to "a number from", so the printed bounds themselves are not pinned.
    EXPECT_EQ(why.rfind(Format("Invalid value \"%s\" for option \"%s\": a number from ", c.outside, c.name), 0), 0u)
        << why;
    EXPECT_DOUBLE_EQ(c.field(*x), c.expected);
  }
}

// Values that would size an array, a thread pool, a picture or a preset: refused before
// anything is allocated, with the bound in the message.
TEST_F(OptionValuesTest, ValuesThatWouldSizeAnAllocationAreBounded) {
  // The stream-id array grew to the index given: 500000000 was 2 GB.
  e->ParseOption("streamid", "1023:7");
  EXPECT_EQ(e->nb_streamid_map, 1024);
  for (const char* bad : {"1024:1", "500000000:300"}) {
    EXPECT_EQ(Raised([&] { e->ParseOption("streamid", bad); }),
              Format("Invalid value \"%s\" for option \"streamid\": the stream index is at most 1023", bad));
    EXPECT_EQ(e->nb_streamid_map, 1024);
    // The vector is checked beside the count, since growing it before the refusal would already
    // have cost the memory.
    EXPECT_EQ(e->streamid_map.size(), 1024u);
  }

  e->ParseOption("threads", "256");
  EXPECT_EQ(e->thread_count, 256);
  // 256 is the last count taken, and it stays after 257 is refused.
  EXPECT_EQ(Raised([&] { e->ParseOption("threads", "257"); }),
            "Invalid thread count 257: 0 (or auto) for the engine's choice, or a number up to 256");
  EXPECT_EQ(e->thread_count, 256);

  // 7680 * 8640 = 66355200, exactly the bound.
  e->ParseOption("s", "7680x8640");  // the most pixels a decoder here makes
  // One more column adds 8640 pixels and is refused. The other two products exceed a signed 32-bit
  // integer, so they would slip through if the multiplication were done in that width.
  for (const char* bad : {"7681x8640", "60000x60000", "2147483647x2"})
    EXPECT_EQ(Raised([&] { e->ParseOption("s", bad); }),
              Format("Invalid value \"%s\" for option \"s\": at most 66355200 pixels", bad));
  EXPECT_EQ(e->frame_width, 7680);

  e->ParseOption("itsscale", "1:1000000");
  // Just above the limit, negative, and far beyond it; the message prints the bound of 1000000 as
  // 1e+06.
  for (const char* bad : {"1:1000001", "1:-2", "1:1e308"})
    EXPECT_EQ(Raised([&] { e->ParseOption("itsscale", bad); }),
              Format("Invalid value \"%s\" for option \"itsscale\": a scale from 0 to 1e+06", bad));
  EXPECT_EQ(e->input_files_ts_scale[0], (std::vector<double>{0, 1e6}));

  // As a float, 1e300 is out of range and 1e-300 becomes 0, so neither leaves a usable ratio
  // although both are positive as doubles.
  EXPECT_EQ(Raised([&] { e->ParseOption("aspect", "1e300"); }), "Incorrect aspect ratio.");
  EXPECT_EQ(Raised([&] { e->ParseOption("aspect", "1e-300"); }), "Incorrect aspect ratio.");
}

TEST_F(OptionValuesTest, MatrixCoefficientsAreOneTo255) {
  // Makes 64 coefficients of 16 with one replaced at the given position, so the index in the
  // message can be tied to the bad one.
  auto matrix = [](int at, const std::string& value) {
    std::string s;
    for (int i = 0; i < 64; ++i) s += (i ? "," : "") + (i == at ? value : "16");
    return s;
  };
  // 255 is the largest coefficient and is taken.
  e->ParseOption("intra_matrix", matrix(5, "255"));
  EXPECT_EQ(e->intra_matrix[5], 255);
  // 0 would be a divisor of the quantiser; more than 8 bits would be cut.
  for (const auto& [at, bad] : std::vector<std::pair<int, std::string>>{
           {0, "0"}, {5, "256"}, {63, "-1"}, {7, "99999999999999999999"}, {9, ""}}) {
    SCOPED_TRACE(bad);
    const std::string text = matrix(at, bad);
    // The message gives the position: an empty value at 9 leaves two commas side by side and is
    // reported as coefficient 9, and the twenty-digit number is refused although it exceeds 64
    // bits.
    EXPECT_EQ(Raised([&] { e->ParseOption("inter_matrix", text); }),
              Format("Invalid value \"%s\" for option matrix: coefficient %d is not from 1 to 255", text.c_str(), at));
    // The refused texts go to inter_matrix, which was not set before, so an empty vector shows
    // that no partial matrix was stored.
    EXPECT_TRUE(e->inter_matrix.empty());
  }
}
