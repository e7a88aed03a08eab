// The probe decoder on real files made by the fixture generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>

#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/unicode_io.h"
#include "avlib/utils.h"
#include "decoder/ff_decoder.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
using namespace qarv::fixtures;
namespace fs = std::filesystem;

namespace {

class DecoderTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    std::setlocale(LC_ALL, "C.UTF-8");
    ASSERT_TRUE(TFFDecoder().LoadAVLib("")) << FFLoader().LastErrMsg();
  }
  void SetUp() override {
    dir_ = temp_.Path();
  }

  // The frame number a decoded picture shows, -1 when unreadable.
  static int ShownFrame(TFFDecoder& d) {
    TBitmap bmp;
    if (!d.CopyToBitmap(bmp)) return -1;
    return FrameIndexFromBGR24(bmp.Bits(), bmp.Width(), bmp.Height(), bmp.Stride());
  }
  static double Fps(const TClipSpec& s) { return av_q2d(s.frame_rate); }

  TTempFolder temp_{"decoder"};
  fs::path dir_;
};

// Records the router's lines, delivered on the logging thread.
class TLogCapture {
public:
  TLogCapture() {
    logger_.SetTriggerEventInMainThread(false);
    logger_.SetLogLevel(llDebug);
    logger_.OnLog = [this](const void*, uint32_t, TLogLevel, const std::string& m) { lines.push_back(m); };
  }
  int Count(const std::string& text) const { return static_cast<int>(std::count(lines.begin(), lines.end(), text)); }
  std::vector<std::string> lines;

private:
  TFFLogger logger_;
};

}  // namespace

TEST_F(DecoderTest, EveryFixtureProbesAndGivesTheMiddlePictureAsThumbnail) {
  for (const TFixture& fx : StandardFixtures()) {
    if (fx.damaged) continue;
    SCOPED_TRACE(fx.name);
    const TClipSpec& spec = fx.spec;
    TFFDecoder d;
    const std::string path = FixturePath(fx.name);
    ASSERT_TRUE(d.LoadFile(path)) << d.LastErrMsg();
    EXPECT_EQ(d.FileName(), path);
    EXPECT_EQ(d.FileSize(), static_cast<int64_t>(fs::file_size(path)));
    EXPECT_EQ(d.VideoStreamCount(), spec.video_codec.empty() ? 0 : 1);
    EXPECT_EQ(d.AudioStreamCount(), spec.audio_codec.empty() ? 0 : 1);
    EXPECT_EQ(d.StreamCount(), d.VideoStreamCount() + d.AudioStreamCount());
    if (!spec.audio_codec.empty()) {
      TAudioStreamInfo a = d.FirstAudioStreamInfo();
      EXPECT_EQ(a.Channels, spec.channels);
      EXPECT_EQ(a.SampleRate, spec.sample_rate);
    }
    if (spec.video_codec.empty()) continue;

    TVideoStreamInfo v = d.FirstVideoStreamInfo();
    EXPECT_EQ(v.Width, spec.width);
    EXPECT_EQ(v.Height, spec.height);
    EXPECT_NEAR(av_q2d(v.FrameRate), Fps(spec), 0.01);
    const int64_t frame_us = static_cast<int64_t>(1e6 / Fps(spec));
    int64_t duration = v.DurationScaled >= 0 ? v.DurationScaled : d.FileStreamInfo().Duration;
    // ASF counts a stream's duration from 0 although the stream starts after the preroll.
    const bool asf = d.FormatName() == "asf";
    if (asf) duration -= v.StartTimeScaled;
    EXPECT_NEAR(duration, spec.duration * 1e6, frame_us + 1) << "stream " << v.DurationScaled;

    // The list's thumbnail: seek to the middle, decode, convert.
    ASSERT_TRUE(d.Seek(v.DurationScaled / 2)) << d.LastErrMsg();
    ASSERT_TRUE(d.Decode(-1)) << d.LastErrMsg();
    TBitmap bmp;
    ASSERT_TRUE(d.CopyToBitmap(bmp)) << d.LastErrMsg();
    EXPECT_EQ(bmp.Width(), spec.width);
    EXPECT_EQ(bmp.Height(), spec.height);
    EXPECT_EQ(bmp.BitsPixel(), 24);
    int shown = FrameIndexFromBGR24(bmp.Bits(), bmp.Width(), bmp.Height(), bmp.Stride());
    int middle = static_cast<int>(v.DurationScaled / 2 * Fps(spec) / 1e6);
    // An ASF file without an index is sought by a search over packet times, and its key-frame
    // flags are only approximate: the picture comes from the second half, not near the middle.
    const int slack = asf ? static_cast<int>(spec.duration * Fps(spec)) / 2 : spec.gop_size;
    EXPECT_GE(shown, middle - spec.gop_size) << "middle frame " << middle;
    EXPECT_LE(shown, middle + slack) << "middle frame " << middle;
    EXPECT_TRUE(d.FrameInfo().Ready);
    EXPECT_EQ(d.FrameInfo().Width, spec.width);
  }
}

