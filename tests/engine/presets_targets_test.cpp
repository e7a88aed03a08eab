// Presets (built in and files) and targets with their norms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace {

// Groups the preset tests. They hand an engine a file written in the dir_ folder, or a name from
// the built-in table, then read the result back from the per-media option templates and the list
// of recorded private options.
class PresetTest : public EngineTest {
protected:
  // Returns the full path, since the engine's error messages and log lines begin with it and the
  // tests compare those texts whole.
  std::string PresetFile(const std::string& name, const std::string& text) const {
    std::string path = (dir_ / name).string();
    // Binary mode keeps CR and CRLF endings exactly as a test spells them. The temporary stream
    // dies at the semicolon, so the file is flushed and closed before the engine opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// Adds nothing to EngineTest; it gives the target tests a suite name of their own, so they can be
// run or filtered apart from the preset tests.
class TargetTest : public EngineTest {};

// The value recorded for a private option (the last one recorded under that name).
std::string Recorded(const TCustomFFmpeg& e, const std::string& name) {
  // Walks backwards because a later setting overrides an earlier one. The test comes before the
  // decrement, so the body sees size-1 down to 0, and an empty list is skipped without the
  // unsigned index wrapping. A name recorded without a value gives "(template)", to tell it from
  // "(none)", a name not recorded.
  for (size_t i = e.Options.opt_names.size(); i-- > 0;)
    if (e.Options.opt_names[i] == name) return e.Options.opt_values[i].value_or("(template)");
  return "(none)";
}

}  // namespace

TEST_F(PresetTest, BuiltInTableHoldsTheH264Presets) {
  // Vectors are compared element by element, so a preset added, removed or moved in the table
  // fails here until this list follows.
  const std::vector<std::string> names = {
      "libx264-baseline", "libx264-default", "libx264-fast", "libx264-fast_firstpass", "libx264-faster",
      "libx264-faster_firstpass", "libx264-fastfirstpass", "libx264-hq", "libx264-ipod320", "libx264-ipod640",
      "libx264-lossless_fast", "libx264-lossless_max", "libx264-lossless_medium", "libx264-lossless_slow",
      "libx264-lossless_slower", "libx264-lossless_ultrafast", "libx264-main", "libx264-max", "libx264-medium",
      "libx264-medium_firstpass", "libx264-normal", "libx264-placebo", "libx264-placebo_firstpass",
      "libx264-slow", "libx264-slow_firstpass", "libx264-slower", "libx264-slower_firstpass",
      "libx264-slowfirstpass", "libx264-superfast", "libx264-superfast_firstpass", "libx264-ultrafast",
      "libx264-ultrafast_firstpass", "libx264-veryfast", "libx264-veryfast_firstpass", "libx264-veryslow",
      "libx264-veryslow_firstpass"};
  std::vector<std::string> table;
  for (const TOptionsPreset& p : TCustomFFmpeg::BuiltinPresets()) table.push_back(p.Name);
  EXPECT_EQ(table, names);

  EXPECT_EQ(TCustomFFmpeg::LookupBuiltinPreset("libx264-main"), "flags2=-dct8x8\n");
  // The mixed-case name shows that lookup ignores case. The text comes back as option lines, each
  // ended by a newline, in the form a preset file has.
  EXPECT_EQ(TCustomFFmpeg::LookupBuiltinPreset("LIBX264-Baseline"), "coder=0\nbf=0\nflags2=-wpred-dct8x8\nwpredp=0\n");
  EXPECT_EQ(TCustomFFmpeg::LookupBuiltinPreset("libx264-ipod320"),
            "coder=0\nbf=0\nflags2=-wpred-dct8x8\nlevel=13\nmaxrate=768000\nbufsize=3000000\nwpredp=0\n");
  EXPECT_EQ(TCustomFFmpeg::LookupBuiltinPreset("libx264-lossless_ultrafast"),
            "coder=0\nflags=+loop\ncmp=+chroma\npartitions=-parti8x8-parti4x4-partp8x8-partp4x4-partb8x8\n"
            "me_method=dia\nsubq=0\nme_range=16\ng=250\nkeyint_min=25\nsc_threshold=40\ni_qfactor=0.71\n"
            "b_strategy=1\nqcomp=0.6\nqmin=10\nqmax=51\nqdiff=4\ndirectpred=1\nflags2=+fastpskip\ncqp=0\n");
  // An empty result means no such preset. Neither the codec name alone nor the part after the
  // hyphen is enough: the lookup wants the full table name.
  EXPECT_EQ(TCustomFFmpeg::LookupBuiltinPreset("libx264"), "");
  EXPECT_EQ(TCustomFFmpeg::LookupBuiltinPreset("fast"), "");
}

// Every built-in preset applies whole, its old x264 settings in their current form, and the H.264
// encoder opens with them and encodes.
TEST_F(PresetTest, EveryBuiltInPresetAppliesWholeToTheH264Encoder) {
  // A tiny clip, 64x48 for 0.2 seconds, since the loop below runs a whole conversion for each
  // preset in the table.
  TClipSpec spec;
  spec.video_codec = "mpeg4";
  spec.width = 64;
  spec.height = 48;
  spec.duration = 0.2;
  const std::string input = MakeClip("tiny.mkv", spec);
  for (const TOptionsPreset& p : TCustomFFmpeg::BuiltinPresets()) {
    const std::string name = p.Name;
    SCOPED_TRACE(name);
    auto e = NewEngine();
    e->SetVerbose(-1);
    ASSERT_TRUE(e->OpenInputFile(input)) << e->LastErrMsg;
    // The codec has to be named before vpre, which builds the full preset name from it.
    e->ParseOption("vcodec", "libx264");
    // Cuts at the first hyphen only: "libx264-lossless_fast" becomes "lossless_fast", which vpre
    // completes to the table name again. A line the engine could not translate would throw here.
    ASSERT_NO_THROW(e->ParseOption("vpre", name.substr(name.find('-') + 1)));
    e->ParseOption("vframes", "3");
    const std::string out = (dir_ / "preset.mp4").string();
    ASSERT_EQ(e->OpenOutputFile(out, false), 1) << e->LastErrMsg;
    e->StartConvert(false);
    EXPECT_TRUE(e->Finished) << e->FatalMessage;
  }
}

// How the old lines read today, and a line that no FFmpeg knew: refused, with the lines before it
// kept.
TEST_F(PresetTest, OldX264LinesTakeTheirCurrentFormAndUnknownOnesAreRefused) {
  TLogCapture log;
  auto e = NewEngine();
  const std::string old = PresetFile("old.ffpreset",
                                     "flags2=+bpyramid-wpred+mixed_refs-dct8x8+fastpskip+brdo\n"
                                     "partitions=+parti8x8-parti4x4+partp8x8+partb8x8\n"
                                     "directpred=3\nsubq=6\ncqp=20\n");
  e->ParseOption("fpre", old);
  // One old flags2 line fans out into several current options: "+bpyramid" gives b-pyramid=normal
  // and "-wpred" gives weightb=0. In partitions only the plus entries survive, so "-parti4x4"
  // vanishes from "i8x8,p8x8,b8x8". The old subq=6 travels inside x264-params as subme=6.
  const struct {
    const char* name;
    const char* value;
  } expected[] = {{"b-pyramid", "normal"},      {"weightb", "0"},     {"mixed-refs", "1"},
                  {"8x8dct", "0"},              {"fast-pskip", "1"},  {"partitions", "i8x8,p8x8,b8x8"},
                  {"direct-pred", "3"},         {"x264-params", "subme=6"}, {"qp", "20"}};
  for (const auto& x : expected) EXPECT_EQ(Recorded(*e, x.name), x.value) << x.name;
  // A known flag with no present counterpart is only logged and dropped, and the rest of its line
  // still applies. That differs from the unknown flag below, which throws.
  EXPECT_TRUE(log.Has(old + ": \"+brdo\" of \"flags2=+bpyramid-wpred+mixed_refs-dct8x8+fastpskip+brdo\" has no "
                      "equivalent any more; left out"));

  auto f = NewEngine();
  // Sets bf to 3 first, so that finding 1 afterwards proves the file's first line was applied
  // before the second was refused.
  f->ParseOption("bf", "3");
  const std::string path = PresetFile("bad.ffpreset", "bf=1\nflags2=+bpyramid+nosuchflag\nrefs=5\n");
  EXPECT_EQ(Raised([&] { f->ParseOption("fpre", path); }),
            path + ": Invalid option or argument: \"flags2=+bpyramid+nosuchflag\", parsed as \"flags2\" = "
                   "\"+bpyramid+nosuchflag\"");
  AVCodecContext* video = f->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO];
  EXPECT_EQ(OptInt(video, "bf"), 1);
  // Reading stops at the refused line, so refs=5 after it has no effect.
  EXPECT_NE(OptInt(video, "refs"), 5);

