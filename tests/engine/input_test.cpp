// Opening inputs on generated clips: the parameters copied back into the option state, the
// start offset, durations, forced formats and decoders, program selection and refusals.
#include <fstream>
#include <iterator>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "decoder/ff_decoder.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace {

class InputTest : public EngineTest {
protected:
  // Leaves the path to MakeClip. At ten pictures a second, 0.3 seconds makes about three pictures,
  // enough to open and probe while keeping the tests quick.
  static TClipSpec SmallVideo(int w, int h, double seconds) {
    TClipSpec s;
    s.format = "avi";
    s.video_codec = "mpeg4";
    s.width = w;
    s.height = h;
    s.duration = seconds;
    s.frame_rate = AVRational{10, 1};
    return s;
  }
};

}  // namespace

TEST_F(InputTest, VideoAndAudioParametersReachTheOptionState) {
  auto e = NewEngine();
  // The expected values come from the first entry of the standard set, which therefore has to stay
  // the clip opened below.
  const TClipSpec spec = StandardFixtures()[0].spec;  // MP4, H.264 and AAC
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  EXPECT_EQ(e->nb_input_files, 1);
  EXPECT_EQ(e->frame_width, spec.width);
  EXPECT_EQ(e->frame_height, spec.height);
  EXPECT_FLOAT_EQ(e->frame_aspect_ratio, static_cast<float>(spec.width) / spec.height);
  EXPECT_EQ(e->frame_pix_fmt, AV_PIX_FMT_YUV420P);
  // Compares the value of the fractions, so 25/1 and 50/2 would count as equal.
  EXPECT_EQ(av_cmp_q(e->frame_rate, spec.frame_rate), 0);
  EXPECT_EQ(e->audio_sample_rate, spec.sample_rate);
  EXPECT_EQ(e->audio_channels, spec.channels);
  EXPECT_EQ(e->channel_layout, static_cast<int64_t>(AV_CH_LAYOUT_STEREO));
  EXPECT_EQ(e->audio_sample_fmt, AV_SAMPLE_FMT_FLTP);
  // One decoder context per stream, and no decoder named.
  ASSERT_EQ(e->input_codec_contexts[0].size(), e->input_files[0]->nb_streams);
  // This list is flat, one entry per stream, whereas the contexts above are grouped by input file.
  // A null entry means that no decoder was forced for that stream.
  EXPECT_EQ(e->input_codecs, std::vector<const AVCodec*>(e->input_files[0]->nb_streams, nullptr));
  // Durations are in microseconds. The tenth of a second of slack allows for audio and video
  // ending on whole frames.
  EXPECT_NEAR(e->TotalOutputDuration, spec.duration * 1e6, 100000);
  EXPECT_EQ(e->input_files_ts_offset[0], 0);
}