TEST_F(DecoderTest, DecodeWalksForwardAndKeyFrameStepsMoveByGroups) {
  const TClipSpec spec = StandardFixtures()[0].spec;  // MP4, H.264, a key frame every gop_size
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(FixturePath("mp4_h264_aac"))) << d.LastErrMsg();
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_EQ(d.FrameInfo().StreamIndex, d.FirstVideoStreamIndex());
  EXPECT_EQ(ShownFrame(d), 0);
  EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
  EXPECT_EQ(d.FrameInfo().PTS, 0);
  ASSERT_TRUE(d.Decode(-1));
  EXPECT_EQ(ShownFrame(d), 1);
  EXPECT_EQ(d.FrameInfo().PTS, 40000);

  ASSERT_TRUE(d.DecodeNextKeyFrame()) << d.LastErrMsg();
  EXPECT_EQ(ShownFrame(d), spec.gop_size);
  EXPECT_TRUE(d.FrameInfo().IsKeyFrame);

  // From frame 25 (between key frames 20 and 30) back to key frame 20, then back one frame.
  ASSERT_TRUE(d.Seek(1000000, sfBackward));
  ASSERT_TRUE(d.Decode());
  while (ShownFrame(d) < 25) ASSERT_TRUE(d.Decode());
  ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
  EXPECT_EQ(ShownFrame(d), 20);
  ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
  EXPECT_EQ(ShownFrame(d), 19);

  // Nothing decoded and nothing before: the search starts from the end of the file.
  TFFDecoder e;
  ASSERT_TRUE(e.LoadFile(FixturePath("mp4_h264_aac")));
  ASSERT_TRUE(e.DecodePreviousKeyFrame()) << e.LastErrMsg();
  EXPECT_EQ(ShownFrame(e) % spec.gop_size, 0);
  EXPECT_GE(ShownFrame(e), 40);

  // Reading to the end sets EOF; a seek clears it.
  while (d.Decode()) {
  }
  EXPECT_TRUE(d.IsEOF());
  EXPECT_EQ(d.LastErrMsg(), "stream eof reached.");
  EXPECT_FALSE(d.Decode());
  ASSERT_TRUE(d.Seek(0));
  EXPECT_FALSE(d.IsEOF());
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(ShownFrame(d), 0);
}

TEST_F(DecoderTest, StartOffsetAndUnknownDurationSeekFromTheStart) {
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(FixturePath("ts_start_offset"))) << d.LastErrMsg();
  TFileStreamInfo f = d.FileStreamInfo();
  EXPECT_NEAR(f.StartTime, 1600000, 50000);
  EXPECT_NE(d.FileInfoText().find("StartTime: 1."), std::string::npos);
  TVideoStreamInfo v = d.FirstVideoStreamInfo();
  EXPECT_NEAR(v.StartTimeScaled, 1600000, 50000);
  // Seeking to 0 microseconds from the start lands on the first picture even though the
  // stream's time stamps begin later; its PTS counts from the stream start.
  ASSERT_TRUE(d.Seek(0)) << d.LastErrMsg();
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(ShownFrame(d), 0);
  EXPECT_EQ(d.FrameInfo().PTS, 0);

  // A stream whose duration is unknown: the thumbnail position is 0.
  TFFDecoder u;
  ASSERT_TRUE(u.LoadFile(FixturePath("mp4_h264_aac")));
  u.FileHandle()->streams[u.FirstVideoStreamIndex()]->duration = AV_NOPTS_VALUE;
  TVideoStreamInfo uv = u.FirstVideoStreamInfo();
  EXPECT_EQ(uv.Duration, AV_NOPTS_VALUE);
  EXPECT_EQ(uv.DurationScaled, -1);
  ASSERT_TRUE(u.Seek(uv.DurationScaled / 2));
  ASSERT_TRUE(u.Decode());
  EXPECT_EQ(ShownFrame(u), 0);
}