  // A short name is completed with the codec name of the option's kind; without that codec
  // name it is a file name, and fpre never uses the table.
  auto g = NewEngine();
  EXPECT_EQ(Raised([&] { g->ParseOption("vpre", "ipod640"); }), "Preset \"ipod640\" not found");
  EXPECT_EQ(Raised([&] { g->ParseOption("fpre", "libx264-fast"); }), "Preset \"libx264-fast\" not found");
  g->ParseOption("vcodec", "libx264");
  EXPECT_NO_THROW(g->ParseOption("vpre", "ipod640"));
  // Level 30 shows that the table's libx264-ipod640 lines were really applied, not merely that the
  // name was accepted.
  EXPECT_EQ(OptInt(g->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "level"), 30);
}

TEST_F(PresetTest, PresetFilesAreOptionLines) {
  // Mixes the forms a reader has to accept: CRLF, a lone CR after "mp2", plain LF, a comment, a
  // blank line, blanks around a setting and a name in mixed case. The second g comes later and
  // wins, so 50 is expected and not 40.
  const std::string path = PresetFile("good.ffpreset",
                                      "# a comment\r\n"
                                      "\r\n"
                                      "  VCodec=mpeg4  \r\n"
                                      "acodec=mp2\r"
                                      "g=40\n"
                                      "maxrate=2000000\n"
                                      "preset=veryfast\n"
                                      "g=50\n");
  auto e = NewEngine();
  e->ParseOption("fpre", path);
  EXPECT_EQ(e->video_codec_name, "mpeg4");
  EXPECT_EQ(e->audio_codec_name, "mp2");
  EXPECT_EQ(OptInt(e->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "g"), 50);
  EXPECT_EQ(OptInt(e->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "maxrate"), 2000000);
  // The preset setting is looked for in the recorded list, not in a codec template: it is an
  // encoder's private option.
  EXPECT_EQ(Recorded(*e, "preset"), "veryfast");

  // An empty preset name, an empty option name and an empty file all pass without an exception. An
  // option name that is no preset option, such as "xpre", raises an assertion failure instead of
  // the FFmpegException that a bad file gives.
  EXPECT_NO_THROW(e->ApplyPreset("fpre", ""));
  EXPECT_NO_THROW(e->ApplyPreset("", path));
  EXPECT_NO_THROW(e->ParseOption("apre", PresetFile("empty.ffpreset", "")));
  EXPECT_THROW(e->ApplyPreset("xpre", path), EAssertionFailed);
}