// The three rows reach 4:3 in different ways: 640/480 is 1.3333 with square pixels, 720/576 is
// 1.25 and times 16/15 gives 1.3333, and a picture without a size gets 4:3 as the fallback.
TEST_F(InputTest, AspectComesFromTheSampleAspectRatio) {
  const std::string plain = MakeClip("plain.avi", SmallVideo(640, 480, 0.3));
  struct {
    std::string name;
    std::string path;
    std::string format;
    int width, height;
  } rows[] = {
      {"640x480, no aspect", plain, "", 640, 480},
      {"720x576, 16/15", RemuxWithAspect(MakeClip("pal.avi", SmallVideo(720, 576, 0.3)), "pal.mkv", {16, 15}), "", 720,
       576},
      {"0x0, no aspect", MakeSizelessVideo("sizeless.m4v"), "m4v", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = NewEngine();
    // An empty name leaves the format to be detected; the sizeless file needs "m4v" because its
    // zero bytes give detection nothing to go by.
    e->SetForcedFormat(r.format);
    ASSERT_TRUE(e->OpenInputFile(r.path)) << e->LastErrMsg;
    EXPECT_EQ(e->frame_width, r.width);
    EXPECT_EQ(e->frame_height, r.height);
    EXPECT_FLOAT_EQ(e->frame_aspect_ratio, 1.3333334f);
  }

  // A stream of unknown pixel format: its context gets format 0, and so does the option state.
  auto e = NewEngine();
  e->SetForcedFormat("m4v");
  // Index 2 is the sizeless row, so the order of the table matters here.
  ASSERT_TRUE(e->OpenInputFile(rows[2].path)) << e->LastErrMsg;
  ASSERT_EQ(e->input_files[0]->streams[0]->codecpar->format, AV_PIX_FMT_NONE);
  // Zero is AV_PIX_FMT_YUV420P in libavutil, while AV_PIX_FMT_NONE is -1. From here on an unknown
  // format therefore looks like 4:2:0, and just the stream's own parameters still tell the two
  // apart.
  EXPECT_EQ(e->frame_pix_fmt, 0);
  EXPECT_EQ(e->input_codec_contexts[0][0]->pix_fmt, 0);
}

// One engine opens three inputs in a row, so the test also shows which options last: the start
// time is used up by the first input, while the input offset given before the second still applies
// to the third.
TEST_F(InputTest, StartTimeBecomesANegativeOffsetAndIsConsumed) {
  auto e = NewEngine();
  e->ParseOption("ss", "1");
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  EXPECT_EQ(e->input_files_ts_offset[0], -1000000);
  // Were the start time kept, the next input would be cut as well.
  EXPECT_EQ(e->start_time, 0);

  // A file that starts late: the offset takes its start time off, plus any input offset.
  e->ParseOption("itsoffset", "0.5");
  ASSERT_TRUE(e->OpenInputFile(FixturePath("ts_start_offset"))) << e->LastErrMsg;
  const int64_t fileStart = e->input_files[1]->start_time;
  // Makes sure the clip really starts late; with a start of zero the next check could not show
  // that the start time is subtracted.
  EXPECT_GT(fileStart, 1000000);
  // For example, a file starting at 1400000 would get 500000 - 1400000 = -900000, which moves its
  // first time stamp to half a second.
  EXPECT_EQ(e->input_files_ts_offset[1], 500000 - fileStart);

  // With time stamps copied, only the input offset applies.
  e->ParseOption("copyts", "");
  ASSERT_TRUE(e->OpenInputFile(FixturePath("ts_start_offset"))) << e->LastErrMsg;
  EXPECT_EQ(e->input_files_ts_offset[2], 500000);
}

TEST_F(InputTest, TheLongestInputSetsTheTotalDuration) {
  const std::string one = MakeClip("one.avi", SmallVideo(64, 48, 1.0));
  const std::string two = MakeClip("two.avi", SmallVideo(64, 48, 2.0));
  // Both orders are tried, so neither "the last input wins" nor "the first input wins" would pass.
  for (bool longFirst : {false, true}) {
    auto e = NewEngine();
    ASSERT_TRUE(e->OpenInputFile(longFirst ? two : one)) << e->LastErrMsg;
    ASSERT_TRUE(e->OpenInputFile(longFirst ? one : two)) << e->LastErrMsg;
    EXPECT_EQ(e->nb_input_files, 2);
    // The total is copied from a file's own duration, hence the exact comparison; the next check,
    // with slack, shows that it is the two-second clip's.
    EXPECT_EQ(e->TotalOutputDuration, std::max(e->input_files[0]->duration, e->input_files[1]->duration));
    EXPECT_NEAR(e->TotalOutputDuration, 2000000, 100000);
  }
}

TEST_F(InputTest, ForcedFormatAndDecoders) {
  auto e = NewEngine();
  e->ParseOption("f", "no_such_format");
  // An unknown format is raised as an exception, unlike an unknown decoder below, which returns
  // false and sets LastErrMsg.
  EXPECT_EQ(Raised([&] { e->OpenInputFile(FixturePath("mp4_h264_aac")); }),
            "Unknown input format: \"no_such_format\"");
  EXPECT_EQ(e->nb_input_files, 0);
  // The slot can be read although nothing is open, and it has to stay null after a failure.
  EXPECT_EQ(e->input_files[0], nullptr);

  // A wrong forced decoder fails before the file is opened and frees the names.
  e->ParseOption("f", "mov");
  e->ParseOption("vcodec", "no_such_decoder");
  e->ParseOption("acodec", "aac");
  EXPECT_FALSE(e->OpenInputFile(FixturePath("mp4_h264_aac")));
  EXPECT_EQ(e->LastErrMsg, "Unknown decoder 'no_such_decoder'");
  EXPECT_EQ(e->last_asked_format, "");
  EXPECT_EQ(e->video_codec_name, "");
  EXPECT_EQ(e->audio_codec_name, "");
  EXPECT_EQ(e->nb_input_files, 0);

  // The failed attempt cleared the names and the format, so just the video decoder is set now. It
  // exists but decodes audio, which gives the second kind of refusal.
  e->ParseOption("vcodec", "aac");
  EXPECT_FALSE(e->OpenInputFile(FixturePath("mp4_h264_aac")));
  EXPECT_EQ(e->LastErrMsg, "Invalid decoder type 'aac'");

  // A good one becomes the stream's decoder.
  e->ParseOption("f", "mov");
  e->ParseOption("acodec", "aac_fixed");
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  // The codec id is the same for "aac" and "aac_fixed", so it cannot show which decoder was
  // chosen; the pointer search below does.
  EXPECT_EQ(e->input_files[0]->audio_codec_id, AV_CODEC_ID_AAC);
  const AVCodec* fixed = FF.avcodec_find_decoder_by_name("aac_fixed");
  EXPECT_NE(std::find(e->input_codecs.begin(), e->input_codecs.end(), fixed), e->input_codecs.end());
  // The name is used up on success too, so it does not carry over to the next input.
  EXPECT_EQ(e->audio_codec_name, "");
  EXPECT_EQ(e->audio_sample_fmt, AV_SAMPLE_FMT_S32P);  // aac_fixed's own format
}

TEST_F(InputTest, ProgramSelection) {
  auto e = NewEngine();
  e->ParseOption("programid", "7");
  EXPECT_FALSE(e->OpenInputFile(FixturePath("ts_start_offset")));
  EXPECT_EQ(e->LastErrMsg, "Specified program id not found");
  // After a refusal the requested id stays set, while a successful open, further down, resets it
  // to zero. A caller that retries has to replace it, as this test does.
  EXPECT_EQ(e->opt_programid, 7);
  EXPECT_EQ(e->nb_input_files, 0);
  EXPECT_EQ(e->input_files[0], nullptr);

  e->ParseOption("programid", "1");  // the muxer's default service id
  ASSERT_TRUE(e->OpenInputFile(FixturePath("ts_start_offset"))) << e->LastErrMsg;
  EXPECT_EQ(e->opt_programid, 0);
  // The streams of the chosen program must remain enabled for reading.
  for (unsigned i = 0; i < e->input_files[0]->nb_streams; ++i)
    EXPECT_EQ(e->input_files[0]->streams[i]->discard, AVDISCARD_DEFAULT);
}

// The clip holds just video and audio, so switching off both kinds leaves no stream to read.
// Opening still succeeds: having nothing to read is not an input error at this point.
TEST_F(InputTest, DisabledKindsAreDiscarded) {
  auto e = NewEngine();
  e->ParseOption("vn", "1");
  e->ParseOption("an", "1");
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  for (unsigned i = 0; i < e->input_files[0]->nb_streams; ++i)
    EXPECT_EQ(e->input_files[0]->streams[i]->discard, AVDISCARD_ALL);
}

// Four ways to fail: no such file, a folder, a text file and a damaged clip. In each the engine
// must look as if no input had been tried.
TEST_F(InputTest, UnopenableInputsLeaveNothingOpen) {
  const std::string text = (dir_ / "notes.txt").string();
  std::ofstream(text) << "not a media file\n";
  const std::string missing = (dir_ / "missing.mp4").string();
  struct {
    std::string path;
    std::string message;
  } rows[] = {
      {missing, ErrorText(missing, AVERROR(ENOENT))},
      {dir_.string(), ""},  // a folder: the library's own reason
      {text, ErrorText(text, AVERROR_INVALIDDATA)},
      {FixturePath("damaged_mp4"), ErrorText(FixturePath("damaged_mp4"), AVERROR_INVALIDDATA)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto e = NewEngine();
    // A valid decoder name gets past the decoder check, so the failure comes from the file itself,
    // and the name must be cleared on that path too.
    e->ParseOption("vcodec", "h264");
    EXPECT_FALSE(e->OpenInputFile(r.path));
    // An empty message means that the wording is the library's and is not compared; the prefix
    // check below still applies.
    if (!r.message.empty()) {
      EXPECT_EQ(e->LastErrMsg, r.message);
    }
    // rfind with position 0 can match just at the start, so this asks whether the message begins
    // with the path.
    EXPECT_EQ(e->LastErrMsg.rfind(r.path + ": ", 0), 0u) << e->LastErrMsg;
    EXPECT_EQ(e->nb_input_files, 0);
    EXPECT_EQ(e->input_files[0], nullptr);
    EXPECT_TRUE(e->input_codec_contexts[0].empty());
    EXPECT_EQ(e->video_codec_name, "");
  }
}

TEST_F(InputTest, NamesOutsideTheLocaleCharacterSetOpen) {
  auto e = NewEngine();
  ASSERT_TRUE(e->OpenInputFile(FixturePath("cjk_name"))) << e->LastErrMsg;
  // The width shows that the stream was read, not just that the name was accepted.
  EXPECT_EQ(e->frame_width, 320);
}

TEST_F(InputTest, InputStreamTypes) {
  auto e = NewEngine();
  // Left uninitialised on purpose of the check: the first call, with no input open, has to write
  // the three results itself.
  bool v, a, s;
  e->CheckInputStreamTypes(false, v, a, s);
  EXPECT_FALSE(v || a || s);
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp3_audio_only")));
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mkv_ffv1_odd_size")));
  // With true the video of the second input is left out and the answer fits the first input alone;
  // with false, below, both inputs count.
  e->CheckInputStreamTypes(true, v, a, s);
  EXPECT_FALSE(v);
  EXPECT_TRUE(a);
  EXPECT_FALSE(s);
  e->CheckInputStreamTypes(false, v, a, s);
  EXPECT_TRUE(v);
  EXPECT_TRUE(a);
  EXPECT_FALSE(s);
}

TEST_F(InputTest, FindCodecMessages) {
  auto e = NewEngine();
  // Starts as a real codec so that the empty name visibly resets it to none. An empty name is not
  // an error: it means that no codec was asked for.
  AVCodecID id = AV_CODEC_ID_MPEG4;
  EXPECT_TRUE(e->FindCodec("", AVMEDIA_TYPE_VIDEO, true, 0, id));
  EXPECT_EQ(id, AV_CODEC_ID_NONE);
  EXPECT_TRUE(e->FindCodec("mpeg4", AVMEDIA_TYPE_VIDEO, true, 0, id));
  EXPECT_EQ(id, AV_CODEC_ID_MPEG4);
  EXPECT_FALSE(e->FindCodec("nope", AVMEDIA_TYPE_AUDIO, true, 0, id));
  EXPECT_EQ(e->LastErrMsg, "Unknown encoder 'nope'");
  // The name is known, but for video; the lookup succeeds and the type check refuses it. The third
  // argument chooses between "encoder" and "decoder" in the messages.
  EXPECT_FALSE(e->FindCodec("mpeg4", AVMEDIA_TYPE_AUDIO, false, 0, id));
  EXPECT_EQ(e->LastErrMsg, "Invalid decoder type 'mpeg4'");

  // An experimental encoder needs -strict experimental; the message names a stable one when the
  // codec has one.
  const AVCodec* experimental = nullptr;
  // The iterator keeps its position here and has to start as null.
  void* it = nullptr;
  // Which encoders are experimental depends on the library build, so the test takes the first it
  // finds instead of naming one. If there is none, the checks above have already run before the
  // skip.
  while (const AVCodec* c = FF.av_codec_iterate(&it))
    if (FF.av_codec_is_encoder(c) && (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL)) {
      experimental = c;
      break;
    }
  if (!experimental) GTEST_SKIP() << "no experimental encoder in this build";
  EXPECT_FALSE(e->FindCodec(experimental->name, experimental->type, true, FF_COMPLIANCE_NORMAL, id));
  // The fixed part is compared apart from the rest, because the sentence naming another encoder is
  // added just when a stable one exists.
  const std::string head = Format("encoder '%s' is experimental and might produce bad results.\r\n"
                                  "Add '-strict experimental' if you want to use it.",
                                  experimental->name);
  EXPECT_EQ(e->LastErrMsg.substr(0, head.size()), head);
  // The library prefers a stable encoder for an id and returns an experimental one if it has no
  // other, hence the second look at the flag.
  const AVCodec* stable = FF.avcodec_find_encoder(experimental->id);
  if (stable && !(stable->capabilities & AV_CODEC_CAP_EXPERIMENTAL)) {
    EXPECT_EQ(e->LastErrMsg.substr(head.size()), Format("\r\nOr use the non experimental encoder '%s'.", stable->name));
  }
  // The same encoder passes once the strictness allows it, so the refusal above was about that
  // level alone.
  EXPECT_TRUE(e->FindCodec(experimental->name, experimental->type, true, FF_COMPLIANCE_EXPERIMENTAL, id));
}

TEST_F(InputTest, RawAudioReadersGetTheRateAndChannelsOnlyWhenGiven) {
  // Raw audio without a header: GSM frames are 33 bytes with 0xD in the top nibble, and every
  // byte sequence is valid data for the other readers.
  const std::string raw = (dir_ / "raw.bin").string();
  {
    // The byte 0xD0 has 0xD as its top four bits. The file becomes 64 such frames, 64 * 33 = 2112
    // bytes, and the enclosing block closes it before a reader opens it.
    std::string frame(33, '\0');
    frame[0] = '\xd0';
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < 64; ++i) out << frame;
  }
  struct {
    std::string name;
    std::function<void(TCustomFFmpeg&)> setup;
    std::string format;
    int rate, channels;
  } rows[] = {
      // Nothing given: each reader's own default.
      {"gsm", [](TCustomFFmpeg&) {}, "gsm", 8000, 1},
      {"g726", [](TCustomFFmpeg&) {}, "g726", 8000, 1},
      {"sln", [](TCustomFFmpeg&) {}, "sln", 8000, 1},
      {"dfpwm", [](TCustomFFmpeg&) {}, "dfpwm", 48000, 1},
      {"s16le", [](TCustomFFmpeg&) {}, "s16le", 44100, 1},
      // Given by options, or by an input opened before.
      {"ar 22050, s16le", [](TCustomFFmpeg& e) { e.ParseOption("ar", "22050"); }, "s16le", 22050, 1},
      {"ar 16000 ac 2, s16le",
       [](TCustomFFmpeg& e) {
         e.ParseOption("ar", "16000");
         e.ParseOption("ac", "2");
       },
       "s16le", 16000, 2},
      {"ac 2, dfpwm", [](TCustomFFmpeg& e) { e.ParseOption("ac", "2"); }, "dfpwm", 48000, 2},
      {"after a 22050 Hz mono input, s16le",
       [](TCustomFFmpeg& e) { ASSERT_TRUE(e.OpenInputFile(FixturePath("mka_s16_mono"))) << e.LastErrMsg; }, "s16le",
       22050, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = NewEngine();
    r.setup(*e);
    // Read after the setup, because the last row has opened an input by then: the raw file is
    // number 1 there and number 0 in the other rows.
    const int index = e->nb_input_files;
    // Set after the setup as well; otherwise the Matroska input of the last row would be opened
    // with the raw format forced on it.
    e->ParseOption("f", r.format);
    ASSERT_TRUE(e->OpenInputFile(raw)) << e->LastErrMsg;
    const AVCodecParameters* par = e->input_files[index]->streams[0]->codecpar;
    EXPECT_EQ(par->sample_rate, r.rate);
    EXPECT_EQ(par->ch_layout.nb_channels, r.channels);
    // The stream's rate must also arrive in the option state, from where a later raw input can
    // take it, as the last row shows.
    EXPECT_EQ(e->audio_sample_rate, r.rate);
  }
}

TEST_F(InputTest, AnEngineWhoseConversionStateWasFreedRefusesInputs) {
  auto e = NewEngine();
  // Called directly on a fresh engine, so no conversion has to run. The open must then fail with a
  // message and leave the input count alone.
  e->FreeConversionState();  // what the end of a conversion does
  EXPECT_FALSE(e->OpenInputFile(FixturePath("mp4_h264_aac")));
  EXPECT_EQ(e->LastErrMsg, "The option state was released when the conversion ended.");
  EXPECT_EQ(e->nb_input_files, 0);
}

// Stream parameters that cannot be true are an input fault, refused where the input is opened:
// rate, size and timestamp arithmetic downstream assumes positive numbers.
TEST_F(InputTest, ImpossibleStreamParametersAreNamed) {
  // The rows show where zero is allowed. A zero rate passes when the stream has no codec and is
  // refused when it has one, while a negative rate is refused in both cases. A zero picture size
  // passes, a negative one does not. The time base is checked for subtitles as well.
  const struct {
    AVMediaType type;
    AVCodecID codec;  // AV_CODEC_ID_NONE: nothing can decode it
    AVRational time_base;
    int rate, channels, width, height;
    const char* refusal;  // "" when the stream can be true
  } cases[] = {
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, {1, 44100}, 44100, 2, 0, 0, ""},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, {1, 44100}, -2147439548, 2, 0, 0,
       "stream 0 has an impossible sample rate (-2147439548): the file is damaged"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, {1, 44100}, 0, 2, 0, 0,
       "stream 0 has an impossible sample rate (0): the file is damaged"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, {1, 44100}, 44100, 0, 0, 0,
       "stream 0 has an impossible channel count (0): the file is damaged"},
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_NONE, {1, 1000}, 0, 0, 0, 0, ""},  // not known, never decoded
      {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_NONE, {1, 1000}, -8000, 0, 0, 0,
       "stream 0 has an impossible sample rate (-8000): the file is damaged"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, {1, 25}, 0, 0, 320, 240, ""},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, {1, 25}, 0, 0, -320, 240,
       "stream 0 has an impossible picture width (-320): the file is damaged"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, {1, 25}, 0, 0, 0, 0, ""},  // the size comes with the pictures
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, {1, 25}, 0, 0, 320, -1,
       "stream 0 has an impossible picture height (-1): the file is damaged"},
      {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4, {1, 0}, 0, 0, 320, 240,
       "stream 0 has an impossible time base (1/0): the file is damaged"},
      {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_NONE, {-1, 1000}, 0, 0, 0, 0,
       "stream 0 has an impossible time base (-1/1000): the file is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The stream is built by hand, without a file, because a demuxer might correct or reject such
    // values before the check saw them.
    AVFormatContext* ic = FF.avformat_alloc_context();
    ASSERT_NE(ic, nullptr);
    AVStream* st = FF.avformat_new_stream(ic, nullptr);
    ASSERT_NE(st, nullptr);
    st->time_base = c.time_base;
    st->codecpar->codec_type = c.type;
    st->codecpar->codec_id = c.codec;
    st->codecpar->sample_rate = c.rate;
    // Just the count is set; the layout's order stays unspecified, which is enough for this check.
    st->codecpar->ch_layout.nb_channels = c.channels;
    st->codecpar->width = c.width;
    st->codecpar->height = c.height;
    EXPECT_EQ(ImpossibleStreamParameter(ic), c.refusal);
    // Frees the stream together with its context.
    FF.avformat_free_context(ic);
  }
}