TEST_F(DecoderTest, AudioOnlyFileHasNoPicture) {
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(FixturePath("mp3_audio_only"))) << d.LastErrMsg();
  TVideoStreamInfo v = d.FirstVideoStreamInfo();
  EXPECT_EQ(d.LastErrMsg(), "no video stream.");
  EXPECT_EQ(v.Width, -1);
  EXPECT_EQ(v.Height, -1);
  EXPECT_EQ(v.AspectRatio, -1.0f);
  EXPECT_EQ(v.FrameRate.num, -1);
  EXPECT_FALSE(d.Decode(-1));
  EXPECT_EQ(d.LastErrMsg(), "no video stream.");
  TBitmap untouched(7, 5);
  untouched.Fill(0x55);
  EXPECT_FALSE(d.CopyToBitmap(untouched));
  EXPECT_EQ(d.LastErrMsg(), "picture not ready, please decode first");
  EXPECT_EQ(untouched.Width(), 7);
  EXPECT_EQ(untouched.ScanLine(0)[0], 0x55);
  EXPECT_FALSE(d.Decode(d.FirstAudioStreamIndex()));
  EXPECT_EQ(d.LastErrMsg(), "stream #0 is not video stream.");
  EXPECT_FALSE(d.Decode(7));
  EXPECT_EQ(d.LastErrMsg(), "stream index #7 is invalid.");
  TFileStreamInfo f = d.FileStreamInfo();
  EXPECT_EQ(f.Title, "qarv tone");
  EXPECT_EQ(f.Author, "qarv");
}

TEST_F(DecoderTest, CJKNameUnderTheCLocale) {
  std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  TFFDecoder d;
  std::string path = FixturePath("cjk_name");
  bool loaded = d.LoadFile(path);
  std::string name = d.FileName();
  bool decoded = loaded && d.Seek(1000000) && d.Decode();
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(loaded) << d.LastErrMsg();
  EXPECT_TRUE(IsUnicodeURL(d.FileHandle()->url));
  EXPECT_EQ(name, path);
  EXPECT_TRUE(decoded) << d.LastErrMsg();
  EXPECT_EQ(d.FileSize(), static_cast<int64_t>(fs::file_size(path)));
}

TEST_F(DecoderTest, BadInputFailsCleanlyAndLeavesTheDecoderUsable) {
  fs::path text = dir_ / "notes.mp4";
  std::ofstream(text) << "these are not the frames you are looking for\n";
  fs::path empty = dir_ / "empty.avi";
  std::ofstream{empty};
  const std::string missing = (dir_ / "missing.mp4").string();
  const struct {
    std::string path;
    std::string format;
    std::string message;  // empty: any text
  } cases[] = {
      {text.string(), "", ErrorText(text.string(), AVERROR_INVALIDDATA)},
      {empty.string(), "", ""},
      {missing, "", ErrorText(missing, AVERROR(ENOENT))},
      {dir_.string(), "", ""},
      {text.string(), "no-such-format", "Unknown input format: no-such-format"},
  };
  TFFDecoder d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(d.LoadFile(c.path, c.format));
    EXPECT_FALSE(d.LastErrMsg().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(d.LastErrMsg(), c.message);
    }
    EXPECT_EQ(d.FileHandle(), nullptr);
    EXPECT_EQ(d.StreamCount(), -1);
    EXPECT_EQ(d.FirstVideoStreamIndex(), -1);
    EXPECT_FALSE(d.Decode());
    EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
  }
  // A success keeps the last failure's text.
  EXPECT_FALSE(d.LoadFile(missing));
  ASSERT_TRUE(d.LoadFile(FixturePath("avi_mpeg4_mp3")));
  EXPECT_EQ(d.LastErrMsg(), ErrorText(missing, AVERROR(ENOENT)));
  EXPECT_EQ(d.ForceFormat(), "");
  ASSERT_TRUE(d.LoadFile(FixturePath("avi_mpeg4_mp3"), "avi"));
  EXPECT_EQ(d.ForceFormat(), "avi");
  d.CloseFile();
  EXPECT_EQ(d.ForceFormat(), "");
  EXPECT_TRUE(d.FileInfoText().empty());
  EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
}