TEST_F(PresetTest, RateSettingsOfAPresetAreForVideoOnly) {
  // The library's b, maxrate, minrate and bufsize are audio settings too; a preset's lines give
  // them to video, and audio bit rates come from "ab".
  AVCodecContext* fresh = FF.avcodec_alloc_context3(nullptr);
  struct {
    const char* name;
    int64_t value;
  } rows[] = {{"b", 2000000}, {"maxrate", 2500000}, {"minrate", 1000000}, {"bufsize", 1835008}};
  // Each setting gets a new engine, so one row's value can't hide a leak from another. The audio
  // template must still equal a freshly allocated context, which holds the library's own defaults.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = NewEngine();
    // The cast matches %lld, since int64_t is plain long on some platforms.
    e->ParseOption("fpre", PresetFile(std::string(r.name) + ".ffpreset", Format("%s=%lld\n", r.name, (long long)r.value)));
    EXPECT_EQ(OptInt(e->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], r.name), r.value);
    EXPECT_EQ(OptInt(e->Options.avcodec_opts[AVMEDIA_TYPE_AUDIO], r.name), OptInt(fresh, r.name));
  }
  FF.avcodec_free_context(&fresh);

  // What the encoders of an output get: the audio encoder keeps its own default bit rate.
  auto e = NewEngine();
  // Read before any option is parsed, so it is the untouched audio default that the encoder must
  // still have at the end.
  const int64_t audioDefault = OptInt(e->Options.avcodec_opts[AVMEDIA_TYPE_AUDIO], "b");
  ASSERT_TRUE(e->OpenInputFile(FixturePath("mp4_h264_aac"))) << e->LastErrMsg;
  e->ParseOption("vcodec", "mpeg4");
  e->ParseOption("acodec", "aac");
  e->ParseOption("fpre", PresetFile("video.ffpreset", "b=2000000\n"));
  ASSERT_EQ(e->OpenOutputFile((dir_ / "out.mp4").string(), false), 1) << e->LastErrMsg;
  // The first index is the output file and the second its stream: 0 is video here and 1 is audio.
  // The preset's b reaches the first and leaves the second alone.
  EXPECT_EQ(e->output_streams_for_file[0][0]->enc_ctx->bit_rate, 2000000);
  EXPECT_EQ(e->output_streams_for_file[0][1]->enc_ctx->bit_rate, audioDefault);
}

