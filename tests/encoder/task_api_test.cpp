/*
 * Runs the encoder's task calls on real clips and checks what they leave on the engine. The usual
 * path is AddTask to open an input, SetOutputFile with a record or text to make the output, then a
 * look through Task at the engine's fields, format context and encoder contexts. The libraries are
 * loaded once for the suite, before any of this can work. Tables drive several tests, and each row
 * gets a new encoder and its own output name, so no setting carries over from one row to the next.
 * Only the progress interval test calls Start; the others stop at the state before conversion.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/unicode_io.h"
#include "encoder/encoder.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

// Reads an integer option of a libav object. The return code is ignored: when the lookup fails, v
// keeps -12345, which matches no expected value, so a missing option shows up as a failed
// comparison. Search flags of 0 keep the lookup to the object itself, not its children.
int64_t OptInt(void* obj, const char* name) {
  int64_t v = -12345;
  FF.av_opt_get_int(obj, name, 0, &v);
  return v;
}

// An absent key gives an empty string, so a tag that was not written fails the comparison instead
// of dereferencing null. With flags of 0 the key must match in full, but its case does not matter.
std::string Meta(AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = FF.av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "";
}

class TaskApiTest : public testing::Test {
protected:
  // Runs once, before the first test of the suite. The encoder here is a temporary that is gone
  // after this statement, yet the tests use FF and make further encoders without loading again, so
  // the loaded libraries have to outlive it.
  static void SetUpTestSuite() { ASSERT_TRUE(TFFEncoder().LoadAVLib("")) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    dir_ = temp_.Path();
  }
  // Only builds a path in the test's folder and creates nothing, so a test may also use it for a
  // file that must not exist.
  std::string Out(const std::string& name) const { return (dir_ / name).string(); }
  // A member, and googletest builds a new fixture object for each test, so the folder object lasts
  // exactly as long as one test.
  fixtures::TTempFolder temp_{"encoder"};
  fs::path dir_;
};

}  // namespace

// The engine, its first output file and that file's video and audio encoder settings, as left
// by SetOutputFile.
struct TAfterOutput {
  // Everything here is borrowed from the row's encoder and must not be used after that encoder
  // goes out of scope at the end of the loop pass.
  TFFmpeg& e;
  AVFormatContext* oc;
  AVCodecContext* video;  // null when the output has no such stream
  AVCodecContext* audio;
};

// Each record field, set alone, and what it causes once SetOutputFile has made the output.
TEST_F(TaskApiTest, OutputRecordFieldsReachTheirEngineSettings) {
  using Setter = std::function<void(TOutputOptions&)>;
  using Check = std::function<void(const TAfterOutput&)>;
  // The engine's option context for a media type. It shows an option as the engine recorded it,
  // before looking at any encoder context.
  const auto tmpl = [](TFFmpeg& e, AVMediaType t) { return e.Options.avcodec_opts[t]; };
  // Presets of our own: the built-in ones carry lines current libraries refuse.
  const std::string vpre = Out("own.vpre"), apre = Out("own.apre");
  // Mixes a comment line, a CRLF ending and a plain LF ending, so the preset reader has to skip
  // the first and strip the carriage return to get g as 7. The stream is a temporary, closed at
  // the end of the statement, so the file is complete before SetOutputFile reads it.
  std::ofstream(vpre) << "# key frames\ng=7\r\nbf=0\n";
  std::ofstream(apre) << "ab=96000\n";
  // One row per field or combination. The setter changes a record that already names its codecs,
  // and the check runs only after SetOutputFile has succeeded. An ASSERT inside a check leaves
  // just that lambda, so the loop still goes on to the next row.
  const struct {
    const char* field;
    Setter set;
    Check check;
  } rows[] = {
      {"ForceFormat", [](auto& o) { o.ForceFormat = "mpegts"; }, [](auto& a) { EXPECT_STREQ(a.oc->oformat->name, "mpegts"); }},
      {"PacketSize", [](auto& o) { o.PacketSize = 1316; }, [](auto& a) { EXPECT_EQ(a.oc->packet_size, 1316u); }},
      {"MuxRate", [](auto& o) { o.MuxRate = 10080000; }, [](auto& a) {  // a private option of the MPEG muxers: recorded
         // opt_names and opt_values run in parallel: the position of a name is also the position
         // of its value.
         auto it = std::find(a.e.Options.opt_names.begin(), a.e.Options.opt_names.end(), "muxrate");
         // Must come before the value is read, because the end position would index past
         // opt_values.
         ASSERT_NE(it, a.e.Options.opt_names.end());
         EXPECT_EQ(a.e.Options.opt_values[it - a.e.Options.opt_names.begin()], std::optional<std::string>("10080000")); }},
      {"MuxDelay", [](auto& o) { o.MuxDelay = 2.5f; }, [](auto& a) { EXPECT_FLOAT_EQ(a.e.mux_max_delay, 2.5f); }},
      {"MuxPreload", [](auto& o) { o.MuxPreload = 0.25f; }, [](auto& a) { EXPECT_FLOAT_EQ(a.e.mux_preload, 0.25f); }},
      {"DisableAudio", [](auto& o) { o.DisableAudio = true; }, [](auto& a) { EXPECT_EQ(a.audio, nullptr); EXPECT_NE(a.video, nullptr); }},
      {"AudioVolume", [](auto& o) { o.AudioVolume = 512; }, [](auto& a) { EXPECT_EQ(a.e.audio_volume, 512); }},
      {"AudioChannels", [](auto& o) { o.AudioChannels = 1; }, [](auto& a) { ASSERT_NE(a.audio, nullptr); EXPECT_EQ(a.audio->ch_layout.nb_channels, 1); }},
      {"AudioSampleRate", [](auto& o) { o.AudioSampleRate = 22050; }, [](auto& a) { ASSERT_NE(a.audio, nullptr); EXPECT_EQ(a.audio->sample_rate, 22050); }},
      {"AudioBitrate", [](auto& o) { o.AudioBitrate = 64000; }, [](auto& a) { ASSERT_NE(a.audio, nullptr); EXPECT_EQ(a.audio->bit_rate, 64000); }},
      {"AudioBitrate with a target", [](auto& o) { o.AudioBitrate = 64000; o.TargetType = ttDVD; o.NormType = ntPAL; },
       [](auto& a) { ASSERT_NE(a.audio, nullptr); EXPECT_EQ(a.audio->bit_rate, 448000); }},  // the target's, not the record's
      {"AudioBitRateTolerance", [](auto& o) { o.AudioBitRateTolerance = 7000; }, [=](auto& a) { EXPECT_EQ(OptInt(tmpl(a.e, AVMEDIA_TYPE_AUDIO), "bt"), 7000); }},
      {"AudioLanguage", [](auto& o) { o.AudioLanguage = "eng"; }, [](auto& a) {
         // The audio stream is found by its type, and the last match would win. The VideoLanguage
         // row reads streams[0] directly instead, which relies on the video stream coming first.
         const AVStream* st = nullptr;
         for (unsigned i = 0; i < a.oc->nb_streams; ++i)
           if (a.oc->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) st = a.oc->streams[i];
         ASSERT_NE(st, nullptr);
         EXPECT_EQ(Meta(st->metadata, "language"), "eng"); }},
      {"AudioSyncMethod", [](auto& o) { o.AudioSyncMethod = 1; }, [](auto& a) { EXPECT_EQ(a.e.audio_sync_method, 1); }},
      {"AudioTag", [](auto& o) { o.AudioTag = "mp4a"; }, [](auto& a) { EXPECT_EQ(a.e.audio_codec_tag, MKTAG('m', 'p', '4', 'a')); }},
      {"DisableVideo", [](auto& o) { o.DisableVideo = true; }, [](auto& a) { EXPECT_EQ(a.video, nullptr); EXPECT_NE(a.audio, nullptr); }},
      {"FrameRate", [](auto& o) { o.FrameRate = "15"; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->time_base.num, 1); EXPECT_EQ(a.video->time_base.den, 15); }},
      {"FrameAspectRatio", [](auto& o) { o.FrameAspectRatio = "1.5"; }, [](auto& a) {
         ASSERT_NE(a.video, nullptr);  // 320x240 shown at 3:2
         // The stored frame is 4:3, so a 1.5 display shape needs a sample aspect ratio of 1.5 *
         // 240 / 320 = 1.125, or 9:8. Multiplying by 320 / 240 gives 1.5 again; av_q2d returns a
         // double, so the division is not an integer one.
         EXPECT_NEAR(av_q2d(a.video->sample_aspect_ratio) * 320 / 240, 1.5, 0.001); }},
      {"GroupPictureSize", [](auto& o) { o.GroupPictureSize = 12; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->gop_size, 12); }},
      {"VideoBitrate", [](auto& o) { o.VideoBitrate = 900000; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->bit_rate, 900000); }},
      {"VideoMaxRate", [](auto& o) { o.VideoMaxRate = 2000000; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->rc_max_rate, 2000000); }},
      {"VideoMinRate", [](auto& o) { o.VideoMinRate = 100000; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->rc_min_rate, 100000); }},
      {"VideoBitRateTolerance", [](auto& o) { o.VideoBitRateTolerance = 50000; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->bit_rate_tolerance, 50000); }},
      {"VideoBufSize", [](auto& o) { o.VideoBufSize = 1835008; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->rc_buffer_size, 1835008); }},
      {"VideoSyncMethod", [](auto& o) { o.VideoSyncMethod = 2; }, [](auto& a) { EXPECT_EQ(a.e.video_sync_method, 2); }},
      {"VideoTag", [](auto& o) { o.VideoTag = "XVID"; }, [](auto& a) { EXPECT_EQ(a.e.video_codec_tag, MKTAG('X', 'V', 'I', 'D')); }},
      {"VideoLanguage", [](auto& o) { o.VideoLanguage = "deu"; }, [](auto& a) { EXPECT_EQ(Meta(a.oc->streams[0]->metadata, "language"), "deu"); }},
      {"DisableSubtitle", [](auto& o) { o.DisableSubtitle = true; }, [](auto& a) { EXPECT_TRUE(a.e.subtitle_disable); }},
      {"SubtitleLanguage", [](auto& o) { o.SubtitleLanguage = "fra"; }, [](auto& a) { EXPECT_EQ(a.e.subtitle_language, "fra"); }},
      {"InputSync", [](auto& o) { o.InputSync = true; }, [](auto& a) { EXPECT_TRUE(a.e.input_sync); }},
      {"CopyTimestamp", [](auto& o) { o.CopyTimestamp = true; }, [](auto& a) { EXPECT_TRUE(a.e.copy_ts); }},
      {"TimeStart", [](auto& o) { o.TimeStart = 1500000; }, [](auto& a) { EXPECT_EQ(a.e.start_time, 1500000); }},
      {"TimeLength", [](auto& o) { o.TimeLength = 5000000; }, [](auto& a) { EXPECT_EQ(a.e.recording_time, 5000000); EXPECT_EQ(a.e.TotalOutputDuration, 5000000); }},
      {"Info.TimeStamp now", [](auto& o) { o.Info.TimeStamp = 0; }, [](auto& a) { EXPECT_NEAR(a.e.recording_timestamp, std::time(nullptr), 2); }},
      {"Info.TimeStamp", [](auto& o) { o.Info.TimeStamp = 25569.0 + 1.0; }, [](auto& a) { EXPECT_EQ(a.e.recording_timestamp, DateTimeToUnixUTC(25570.0)); }},
      {"Info.Year", [](auto& o) { o.Info.Year = 2024; }, [](auto& a) { EXPECT_EQ(Meta(a.oc->metadata, "year"), "2024"); }},
      {"Info.Track", [](auto& o) { o.Info.Track = 7; }, [](auto& a) { EXPECT_EQ(Meta(a.oc->metadata, "track"), "7"); }},
      {"Info texts", [](auto& o) { o.Info.Title = "T"; o.Info.Author = "A"; o.Info.Copyright = "C"; o.Info.Comment = "M"; o.Info.Album = "L"; o.Info.Genre = "G"; },
       [](auto& a) { for (auto [k, v] : {std::pair{"title", "T"}, {"author", "A"}, {"copyright", "C"}, {"comment", "M"}, {"album", "L"}, {"genre", "G"}}) EXPECT_EQ(Meta(a.oc->metadata, k), v) << k; }},
      {"SubtitleCodec", [](auto& o) { o.SubtitleCodec = "srt"; }, [](auto& a) { EXPECT_EQ(a.e.subtitle_codec_name, "srt"); }},  // no subtitle input: kept
      {"VideoPreset file", [=](auto& o) { o.VideoPreset = vpre; }, [](auto& a) { ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->gop_size, 7); EXPECT_EQ(a.video->max_b_frames, 0); }},
      {"AudioPreset file", [=](auto& o) { o.AudioPreset = apre; }, [](auto& a) { ASSERT_NE(a.audio, nullptr); EXPECT_EQ(a.audio->bit_rate, 96000); }},
      {"VideoFilters", [](auto& o) { o.VideoFilters = "hflip"; }, [](auto& a) { EXPECT_EQ(a.e.vfilters, "hflip"); EXPECT_TRUE(a.e.EnableFilter); }},
      {"AudioHook", [](auto& o) { o.AudioHook = true; }, [](auto& a) {
         // Each of the three hook rows also checks the other two callbacks, so a flag wired to the
         // wrong one fails.
         EXPECT_TRUE(a.e.OnAudioHook); EXPECT_FALSE(a.e.OnInputVideoHook); EXPECT_FALSE(a.e.OnOutputVideoHook); }},
      {"VideoInputHook", [](auto& o) { o.VideoInputHook = true; }, [](auto& a) {
         EXPECT_FALSE(a.e.OnAudioHook); EXPECT_TRUE(a.e.OnInputVideoHook); EXPECT_FALSE(a.e.OnOutputVideoHook); }},
      {"VideoOutputHook", [](auto& o) { o.VideoOutputHook = true; }, [](auto& a) {
         EXPECT_FALSE(a.e.OnAudioHook); EXPECT_FALSE(a.e.OnInputVideoHook); EXPECT_TRUE(a.e.OnOutputVideoHook); }},
      {"VideoHookBitsPixel", [](auto& o) { o.VideoHookBitsPixel = 32; }, [](auto& a) { EXPECT_EQ(a.e.VideoHookBitsPixel, 32); }},
      {"NormType PAL with a target", [](auto& o) { o.TargetType = ttDVD; o.NormType = ntPAL; o.NormDefault = ntNTSC; }, [](auto& a) {
         ASSERT_NE(a.video, nullptr);
         // NormDefault is set to the opposite norm in this row, so 25 frames a second and 576
         // lines can only come from NormType.
         EXPECT_EQ(a.video->time_base.num, 1); EXPECT_EQ(a.video->time_base.den, 25); EXPECT_EQ(a.video->height, 576); }},
      {"NormType NTSC with a target", [](auto& o) { o.TargetType = ttDVD; o.NormType = ntNTSC; }, [](auto& a) {
         ASSERT_NE(a.video, nullptr);
         // The time base is the inverse of the NTSC rate: 30000 / 1001, about 29.97 frames a
         // second, becomes 1001 / 30000.
         EXPECT_EQ(a.video->time_base.num, 1001); EXPECT_EQ(a.video->time_base.den, 30000); EXPECT_EQ(a.video->height, 480); }},
      {"ExtOptions vcodec with no VideoCodec", [](auto& o) { o.VideoCodec.clear(); o.ExtOptions = "vcodec=mpeg4\n"; }, [](auto& a) {
         // The loop fills in VideoCodec before the setter runs, so the row has to clear it;
         // otherwise the field would decide and the ExtOptions line would prove nothing.
         ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->codec_id, AV_CODEC_ID_MPEG4); }},  // Matroska's own choice is H.264
      {"VideoCodec wins over an ExtOptions vcodec", [](auto& o) { o.VideoCodec = "mpeg2video"; o.ExtOptions = "vcodec=mpeg4\n"; }, [](auto& a) {
         // The field's codec differs both from the line's and from the one the loop fills in, so
         // neither of those can pass for it.
         ASSERT_NE(a.video, nullptr); EXPECT_EQ(a.video->codec_id, AV_CODEC_ID_MPEG2VIDEO); }},
      {"ExtOptions qscale", [](auto& o) { o.ExtOptions = "qscale=4\r\n"; }, [](auto& a) {
         ASSERT_NE(a.video, nullptr);
         EXPECT_FLOAT_EQ(a.e.video_qscale, 4.0f);
         // The encoder context takes quality in lambda units, so a scale of 4 becomes 4 * 118 =
         // 472. The flag checked next is what makes an encoder work at that fixed quality.
         EXPECT_EQ(a.video->global_quality, 4 * FF_QP2LAMBDA);
         EXPECT_TRUE(a.video->flags & AV_CODEC_FLAG_QSCALE); }},
  };
  // The clip needs both a video and an audio stream, since the two Disable rows expect the other
  // kind to remain.
  const std::string src = fixtures::FixturePath("mp4_h264_aac");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    TFFEncoder enc;
    // The first task of a new encoder gets index 0, which the calls below use directly.
    ASSERT_EQ(enc.AddTask(src), 0) << enc.LastErrMsg();
    TOutputOptions o;
    // The codecs are set before the row's setter, so that a row can replace or clear them.
    o.VideoCodec = "mpeg4";
    o.AudioCodec = "aac";
    row.set(o);
    ASSERT_TRUE(enc.SetOutputFile(0, Out("row" + std::to_string(n++) + ".mkv"), &o)) << enc.LastErrMsg();
    TFFmpeg& task = enc.Task(0);
    TAfterOutput after{task, task.output_files[0], nullptr, nullptr};
    for (const auto& ost : task.output_streams_for_file[0]) {
      // A slot may be empty or have no encoder context; both are passed over, leaving the pointer
      // for that kind null unless another slot fills it.
      if (!ost || !ost->enc_ctx) continue;
      if (ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) after.video = ost->enc_ctx;
      if (ost->enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO) after.audio = ost->enc_ctx;
    }
    row.check(after);
  }
}

// Works on the list alone, with no encoder or media file. A second list is built after the field
// is set, so nothing from the first can answer for it.
TEST_F(TaskApiTest, CodecDefaultsPreferTheRecordAndKeepLinesForNewStreams) {
  TOutputOptions o;
  // Covers four shapes of line: a plain pair, a name in mixed case whose value has its own equals
  // sign, a name with an empty value, and a bare name.
  o.ExtOptions = "vcodec=mpeg4\nVFilters=scale=2:2\nacodec=\nnewvideo\n";
  TCodecDefaults list;
  BuildCodecDefaults(list, o);
  EXPECT_EQ(list.Get("def_vcodec"), "mpeg4");  // the line supplies the empty field
  // The line is split at its first equals sign only, and VFilters ends up under the name def_vf.
  EXPECT_EQ(list.Get("def_vf"), "scale=2:2");
  EXPECT_EQ(list.Get("def_acodec"), "");        // an empty value makes no entry
  o.VideoCodec = "libx264";
  TCodecDefaults list2;
  BuildCodecDefaults(list2, o);
  EXPECT_EQ(list2.Get("def_vcodec"), "libx264");  // the field wins
  std::string kept;
  // The raw line is held under its plain name, apart from the def_ entry that the field decided.
  EXPECT_TRUE(list2.Take("vcodec", kept));        // ... and the line stays for a later newvideo
  EXPECT_EQ(kept, "mpeg4");
}

TEST_F(TaskApiTest, PlayerJobBuildsATaskWithTheJobsSettings) {
  TFFEncoder enc;
  TInputOptions in;
  const std::string src = fixtures::FixturePath("avi_mpeg4_mp3");
  // The record is passed by a non-const pointer because AddTask writes to it when its FileName is
  // empty.
  int t = enc.AddTask(src, &in);
  ASSERT_EQ(t, 0) << enc.LastErrMsg();
  EXPECT_EQ(in.FileName, src);  // the empty record field received the name
  // The decoder object and the engine refer to the same format context, not to two openings of the
  // file.
  EXPECT_EQ(enc.Task(t).GetInputDecoder(0).FileHandle(), enc.Task(t).input_files[0]);

  TOutputOptions out;
  out.FrameSize = "320x240";
  out.FrameRate = "25.0";
  out.FrameAspectRatio = "1.5";
  out.ExtOptions = "qscale=4\r\n";
  out.AudioBitrate = 64000;
  out.FileExt = ".mp4";
  out.VideoCodec = "mpeg4";
  out.AudioCodec = "aac";
  ASSERT_TRUE(enc.SetOutputFile(t, Out("job.mp4"), &out)) << enc.LastErrMsg();
  TFFmpeg& task = enc.Task(t);
  EXPECT_FLOAT_EQ(task.video_qscale, 4.0f);
  EXPECT_EQ(task.nb_output_files, 1);
  // The test never sets FileName on the record, so the stored one got its name from the call's
  // argument.
  EXPECT_EQ(task.OutputOptionsAt(0)->FileName, Out("job.mp4"));
  // The extra lines are stored as given, carriage return included, although the engine has already
  // acted on them.
  EXPECT_EQ(task.OutputOptionsAt(0)->ExtOptions, "qscale=4\r\n");
  AVFormatContext* oc = task.output_files[0];
  ASSERT_NE(oc, nullptr);
  EXPECT_STREQ(oc->oformat->name, "mp4");
  ASSERT_EQ(oc->nb_streams, 2u);
}

// Covers two kinds of failure: a bad file or setting gives -1 or false with a message, while a bad
// task index throws.
TEST_F(TaskApiTest, FailuresReportAndKeepTheEncoderUsable) {
  TFFEncoder enc;
  const std::string missing = Out("missing.avi");
  EXPECT_EQ(enc.AddTask(missing), -1);
  EXPECT_NE(enc.LastErrMsg().find("missing.avi"), std::string::npos) << enc.LastErrMsg();
  // A failed open leaves no half-made task in the list, so the next AddTask gets index 0.
  EXPECT_EQ(enc.TasksCount(), 0);

  // A dollar sign marks hexadecimal, so $10 is 16. TimeStart goes to its own field and is taken
  // out of the text; the remaining line is kept in ExtOptions, with a newline added.
  int t = enc.AddTask(fixtures::FixturePath("mp4_h264_aac"), "TimeStart=$10\nvcodec=h264");
  ASSERT_EQ(t, 0) << enc.LastErrMsg();
  EXPECT_EQ(enc.Task(t).InputOptionsAt(0)->TimeStart, 16);
  EXPECT_EQ(enc.Task(t).InputOptionsAt(0)->ExtOptions, "vcodec=h264\n");

  TOutputOptions bad;
  bad.FrameSize = "huge";
  // The bad size is found before the output is created, as the check for the file below shows.
  EXPECT_FALSE(enc.SetOutputFile(t, Out("bad.mp4"), &bad));
  EXPECT_EQ(enc.LastErrMsg(), "Incorrect frame size");
  EXPECT_FALSE(fs::exists(Out("bad.mp4")));
  // The folder does not exist, so the file cannot be opened for writing. This failure comes later
  // than the bad frame size but must also leave no output slot taken, which the count below
  // confirms.
  EXPECT_FALSE(enc.SetOutputFile(t, (dir_ / "no-such-folder" / "x.mp4").string()));
  EXPECT_FALSE(enc.LastErrMsg().empty());
  EXPECT_EQ(enc.Task(t).nb_output_files, 0);

  // A 21st input is refused at the default capacity of 20.
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(enc.AddInputFile(t, fixtures::FixturePath("mp3_audio_only"))) << i;
  // AddTask opened the first input and the loop added 19 more, for i from 1 to 19, so the task
  // already holds 20.
  EXPECT_FALSE(enc.AddInputFile(t, fixtures::FixturePath("mp3_audio_only")));
  EXPECT_EQ(enc.LastErrMsg(), "max input files 20 reached");
  // The file is missing as well, yet the result is an exception and not false: the index is judged
  // before the file is opened.
  EXPECT_THROW(enc.AddInputFile(5, missing), EListError);
  EXPECT_THROW(enc.SetOutputFile(-1, Out("x.mp4")), EListError);
}

TEST_F(TaskApiTest, TaskListKeepsOrderAndOwnsItsTasks) {
  TFFEncoder enc;
  // Three different clips, so the input's name tells which task sits at an index after each move.
  const std::string files[] = {fixtures::FixturePath("mp4_h264_aac"), fixtures::FixturePath("avi_mpeg4_mp3"),
                               fixtures::FixturePath("mkv_h264_vorbis")};
  for (const auto& f : files) ASSERT_GE(enc.AddTask(f), 0) << enc.LastErrMsg();
  // Turns the format context's URL back into a file name for comparison. The task is looked up at
  // each call, so the answer follows the current order.
  auto input_of = [&](int i) { return URLToFileName(enc.Task(i).input_files[0]->url); };
  // Swaps the ends and leaves the middle alone, giving files 2, 1, 0. Removing index 0 afterwards
  // moves the others down, giving 1, 0.
  enc.Exchange(0, 2);
  EXPECT_EQ(input_of(0), files[2]);
  EXPECT_EQ(input_of(2), files[0]);
  enc.RemoveTask(0);
  EXPECT_EQ(enc.TasksCount(), 2);
  EXPECT_EQ(input_of(0), files[1]);
  EXPECT_EQ(input_of(1), files[0]);
  // Index 2 was valid before the removal and is now one past the end.
  EXPECT_THROW(enc.Exchange(0, 2), EListError);
  // The switch reaches tasks that already exist, by adding phPreview to their PostHooks or taking
  // it out.
  enc.SetPreview(true);
  EXPECT_TRUE(enc.Task(0).PostHooks.Contains(phPreview));
  enc.SetPreview(false);
  EXPECT_FALSE(enc.Task(1).PostHooks.Contains(phPreview));
  enc.ClearTasks();
  EXPECT_EQ(enc.TasksCount(), 0);
}

// The names the string form of SetOutputFile takes for itself, and what each leaves on the
// engine. The task has two inputs, so that a join really joins.
TEST_F(TaskApiTest, OutputTextSpecialNamesReachTheEngine) {
  using Check = std::function<void(TFFmpeg&)>;
  // Builds a check of all three callbacks at once. The inner lambda captures by value because the
  // parameters are gone by the time it runs. The casts are needed since a callback object does not
  // convert to bool by itself in a comparison.
  const auto hooks = [](bool audio, bool in, bool out) {
    return [=](TFFmpeg& e) {
      EXPECT_EQ(static_cast<bool>(e.OnAudioHook), audio);
      EXPECT_EQ(static_cast<bool>(e.OnInputVideoHook), in);
      EXPECT_EQ(static_cast<bool>(e.OnOutputVideoHook), out);
    };
  };
  const auto joined = [](bool on) {
    return [=](TFFmpeg& e) {
      EXPECT_EQ(e.JoinMode, on);
      EXPECT_EQ(e.nb_output_files, on ? 2 : 1);  // a joined output takes a slot per input
      if (on) {
        // Both slots hold the same format context, so there is one file even though the count is
        // 2. Without a join only slot 0 is in use, hence the condition.
        EXPECT_EQ(e.output_files[1], e.output_files[0]);
      }
    };
  };
  const struct {
    // Names are matched in any case. A switch with an empty value counts as on. Numbers may be
    // decimal or hexadecimal with either prefix: $20 is 32 and 0x4C4B40 is 5000000.
    const char* text;
    Check check;
  } rows[] = {
      {"Join=", joined(true)},
      {"JOIN=1", joined(true)},
      {"join= 0", joined(true)},  // only exactly "0" is false
      {"Join=0", joined(false)},
      {"", joined(false)},
      {"AudioHook=", hooks(true, false, false)},
      {"AudioHook=0", hooks(false, false, false)},
      {"videoinputhook=yes", hooks(false, true, false)},
      {"VideoOutputHook=1", hooks(false, false, true)},
      {"VideoHookBitsPixel=32", [](TFFmpeg& e) { EXPECT_EQ(e.VideoHookBitsPixel, 32); }},
      {"VideoHookBitsPixel=$20", [](TFFmpeg& e) { EXPECT_EQ(e.VideoHookBitsPixel, 32); }},
      {"TimeStart=1500000", [](TFFmpeg& e) { EXPECT_EQ(e.start_time, 1500000); }},
      {"timelength=0x4C4B40", [](TFFmpeg& e) { EXPECT_EQ(e.recording_time, 5000000); EXPECT_EQ(e.TotalOutputDuration, 5000000); }},
      {"qscale=4", [](TFFmpeg& e) { EXPECT_FLOAT_EQ(e.video_qscale, 4.0f); }},  // other lines go on to the engine
  };
  const std::string src = fixtures::FixturePath("mp4_h264_aac");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    TFFEncoder enc;
    ASSERT_EQ(enc.AddTask(src), 0) << enc.LastErrMsg();
    ASSERT_TRUE(enc.AddInputFile(0, src)) << enc.LastErrMsg();
    // The codec lines follow the row's text, so the row with empty text begins with a blank line,
    // which must be accepted.
    ASSERT_TRUE(enc.SetOutputFile(0, Out("text" + std::to_string(n++) + ".mkv"),
                                  std::string(row.text) + "\nvcodec=mpeg4\nacodec=aac"))
        << enc.LastErrMsg();
    row.check(enc.Task(0));
  }
}

// Without a record the output takes whatever the engine holds, and is never joined.
TEST_F(TaskApiTest, OutputWithoutRecordUsesTheEngineStateAndDoesNotJoin) {
  TFFEncoder enc;
  const std::string src = fixtures::FixturePath("mp4_h264_aac");
  ASSERT_EQ(enc.AddTask(src), 0) << enc.LastErrMsg();
  ASSERT_TRUE(enc.AddInputFile(0, src)) << enc.LastErrMsg();
  TFFmpeg& task = enc.Task(0);
  // These go straight to the engine and must precede SetOutputFile, which reads them when it makes
  // the output.
  task.ParseOption("vcodec", "mpeg4");
  task.ParseOption("s", "160x120");
  // The cast names the record form of the call, which is the one under test, with no record given.
  ASSERT_TRUE(enc.SetOutputFile(0, Out("plain.mkv"), static_cast<TOutputOptions*>(nullptr))) << enc.LastErrMsg();
  EXPECT_FALSE(task.JoinMode);
  EXPECT_EQ(task.nb_output_files, 1);
  EXPECT_EQ(task.OutputOptionsAt(0), nullptr);  // nothing stored
  AVCodecContext* video = nullptr;
  for (const auto& ost : task.output_streams_for_file[0])
    if (ost && ost->enc_ctx && ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) video = ost->enc_ctx;
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->codec_id, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(video->width, 160);
  EXPECT_EQ(video->height, 120);
}

// Subtitle fields need an input with subtitles: a small SubRip file beside the clip.
TEST_F(TaskApiTest, SubtitleFieldsReachTheSubtitleStream) {
  const std::string srt = Out("subs.srt");
  // Two cues of one second each, in SubRip's layout of number, times, text and a blank line.
  std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n";
  const std::string spre = Out("own.spre");
  std::ofstream(spre) << "scodec=srt\n";
  const struct {
    const char* name;
    std::function<void(TOutputOptions&)> set;
    // The expected count and codec of the output's subtitle streams; both are needed, as a codec
    // of NONE fits a disabled stream as well as one without an encoder yet.
    int streams;
    AVCodecID codec;
  } rows[] = {
      {"nothing set", [](auto&) {}, 1, AV_CODEC_ID_NONE},  // the encoder is chosen later
      {"SubtitleCodec", [](auto& o) { o.SubtitleCodec = "srt"; }, 1, AV_CODEC_ID_SUBRIP},
      {"SubtitlePreset file", [&](auto& o) { o.SubtitlePreset = spre; }, 1, AV_CODEC_ID_SUBRIP},
      {"DisableSubtitle", [](auto& o) { o.DisableSubtitle = true; }, 0, AV_CODEC_ID_NONE},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TFFEncoder enc;
    ASSERT_EQ(enc.AddTask(fixtures::FixturePath("mp4_h264_aac")), 0) << enc.LastErrMsg();
    // The subtitles come in as a second input of the same task, next to the clip's video and
    // audio.
    ASSERT_TRUE(enc.AddInputFile(0, srt)) << enc.LastErrMsg();
    TOutputOptions o;
    o.VideoCodec = "mpeg4";
    o.AudioCodec = "aac";
    row.set(o);
    ASSERT_TRUE(enc.SetOutputFile(0, Out("subs" + std::to_string(n++) + ".mkv"), &o)) << enc.LastErrMsg();
    // Stays NONE if no subtitle stream turns up, so the count beside it separates that case from a
    // stream whose encoder is still open.
    AVCodecID found = AV_CODEC_ID_NONE;
    int streams = 0;
    for (const auto& ost : enc.Task(0).output_streams_for_file[0])
      if (ost && ost->enc_ctx && ost->enc_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        found = ost->enc_ctx->codec_id;
        ++streams;
      }
    EXPECT_EQ(streams, row.streams);
    EXPECT_EQ(found, row.codec);
  }
}

// With the norm left to the engine, an input whose rate names no norm gets the record's default.
TEST_F(TaskApiTest, TargetNormFallsBackToTheRecordsDefault) {
  fixtures::TClipSpec spec;
  spec.path = Out("fifteen.mkv");
  spec.video_codec = "mpeg4";
  // Neither 25 nor 29.97 frames a second, so the engine cannot tell a norm from it. At 0.4 seconds
  // the clip has about 6 frames.
  spec.frame_rate = {15, 1};
  spec.duration = 0.4;
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  const struct {
    TOptionNormDefault norm_default;
    AVRational time_base;
    int height;
  } rows[] = {{ntPAL, {1, 25}, 576}, {ntNTSC, {1001, 30000}, 480}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.height);
    TFFEncoder enc;
    ASSERT_EQ(enc.AddTask(spec.path), 0) << enc.LastErrMsg();
    TOutputOptions o;
    o.VideoCodec = "mpeg4";
    o.TargetType = ttDVD;
    // Leaves the choice to the engine; with an explicit norm here NormDefault would not be
    // consulted.
    o.NormType = ntAuto;
    o.NormDefault = row.norm_default;
    ASSERT_TRUE(enc.SetOutputFile(0, Out("norm" + std::to_string(n++) + ".mkv"), &o)) << enc.LastErrMsg();
    AVCodecContext* video = nullptr;
    for (const auto& ost : enc.Task(0).output_streams_for_file[0])
      if (ost && ost->enc_ctx && ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) video = ost->enc_ctx;
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->time_base.num, row.time_base.num);
    EXPECT_EQ(video->time_base.den, row.time_base.den);
    EXPECT_EQ(video->height, row.height);
  }
}

// The progress interval in milliseconds, at least 100, becomes the task's report interval in
// microseconds when the run starts it.
TEST_F(TaskApiTest, ProgressIntervalReachesTheStartedTaskInMicroseconds) {
  // 50 is raised to 100 and so gives 100000, 100 passes unchanged, and 101 gives 101000, which
  // shows that values above the minimum are not rounded.
  const struct {
    int ms;
    int64_t report_us;
  } rows[] = {{50, 100000}, {100, 100000}, {101, 101000}, {750, 750000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ms);
    TFFEncoder enc;
    ASSERT_EQ(enc.AddTask(fixtures::FixturePath("mp3_audio_only")), 0) << enc.LastErrMsg();
    enc.SetProgressInterval(row.ms);
    // Read after SetProgressInterval but before Start, so the comparison below shows that the
    // setting alone does not change a task that already exists.
    const int64_t before = enc.Task(0).ReportInterval;
    enc.Start(0);  // on this thread; without an output the task ends at once
    EXPECT_EQ(enc.Task(0).ReportInterval, row.report_us);
    if (row.report_us != 500000) {
      EXPECT_NE(before, row.report_us);  // set by the start, not by the task's creation
    }
  }
}