TEST_F(DecoderTest, DamagedFileDecodesAsFarAsItCan) {
  TFFDecoder d;
  if (!d.LoadFile(FixturePath("damaged_mp4"))) {
    EXPECT_FALSE(d.LastErrMsg().empty());
    return;
  }
  int pictures = 0;
  while (d.Decode() && pictures < 1000) ++pictures;
  EXPECT_LT(pictures, 1000);
  for (int64_t t : {0LL, 500000LL, 1000000LL, 1900000LL, 10000000LL}) {
    if (d.Seek(t)) d.Decode();
  }
  TBitmap bmp;
  d.CopyToBitmap(bmp);  // either a picture or a clean refusal
  ASSERT_TRUE(d.LoadFile(FixturePath("mp4_h264_aac")));
  EXPECT_TRUE(d.Decode());
}

// A clip damaged in its middle whose header and packets still open: seeks into and past the
// garbage and every decode call come back, and the decoder then takes the next file.
TEST_F(DecoderTest, DamagedStreamThatOpensSeeksAndDecodesWithoutFault) {
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(FixturePath("damaged_ts"))) << d.LastErrMsg();
  ASSERT_GE(d.FirstVideoStreamIndex(), 0);
  ASSERT_TRUE(d.Decode()) << d.LastErrMsg();  // the start is intact
  EXPECT_EQ(ShownFrame(d), 0);
  int pictures = 1;
  while (d.Decode() && pictures < 1000) ++pictures;
  EXPECT_LT(pictures, 1000);
  EXPECT_TRUE(d.IsEOF());
  // Start, inside the garbage (the middle third of the bytes), the cut tail, past the end.
  for (int64_t t : {0LL, 700000LL, 1000000LL, 1300000LL, 1700000LL, 10000000LL}) {
    SCOPED_TRACE(t);
    if (d.Seek(t)) {
      for (int k = 0; k < 3; ++k) d.Decode();
    }
    d.Seek(t, sfBackward);
    d.DecodeNextKeyFrame();
    d.Seek(t);
    d.DecodePreviousKeyFrame();
    d.DecodePreviousFrame();
    TBitmap bmp;
    if (d.FrameInfo().Ready) {
      EXPECT_TRUE(d.CopyToBitmap(bmp)) << d.LastErrMsg();
    } else {
      EXPECT_FALSE(d.CopyToBitmap(bmp));
    }
    d.DecodeAudio();
  }
  ASSERT_TRUE(d.Seek(0)) << d.LastErrMsg();
  ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
  EXPECT_EQ(ShownFrame(d), 0);
  ASSERT_TRUE(d.LoadFile(FixturePath("mp4_h264_aac"))) << d.LastErrMsg();
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(ShownFrame(d), 0);
}

// A stream whose frame rate gives no usable frame duration (faster than one frame per
// microsecond, or negative) still steps back from a key frame to the previous one, and forward
// to the next: a search stepping by nothing would find the same key frame for ever.
TEST_F(DecoderTest, KeyFrameStepsSurviveAnUnusableFrameRate) {
  const struct {
    AVRational avg, real;
  } cases[] = {
      {{2000000, 1}, {2000000, 1}},  // 0 microseconds per frame
      {{-25, 1}, {-25, 1}},          // negative
      {{25, -1}, {0, 0}},
      {{0, 1}, {1000001, 1}},        // the real base rate is the one used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.avg.num) + "/" + std::to_string(c.avg.den));
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(FixturePath("mp4_h264_aac"))) << d.LastErrMsg();
    AVStream* st = d.FileHandle()->streams[d.FirstVideoStreamIndex()];
    ASSERT_TRUE(d.Seek(1000000, sfBackward));
    ASSERT_TRUE(d.Decode());
    while (ShownFrame(d) < 20) ASSERT_TRUE(d.Decode());
    ASSERT_TRUE(d.FrameInfo().IsKeyFrame);
    st->avg_frame_rate = c.avg;
    st->r_frame_rate = c.real;
    EXPECT_GT(FrameDuration(st), 0);
    ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
    EXPECT_EQ(ShownFrame(d), 10);
    ASSERT_TRUE(d.DecodeNextKeyFrame()) << d.LastErrMsg();
    EXPECT_EQ(ShownFrame(d), 20);
  }
}