TEST_F(PresetTest, PresetFileRefusals) {
  // Two kinds of refusal. A line with no "=", no name or no value is a syntax error; a well-formed
  // line whose name or value is not accepted is an option error, and its message repeats how the
  // line was split.
  struct {
    std::string text;
    std::string message;  // after "<path>: "
  } rows[] = {
      {"g=40\nbf\ng=41\n", "Invalid syntax: \"bf\""},
      {"=5\n", "Invalid syntax: \"=5\""},
      {"g=\n", "Invalid syntax: \"g=\""},
      {"g=abc\n", "Invalid option or argument: \"g=abc\", parsed as \"g\" = \"abc\""},
      {"no_such_option=1\n", "Invalid option or argument: \"no_such_option=1\", parsed as \"no_such_option\" = \"1\""},
      // The table's options are not reachable from a file: it cannot name files to write,
      // inputs to read or plug-ins to load.
      {"target=pal-dvd\n", "Invalid option or argument: \"target=pal-dvd\", parsed as \"target\" = \"pal-dvd\""},
      {"vstats_file=/tmp/x.log\n",
       "Invalid option or argument: \"vstats_file=/tmp/x.log\", parsed as \"vstats_file\" = \"/tmp/x.log\""},
      {"vhook=/tmp/hook.so\n", "Invalid option or argument: \"vhook=/tmp/hook.so\", parsed as \"vhook\" = \"/tmp/hook.so\""},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The counter gives each row its own file, so the path in the message identifies the row.
    const std::string path = PresetFile("bad" + std::to_string(n++) + ".ffpreset", r.text);
    auto e = NewEngine();
    EXPECT_EQ(Raised([&] { e->ParseOption("fpre", path); }), path + ": " + r.message);
    // Guards against a refusal that comes too late: had target=pal-dvd been acted on before the
    // error, the width would be 720.
    EXPECT_EQ(e->frame_width, 0);
    EXPECT_EQ(e->vstats_filename, "");
  }
  // Lines before the refused one stay applied.
  auto e = NewEngine();
  EXPECT_THROW(e->ParseOption("fpre", PresetFile("partial.ffpreset", "g=40\nbf\ng=41\n")), FFmpegException);
  // The value is 40 and not 41: the line "bf" ends the reading before the last line is reached.
  EXPECT_EQ(OptInt(e->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], "g"), 40);
  // A folder is no preset file.
  EXPECT_EQ(Raised([&] { e->ParseOption("fpre", dir_.string()); }), "Preset \"" + dir_.string() + "\" not found");
}