// A damaged Core Audio file whose header claims a rate the demuxer cannot keep: it leaves a
// zero rate (and a time base of 1/0), and both the engine and the probe decoder refuse the file.
TEST_F(InputTest, AFileWithImpossibleParametersIsRefusedByEngineAndDecoder) {
  TClipSpec spec;
  spec.audio_codec = "pcm_s16le";
  spec.duration = 0.05;
  const std::string tone = MakeClip("tone.caf", spec);
  std::string bytes;
  {
    std::ifstream in(tone, std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the whole file is read.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A Core Audio chunk begins with a four-byte type and an eight-byte size. The description
  // chunk's first field, the sample rate as a 64-bit float, is therefore 4 + 8 = 12 bytes after
  // the start of "desc".
  const size_t desc = bytes.find("desc");
  ASSERT_NE(desc, std::string::npos);
  const uint64_t rate = av_double2int(-2147439548.0);
  // The shift runs from 56 for the first byte down to 0 for the eighth, so the highest byte of the
  // float is written first.
  for (int i = 0; i < 8; ++i) bytes[desc + 12 + i] = static_cast<char>(rate >> (56 - 8 * i));  // big-endian
  const std::string damaged = Out("damaged.caf");
  std::ofstream(damaged, std::ios::binary) << bytes;

  auto e = NewEngine();
  EXPECT_FALSE(e->OpenInputFile(damaged));
  // The message gives 0, the rate the demuxer left, not the number written into the header. The
  // rate is named although the time base is impossible too, so the rate is reported first.
  EXPECT_EQ(e->LastErrMsg, damaged + ": stream 0 has an impossible sample rate (0): the file is damaged");
  EXPECT_EQ(e->nb_input_files, 0);

  TFFDecoder decoder;
  EXPECT_FALSE(decoder.LoadFile(damaged));
  // Engine and decoder must give the same text, so a user reads one reason whichever of them opens
  // the file.
  EXPECT_EQ(decoder.LastErrMsg(), e->LastErrMsg);
  // The untouched clip loads in the same decoder. This ties the refusal to the eight changed bytes
  // and shows that a failed load does not block the next one.
  EXPECT_TRUE(decoder.LoadFile(tone)) << decoder.LastErrMsg();
}