// A damaged transport stream whose video claims 90,000 pictures a second: a search stepping
// back one picture (11 microseconds) at a time, where every seek lands on the same picture, took
// some 180,000 seeks and decodes from a picture two seconds in. Twice as far each time, it takes
// a few dozen at most.
TEST_F(DecoderTest, PreviousKeyFrameSearchOnADamagedStreamTakesFewSeeks) {
  TLogCapture log;
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(std::string(QARV_FUZZ_REGRESSIONS) + "/probe/ts-frame-rate-90000-previous-key-frame"))
      << d.LastErrMsg();
  ASSERT_GE(d.FirstVideoStreamIndex(), 0);
  EXPECT_EQ(FrameDuration(d.FileHandle()->streams[d.FirstVideoStreamIndex()]), 11);
  // As a caller stepping through it would: into the middle, forward a key frame, then back.
  d.Seek(d.FirstVideoStreamInfo().DurationScaled / 2);
  for (int i = 0; i < 3; ++i) d.Decode();
  d.DecodeNextKeyFrame();
  for (const bool previous_frame : {true, false}) {
    SCOPED_TRACE(previous_frame ? "previous frame" : "previous key frame");
    log.lines.clear();
    if (previous_frame)
      d.DecodePreviousFrame();
    else
      d.DecodePreviousKeyFrame();
    const auto seeks = std::count_if(log.lines.begin(), log.lines.end(),
                                     [](const std::string& l) { return l.rfind("seek to position ", 0) == 0; });
    EXPECT_GT(seeks, 0);
    EXPECT_LE(seeks, 64);
  }
  // The decoder then takes the next file.
  ASSERT_TRUE(d.LoadFile(FixturePath("mp4_h264_aac"))) << d.LastErrMsg();
  EXPECT_TRUE(d.Decode()) << d.LastErrMsg();
}

// The program line names the service as the MPEG-TS demuxer stores it.
TEST_F(DecoderTest, ProgramLineNamesProviderAndService) {
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(FixturePath("ts_start_offset"))) << d.LastErrMsg();
  ASSERT_EQ(d.ProgramCount(), 1);
  const std::string text = d.FileInfoText();
  EXPECT_NE(text.find("\r\nProgram 1 FFmpeg@Service01\r\n"), std::string::npos) << text;
}

TEST_F(DecoderTest, AdoptedHandleIsDescribedButNeverSoughtOrClosed) {
  AVFormatContext* ctx = nullptr;
  const std::string path = FixturePath("mkv_h264_vorbis");
  ASSERT_EQ(OpenMediaInput(&ctx, FileNameToURL(path), nullptr, nullptr), 0);
  ASSERT_GE(FF.avformat_find_stream_info(ctx, nullptr), 0);
  {
    TFFDecoder d;
    d.SetFileHandle(ctx);
    EXPECT_EQ(d.FileHandle(), ctx);
    EXPECT_EQ(d.VideoStreamCount(), 1);
    EXPECT_EQ(d.FileStreamInfo().Title, "\xe6\xb5\x8b\xe8\xaf\x95");
    EXPECT_NE(d.FileInfoText().find("Stream #0"), std::string::npos);
    EXPECT_THROW(d.Seek(0), Exception);
    EXPECT_EQ(d.LastErrMsg(), "file cannot be seeked, handle is readonly.");
    EXPECT_THROW(d.Decode(), Exception);
    d.CloseFile();
    EXPECT_EQ(d.FileHandle(), nullptr);
  }
  // Still open and usable after the decoder let go of it.
  AVPacket* pkt = FF.av_packet_alloc();
  EXPECT_GE(FF.av_read_frame(ctx, pkt), 0);
  FF.av_packet_free(&pkt);
  CloseMediaInput(&ctx);
}

TEST_F(DecoderTest, StreamFieldsEdgeCases) {
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(FixturePath("avi_mpeg4_mp3")));
  AVStream* st = d.FileHandle()->streams[d.FirstVideoStreamIndex()];
  const struct {
    AVRational sar;
    float aspect;
  } sars[] = {{{0, 1}, 0.0f}, {{1, 1}, 320.0f / 240}, {{4, 3}, 320.0f * 4 / 3 / 240}};
  for (const auto& c : sars) {
    st->codecpar->sample_aspect_ratio = c.sar;
    EXPECT_FLOAT_EQ(d.FirstVideoStreamInfo().AspectRatio, c.aspect) << c.sar.num;
  }
  st->avg_frame_rate = AVRational{0, 1};
  st->r_frame_rate = AVRational{30, 1};
  EXPECT_EQ(d.FirstVideoStreamInfo().FrameRate.num, 30);
  // A zero time-base denominator is corrected on the stream itself before any rescale.
  st->time_base = AVRational{7, 0};
  d.FirstVideoStreamInfo();
  EXPECT_EQ(st->time_base.den, 7);
  st->time_base = AVRational{0, 0};
  d.FirstVideoStreamInfo();
  EXPECT_EQ(st->time_base.den, 1);
}