TEST_F(PresetTest, OnlyRegularFilesAreRead) {
  // Read to its end, a pipe would wait for a writer and a device such as /dev/zero never end.
  const std::string fifo = (dir_ / "pipe.ffpreset").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null ends at once and would read as an empty preset, which is accepted, so only a check
  // of the file's type can refuse it.
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto e = NewEngine();
    // Runs on a thread of its own, so that a call stuck opening the pipe shows as a timeout.
    // std::launch::async matters: a deferred call would not start until get(), and wait_for would
    // never report it ready.
    auto result = std::async(std::launch::async, [&] { return Raised([&] { e->ParseOption("fpre", path); }); });
    // Five seconds without an answer means the call is blocked. The writer below frees it, because
    // a future from std::async waits for its task when destroyed and the test would otherwise hang
    // instead of failing.
    if (path == fifo && result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Still waiting in the pipe: a writer with one line lets the call return.
      const int fd = ::open(fifo.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "g=40\n", 5), 5);
      ::close(fd);
    }
    // get() also waits for the thread to finish, so the engine can be read afterwards without a
    // race.
    EXPECT_EQ(result.get(), "Preset \"" + path + "\" not found");
    EXPECT_EQ(e->Options.opt_name_count, 0);
  }
}

namespace {

// What one target is expected to set. Film has no columns of its own: it shares the NTSC ones and
// differs only in frame rate. Zero in a rate column is a value the target sets, unlike -1.
struct TTargetRow {
  const char* kind;
  const char* vcodec;
  const char* acodec;
  const char* format;
  const char* pal_size;
  const char* ntsc_size;
  int pal_pix_fmt, ntsc_pix_fmt;  // -1: untouched
  int pal_gop, ntsc_gop;          // 0: untouched
  int64_t bitrate, maxrate, minrate, bufsize, audio_bitrate;  // -1: untouched
  int packet_size;                // 0: untouched
  // Kept as text because it is compared with what Recorded returns, not with a number in a
  // template.
  const char* muxrate;            // "(none)": not recorded
  const char* scan_offset;
  int sample_rate;
  float preload;
  const char* aspect;             // the assumed ratio, or "" when none is assumed
};

// VCD has the same figure for bitrate, maxrate and minrate, a constant rate; SVCD and DVD set
// minrate to 0. The two DV rows name no codecs and share the format "dv", differing only in pixel
// formats.
const TTargetRow kTargets[] = {
    {"vcd", "mpeg1video", "mp2", "vcd", "352x288", "352x240", -1, -1, 15, 18, 1150000, 1150000, 1150000, 327680,
     224000, 2324, "1411200", "(none)", 44100, 0.44f, "4:3"},
    {"svcd", "mpeg2video", "mp2", "svcd", "480x576", "480x480", -1, -1, 15, 18, 2040000, 2516000, 0, 1835008, 224000,
     2324, "(none)", "1", 44100, 0.5f, "4:3"},
    {"dvd", "mpeg2video", "ac3", "dvd", "720x576", "720x480", -1, -1, 15, 18, 6000000, 9000000, 0, 1835008, 448000,
     2048, "10080000", "(none)", 48000, 0.5f, "16:9"},
    {"dv", "", "", "dv", "720x576", "720x480", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV411P, 0, 0, -1, -1, -1, -1, -1, 0,
     "(none)", "(none)", 48000, 0.5f, ""},
    {"dv50", "", "", "dv", "720x576", "720x480", AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P, 0, 0, -1, -1, -1, -1, -1, 0,
     "(none)", "(none)", 48000, 0.5f, ""},
};

}  // namespace

TEST_F(TargetTest, EachTargetWithEachNormSetsItsValues) {
  for (const TTargetRow& t : kTargets) {
    for (const char* norm : {"pal", "ntsc", "film"}) {
      SCOPED_TRACE(std::string(norm) + "-" + t.kind);
      const bool pal = std::string(norm) == "pal";
      TLogCapture log;
      auto e = NewEngine();
      AVCodecContext* fresh = FF.avcodec_alloc_context3(nullptr);
      // Starts from mono so that the check for two channels below shows the target's doing and not
      // a default.
      e->SetAudioChannels(1);
      e->ParseOption("target", std::string(norm) + "-" + t.kind);

      EXPECT_EQ(e->video_codec_name, t.vcodec);
      EXPECT_EQ(e->audio_codec_name, t.acodec);
      EXPECT_EQ(e->last_asked_format, t.format);
      EXPECT_EQ(Format("%dx%d", e->frame_width, e->frame_height), pal ? t.pal_size : t.ntsc_size);
      EXPECT_EQ(e->frame_pix_fmt, pal ? t.pal_pix_fmt : t.ntsc_pix_fmt);
      const AVRational rate = pal ? AVRational{25, 1}
                              : std::string(norm) == "ntsc" ? AVRational{30000, 1001}
                                                            : AVRational{24000, 1001};
      // av_cmp_q compares values, so an unreduced fraction such as 50/2 would still count as 25/1.
      EXPECT_EQ(av_cmp_q(e->frame_rate, rate), 0) << e->frame_rate.num << "/" << e->frame_rate.den;

      AVCodecContext* video = e->Options.avcodec_opts[AVMEDIA_TYPE_VIDEO];
      AVCodecContext* audio = e->Options.avcodec_opts[AVMEDIA_TYPE_AUDIO];
      // Turns a table entry into the expected value. For DVD, minrate 0 is expected as 0; for DV,
      // bufsize -1 becomes whatever a fresh context holds.
      auto orFresh = [&](int64_t v, const char* name, AVCodecContext* tmpl) {
        return v >= 0 ? v : (tmpl == audio ? OptInt(audio, name) : OptInt(fresh, name));
      };
      const int gop = pal ? t.pal_gop : t.ntsc_gop;
      EXPECT_EQ(OptInt(video, "g"), gop ? gop : OptInt(fresh, "g"));
      EXPECT_EQ(OptInt(video, "b"), orFresh(t.bitrate, "b", video));
      EXPECT_EQ(OptInt(video, "maxrate"), orFresh(t.maxrate, "maxrate", video));
      EXPECT_EQ(OptInt(video, "minrate"), orFresh(t.minrate, "minrate", video));
      EXPECT_EQ(OptInt(video, "bufsize"), orFresh(t.bufsize, "bufsize", video));
      // The DV targets have no audio rate to compare, so the check is that no "ab" was recorded.
      if (t.audio_bitrate >= 0) EXPECT_EQ(OptInt(audio, "b"), t.audio_bitrate);
      else EXPECT_EQ(Recorded(*e, "ab"), "(none)");
      // The video rate settings stay with video.
      for (const char* name : {"maxrate", "minrate", "bufsize"}) EXPECT_EQ(OptInt(audio, name), OptInt(fresh, name)) << name;
      EXPECT_EQ(OptInt(e->Options.avformat_opts, "packetsize"), t.packet_size);
      EXPECT_EQ(Recorded(*e, "muxrate"), t.muxrate);
      EXPECT_EQ(Recorded(*e, "scan_offset"), t.scan_offset);
      EXPECT_EQ(e->audio_sample_rate, t.sample_rate);
      EXPECT_EQ(e->audio_channels, 2);
      EXPECT_FLOAT_EQ(e->mux_preload, t.preload);
      // An empty string marks the DV targets, where no ratio is assumed and frame_aspect_ratio
      // stays at 0, its unset value.
      if (*t.aspect) {
        EXPECT_TRUE(log.Has(std::string("Assuming ") + t.aspect + " for aspect ratio"));
        EXPECT_FLOAT_EQ(e->frame_aspect_ratio, std::string(t.aspect) == "4:3" ? 4.0f / 3 : 16.0f / 9);
      } else {
        EXPECT_FLOAT_EQ(e->frame_aspect_ratio, 0.0f);
      }
      FF.avcodec_free_context(&fresh);
    }
  }
}