TEST_F(DecoderTest, SizeComesFromTheDirectoryWhenTheInputCannotTell) {
  // An input read through an I/O context that cannot seek reports no size of its own.
  const std::string path = FixturePath("avi_mpeg4_mp3");
  struct TReader {
    std::ifstream in;
  } reader{std::ifstream(path, std::ios::binary)};
  auto read = [](void* opaque, uint8_t* buf, int size) -> int {
    auto* r = static_cast<TReader*>(opaque);
    r->in.read(reinterpret_cast<char*>(buf), size);
    return r->in.gcount() > 0 ? static_cast<int>(r->in.gcount()) : AVERROR_EOF;
  };
  for (const std::string& url : {path, std::string("pipe:")}) {
    reader.in.clear();
    reader.in.seekg(0);
    auto* buffer = static_cast<unsigned char*>(FF.av_malloc(4096));
    AVIOContext* pb = FF.avio_alloc_context(buffer, 4096, 0, &reader, read, nullptr, nullptr);
    AVFormatContext* ctx = FF.avformat_alloc_context();
    ctx->pb = pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ASSERT_EQ(FF.avformat_open_input(&ctx, url.c_str(), nullptr, nullptr), 0);
    {
      TFFDecoder d;
      d.SetFileHandle(ctx);
      if (url == path)
        EXPECT_EQ(d.FileSize(), static_cast<int64_t>(fs::file_size(path)));
      else
        EXPECT_EQ(d.FileSize(), -1);  // no file of that name: unknown, never an error code
    }
    FF.avformat_close_input(&ctx);
    FF.av_freep(&pb->buffer);
    FF.avio_context_free(&pb);
  }
}

TEST_F(DecoderTest, QueriesWithoutAFileReport) {
  TFFDecoder d;
  EXPECT_EQ(d.FileSize(), -1);
  EXPECT_EQ(d.StreamCount(), -1);
  TFileStreamInfo f = d.FileStreamInfo();
  EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
  EXPECT_EQ(f.Duration, -1);
  EXPECT_FALSE(d.IsVideoStream(0));
  EXPECT_FALSE(d.Seek(0));
  EXPECT_EQ(d.Position(), -1);
  EXPECT_EQ(d.LastErrMsg(), "cannot get position");
  ASSERT_TRUE(d.LoadFile(FixturePath("mp4_h264_aac")));
  EXPECT_TRUE(d.IsVideoStream(0));
  EXPECT_FALSE(d.IsAudioStream(0));
  EXPECT_FALSE(d.IsVideoStream(5));
  EXPECT_EQ(d.LastErrMsg(), "stream index #5 is invalid.");
  TSubtitleStreamInfo s = d.FirstSubtitleStreamInfo();
  EXPECT_EQ(d.LastErrMsg(), "no subtitle stream.");
  EXPECT_TRUE(s.CodecName.empty());
  std::string text = d.FileInfoText();
  for (const char* piece : {"Format Name: mov,mp4,m4a,3gp,3g2,mj2\r\n", "  title           : qarv fixture\r\n",
                            "Stream #0", "Video: h264", "25 fps", "Duration: 00:00:02.000", "Stream #1"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
}

TEST_F(DecoderTest, AudioIsDeliveredInTheWantedLayout) {
  const struct {
    std::string fixture;
    const char* log;  // the conversion announced, or empty when none is needed
    double seconds;
  } cases[] = {
      {"wav_f32_stereo", "need convert flt sample format to s16 sample format", 2.0},
      {"mka_s16_mono", "need resample 1 channels @ 22050 Hz to 2 channels @ 44100 Hz", 2.0},
      {"mp4_h264_aac", "need convert fltp sample format to s16 sample format", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TLogCapture log;
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(FixturePath(c.fixture)));
    int64_t bytes = 0, blocks = 0;
    while (d.DecodeAudio()) {
      const TWaveInfo& w = d.WaveInfo();
      ASSERT_TRUE(w.Ready);
      EXPECT_EQ(w.Channels, 2);
      EXPECT_EQ(w.SampleRate, 44100);
      EXPECT_EQ(w.SampleFormat, AV_SAMPLE_FMT_S16);
      EXPECT_EQ(w.BytesPerSecond, 176400);
      EXPECT_EQ(w.Size % 4, 0);
      EXPECT_EQ(w.Duration, 500000LL * w.Size / 88200);
      bytes += w.Size;
      ++blocks;
    }
    EXPECT_TRUE(d.IsEOF());
    EXPECT_FALSE(d.WaveInfo().Ready);
    EXPECT_NEAR(bytes, c.seconds * 176400, 176400 * 0.05) << blocks << " blocks";
    EXPECT_EQ(log.Count(c.log), 1);
  }
}

TEST_F(DecoderTest, UnusableWantedLayoutIsRefusedAndTheDecoderStaysUsable) {
  const struct {
    int channels, rate;
  } cases[] = {{-1, 44100}, {0, 44100}, {2, 0}, {2, -44100}, {2, 2000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels @ " + std::to_string(c.rate));
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(FixturePath("mka_s16_mono")));
    d.SetDesireAudioChannels(c.channels);
    d.SetDesireAudioSampleRate(c.rate);
    bool decoded = true;
    EXPECT_NO_THROW(decoded = d.DecodeAudio());
    EXPECT_FALSE(decoded);
    EXPECT_EQ(d.LastErrMsg(), Format("Can not resample 1 channels @ 22050 Hz to %d channels @ %d Hz",
                                     c.channels, c.rate));
    EXPECT_FALSE(d.WaveInfo().Ready);
    d.SetDesireAudioChannels(2);
    d.SetDesireAudioSampleRate(44100);
    ASSERT_TRUE(d.DecodeAudio()) << d.LastErrMsg();
    EXPECT_EQ(d.WaveInfo().Channels, 2);
  }
}

// No decoder makes a picture above the cap, whatever a header claims: here a real picture just
// over it opens but is not decoded (the libraries alone would take it, and the bitmap four times
// as much again).
// The key picture at or before a time, decoded alone where the codec's key packets hold whole
// pictures (HEVC and H.264 with B-pictures: the reordered ones after it are not decoded), and
// through the usual seek and decode elsewhere: the same picture either way, and a seek makes the
// decoder go on as before. Interlaced H.264 in a file that calls it progressive (as Matroska
// files written from progressive sources do) comes as fields: the long way.
TEST_F(DecoderTest, KeyPictureAloneIsTheOneASeekLandsOn) {
  const struct {
    const char* codec;
    std::map<std::string, std::string> options;
  } cases[] = {
      {"libx265", {{"preset", "ultrafast"}, {"x265-params", "bframes=3:log-level=none"}}},
      {"libvpx-vp9", {{"deadline", "realtime"}, {"cpu-used", "8"}}},
      {"libx264", {{"preset", "veryfast"}}},
      {"libx264", {{"preset", "veryfast"}, {"x264-params", "interlaced=1:tff=1"}, {"field_order", "progressive"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    TClipSpec spec;
    spec.path = (dir_ / (std::string(c.codec) + ".mkv")).string();
    spec.video_codec = c.codec;
    spec.width = 320;
    spec.height = 240;
    spec.frame_rate = AVRational{25, 1};
    spec.duration = 3;
    spec.gop_size = 25;
    spec.video_options = c.options;
    std::string error;
    ASSERT_TRUE(MakeClip(spec, error)) << error;
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(spec.path)) << d.LastErrMsg();
    for (const auto& [at, shown] : {std::pair{2400000, 50}, {1000000, 25}, {300000, 0}}) {
      SCOPED_TRACE(at);
      ASSERT_TRUE(d.DecodeKeyPicture(at)) << d.LastErrMsg();
      EXPECT_EQ(ShownFrame(d), shown);
      EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
    }
    ASSERT_TRUE(d.Seek(0));
    for (int n = 0; n < 3; ++n) {
      ASSERT_TRUE(d.Decode());
      EXPECT_EQ(ShownFrame(d), n);
    }
  }
}

TEST_F(DecoderTest, APictureAboveTheCapIsNotDecoded) {
  TClipSpec spec;
  spec.path = (dir_ / "huge.mkv").string();
  spec.video_codec = "png";
  spec.width = 10000;
  spec.height = 7000;  // 70 million pixels
  spec.frame_rate = AVRational{1, 1};
  spec.duration = 1;
  std::string error;
  ASSERT_TRUE(MakeClip(spec, error)) << error;
  ASSERT_GT(int64_t{spec.width} * spec.height, kMaxPicturePixels);

  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(spec.path)) << d.LastErrMsg();
  EXPECT_FALSE(d.Decode());
  TBitmap bmp;
  EXPECT_FALSE(d.CopyToBitmap(bmp));
}

// A damaged header's absurd sample rate is refused before the resampler is made: its filter would
// take gigabytes (and minutes) for a ratio like this.
TEST_F(DecoderTest, AbsurdSampleRateIsRefusedBeforeTheResamplerIsMade) {
  const uint32_t rate = 2147483647;
  const std::string path = (dir_ / "absurd.wav").string();
  WriteHandMadeWav(path, rate, 1, 8192);

  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(path)) << d.LastErrMsg();
  ASSERT_EQ(d.FirstAudioStreamInfo().SampleRate, static_cast<int>(rate));
  EXPECT_FALSE(d.DecodeAudio());
  EXPECT_EQ(d.LastErrMsg(), "Can not resample 1 channels @ 2147483647 Hz to 2 channels @ 44100 Hz");
}

// The resampler's settings do not depend on the locale: under one that writes decimals with a
// comma the samples are those made under "C".
TEST_F(DecoderTest, ResampledAudioIsTheSameUnderACommaDecimalLocale) {
  auto decode_all = [](std::string& out) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(FixturePath("wav_f32_stereo"))) << d.LastErrMsg();
    d.SetDesireAudioSampleRate(22050);  // down: the filter's cut-off shapes every sample
    while (d.DecodeAudio()) out.append(reinterpret_cast<const char*>(d.WaveInfo().Buffer), d.WaveInfo().Size);
    EXPECT_TRUE(d.IsEOF()) << d.LastErrMsg();
  };
  std::string plain, comma;
  decode_all(plain);
  ASSERT_FALSE(plain.empty());

  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (!switched) {  // not installed: made in the test folder, as any user can
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      ::setenv("LOCPATH", dir_.c_str(), 1);
      switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
      ::unsetenv("LOCPATH");
    }
  }
  if (!switched) GTEST_SKIP() << "no comma-decimal locale can be made here";
  const bool uses_comma = std::string(std::localeconv()->decimal_point) == ",";
  decode_all(comma);
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(uses_comma);
  EXPECT_EQ(comma.size(), plain.size());
  EXPECT_TRUE(comma == plain) << "the samples differ";
}