// Follows the settings past the templates into the opened encoders. No input is opened here, yet
// the output has two streams, video first.
TEST_F(TargetTest, TheAudioEncoderGetsTheTargetsAudioSettingsOnly) {
  for (const char* kind : {"pal-vcd", "pal-svcd", "pal-dvd"}) {
    SCOPED_TRACE(kind);
    auto e = NewEngine();
    e->ParseOption("target", kind);
    const int64_t audioRate = std::string(kind) == "pal-dvd" ? 448000 : 224000;
    ASSERT_EQ(e->OpenOutputFile((dir_ / (std::string(kind) + ".mpg")).string(), false), 1) << e->LastErrMsg;
    ASSERT_EQ(e->output_streams_for_file[0].size(), 2u);
    AVCodecContext* v = e->output_streams_for_file[0][0]->enc_ctx;
    AVCodecContext* a = e->output_streams_for_file[0][1]->enc_ctx;
    ASSERT_EQ(a->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(a->bit_rate, audioRate);
    // These three are the audio context's own maxrate, minrate and bufsize. PAL VCD would show
    // 1150000 in the first two if the video figures leaked.
    EXPECT_EQ(a->rc_max_rate, 0);
    EXPECT_EQ(a->rc_min_rate, 0);
    EXPECT_EQ(a->rc_buffer_size, 0);
    // The counterpart to the zeros above: the buffer size did arrive, but at the video encoder.
    EXPECT_EQ(v->rc_buffer_size, std::string(kind) == "pal-vcd" ? 327680 : 1835008);
  }
}

// Order matters: ratio and channels are set before the target, which fills in only what is still
// open. The second target is applied to the same engine, so the six channels it cuts to two are
// those the DVD target left.
TEST_F(TargetTest, SetAspectRatioAndChannelsAreKept) {
  auto e = NewEngine();
  e->ParseOption("aspect", "2.35");
  e->SetAudioChannels(6);
  TLogCapture log;
  e->ParseOption("target", "pal-dvd");
  EXPECT_FLOAT_EQ(e->frame_aspect_ratio, 2.35f);
  EXPECT_FALSE(log.Has("Assuming 16:9 for aspect ratio"));
  EXPECT_EQ(e->audio_channels, 6);  // only mono becomes stereo
  e->ParseOption("target", "pal-vcd");
  EXPECT_EQ(e->audio_channels, 2);  // VCD is always stereo
}

TEST_F(TargetTest, NormFromTheFrameRateTheInputsOrTheDefault) {
  TClipSpec s;
  s.format = "avi";
  s.video_codec = "mpeg4";
  s.width = 64;
  s.height = 48;
  s.duration = 0.3;
  s.frame_rate = AVRational{30000, 1001};
  const std::string ntscClip = MakeClip("ntsc.avi", s);

  // With no norm in the name, no rate option and no input there is nothing to derive a norm from,
  // and the target is refused.
  EXPECT_EQ(Raised([&] { NewEngine()->ParseOption("target", "vcd"); }), "frame_rate is invalid.");

  // Rates of 25 mean PAL; 30000/1001 and 24000/1001 mean NTSC. A rate of 50 decides nothing, so an
  // opened input is asked next and the default norm last. An empty or unknown norm behaves like
  // "auto", and a film default is logged as NTSC.
  struct {
    std::string name;
    std::function<void(TCustomFFmpeg&)> setup;
    std::string kind, norm, default_norm;
    const char* size;
    const char* assumed;  // the logged norm, nullptr for none
  } rows[] = {
      {"opened 29.97 input", [&](TCustomFFmpeg& e) { ASSERT_TRUE(e.OpenInputFile(ntscClip)); }, "vcd", "auto", "ntsc",
       "352x240", "NTSC"},
      {"r 25", [](TCustomFFmpeg& e) { e.ParseOption("r", "25"); }, "vcd", "auto", "ntsc", "352x288", "PAL"},
      {"r 23.976", [](TCustomFFmpeg& e) { e.ParseOption("r", "24000/1001"); }, "vcd", "auto", "pal", "352x240", "NTSC"},
      {"r 50, input at 29.97",
       [&](TCustomFFmpeg& e) {
         // A failing ASSERT leaves only this lambda, not the test, so the row's later checks still
         // run.
         ASSERT_TRUE(e.OpenInputFile(ntscClip));
         e.ParseOption("r", "50");
       },
       "vcd", "auto", "pal", "352x240", "NTSC"},
      {"r 50, default pal", [](TCustomFFmpeg& e) { e.ParseOption("r", "50"); }, "vcd", "auto", "pal", "352x288", "PAL"},
      {"r 50, default film", [](TCustomFFmpeg& e) { e.ParseOption("r", "50"); }, "vcd", "", "film", "352x240", "NTSC"},
      {"r 50, default ntsc", [](TCustomFFmpeg& e) { e.ParseOption("r", "50"); }, "vcd", "anything", "ntsc", "352x240",
       "NTSC"},
      {"quiet", [](TCustomFFmpeg& e) { e.ParseOption("r", "25"); e.ParseOption("v", "0"); }, "vcd", "auto", "ntsc",
       "352x288", nullptr},
      {"explicit norm", [](TCustomFFmpeg&) {}, "vcd", "pal", "ntsc", "352x288", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TLogCapture log;
    auto e = NewEngine();
    r.setup(*e);
    e->SetTarget(r.kind, r.norm, r.default_norm);
    EXPECT_EQ(Format("%dx%d", e->frame_width, e->frame_height), r.size);
    int assumed = 0;
    // rfind with position 0 tests the start of the line. The second condition leaves out "Assuming
    // 4:3 for aspect ratio", which the VCD target logs as well.
    for (const std::string& line : log.lines) assumed += line.rfind("Assuming ", 0) == 0 && line.find("for target") != std::string::npos;
    if (r.assumed) {
      EXPECT_TRUE(log.Has(Format("Assuming %s for target.", r.assumed))) << testing::PrintToString(log.lines);
      EXPECT_EQ(assumed, 1);
    } else {
      EXPECT_EQ(assumed, 0);
    }
  }
  // The option's own default norm is NTSC.
  auto option = NewEngine();
  option->ParseOption("r", "50");
  option->ParseOption("target", "vcd");
  // 240 lines is the NTSC height for VCD; PAL would give 288.
  EXPECT_EQ(option->frame_height, 240);
  // The film default keeps the film rate.
  auto film = NewEngine();
  film->ParseOption("r", "50");
  film->SetTarget("dvd", "", "film");
  // The rate of 50 asked for earlier is replaced by the norm's own, even though the norm came only
  // from the default.
  EXPECT_EQ(av_cmp_q(film->frame_rate, AVRational{24000, 1001}), 0);
}

TEST_F(TargetTest, TargetKindAndNormErrors) {
  auto e = NewEngine();
  EXPECT_EQ(Raised([&] { e->ParseOption("target", "pal-cdrom"); }), "Unknown target type");
  // An unknown kind is refused before the norm's picture size is stored.
  EXPECT_EQ(e->frame_width, 0);
  // "PAL-" is not taken as a prefix, so the norm is still open and its search fails first. Once r
  // 25 settles it, the same text fails as an unknown kind: the norm is resolved before the kind.
  EXPECT_EQ(Raised([&] { e->ParseOption("target", "PAL-dvd"); }), "frame_rate is invalid.");  // prefixes are case-sensitive
  e->ParseOption("r", "25");
  EXPECT_EQ(Raised([&] { e->ParseOption("target", "PAL-dvd"); }), "Unknown target type");
  // Blanks around the name are trimmed, and the explicit ntsc prefix overrides the rate of 25 set
  // above, giving 480 lines instead of 576.
  e->ParseOption("target", "  ntsc-dv50 ");
  EXPECT_EQ(e->frame_height, 480);
  EXPECT_EQ(e->frame_pix_fmt, AV_PIX_FMT_YUV422P);
}