TEST_F(DecoderTest, MatchingAudioIsPassedThroughAndRateChangesMakeANewResampler) {
  TClipSpec spec;
  spec.path = (dir_ / "s16_stereo.wav").string();
  spec.audio_codec = "pcm_s16le";
  spec.sample_format = "s16";
  std::string error;
  ASSERT_TRUE(MakeClip(spec, error)) << error;
  TLogCapture log;
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(spec.path));
  ASSERT_TRUE(d.DecodeAudio());
  EXPECT_EQ(log.Count("need convert s16 sample format to s16 sample format"), 0);
  const int first = d.WaveInfo().Size;
  EXPECT_GT(first, 0);
  EXPECT_EQ(d.WaveInfo().PTS, 0);

  d.SetDesireAudioSampleRate(22050);
  ASSERT_TRUE(d.DecodeAudio());
  d.SetDesireAudioSampleRate(11025);
  ASSERT_TRUE(d.DecodeAudio());
  ASSERT_TRUE(d.DecodeAudio());
  EXPECT_EQ(log.Count("need resample 2 channels @ 44100 Hz to 2 channels @ 22050 Hz"), 1);
  EXPECT_EQ(log.Count("need resample 2 channels @ 44100 Hz to 2 channels @ 11025 Hz"), 1);
  EXPECT_EQ(d.WaveInfo().SampleRate, 11025);
  EXPECT_NEAR(d.WaveInfo().Size, first / 4, first / 20);

  // Seeking resets the block; the next one starts at the time sought.
  ASSERT_TRUE(d.Seek(1000000));
  EXPECT_FALSE(d.WaveInfo().Ready);
  ASSERT_TRUE(d.DecodeAudio());
  EXPECT_NEAR(d.WaveInfo().PTS, 1000000, 50000);
}
