#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>

#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/unicode_io.h"
#include "encoder/encoder.h"
#include "tests/fixtures/media_fixtures.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

int64_t OptInt(void* obj, const char* name) {
  int64_t v = -12345;
  FF.av_opt_get_int(obj, name, 0, &v);
  return v;
}

std::string Meta(AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = FF.av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "";
}

class TaskApiTest : public testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TFFEncoder().LoadAVLib("")) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qarv-encoder-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Out(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

}  // namespace

// Each record field, set alone, and what it changes in the engine.
TEST_F(TaskApiTest, OutputRecordFieldsReachTheirEngineSettings) {
  using Setter = std::function<void(TOutputOptions&)>;
  using Check = std::function<void(TCustomFFmpeg&)>;
  const auto video = [](TCustomFFmpeg& e) { return e.Options.avcodec_opts[AVMEDIA_TYPE_VIDEO]; };
  const auto audio = [](TCustomFFmpeg& e) { return e.Options.avcodec_opts[AVMEDIA_TYPE_AUDIO]; };
  const struct {
    const char* field;
    Setter set;
    Check check;
  } rows[] = {
      {"ForceFormat", [](auto& o) { o.ForceFormat = "mpegts"; }, [](auto& e) { EXPECT_EQ(e.last_asked_format, "mpegts"); }},
      {"PacketSize", [](auto& o) { o.PacketSize = 1316; }, [](auto& e) { EXPECT_EQ(OptInt(e.Options.avformat_opts, "packetsize"), 1316); }},
      {"MuxRate", [](auto& o) { o.MuxRate = 10080000; }, [](auto& e) {  // a private option of the MPEG muxers: recorded
         auto it = std::find(e.Options.opt_names.begin(), e.Options.opt_names.end(), "muxrate");
         ASSERT_NE(it, e.Options.opt_names.end());
         EXPECT_EQ(e.Options.opt_values[it - e.Options.opt_names.begin()], std::optional<std::string>("10080000")); }},
      {"MuxDelay", [](auto& o) { o.MuxDelay = 2.5f; }, [](auto& e) { EXPECT_FLOAT_EQ(e.mux_max_delay, 2.5f); }},
      {"MuxPreload", [](auto& o) { o.MuxPreload = 0.25f; }, [](auto& e) { EXPECT_FLOAT_EQ(e.mux_preload, 0.25f); }},
      {"DisableAudio", [](auto& o) { o.DisableAudio = true; }, [](auto& e) { EXPECT_TRUE(e.audio_disable); }},
      {"AudioVolume", [](auto& o) { o.AudioVolume = 512; }, [](auto& e) { EXPECT_EQ(e.audio_volume, 512); }},
      {"AudioChannels", [](auto& o) { o.AudioChannels = 1; }, [](auto& e) { EXPECT_EQ(e.audio_channels, 1); }},
      {"AudioSampleRate", [](auto& o) { o.AudioSampleRate = 22050; }, [](auto& e) { EXPECT_EQ(e.audio_sample_rate, 22050); }},
      {"AudioBitrate", [](auto& o) { o.AudioBitrate = 64000; }, [=](auto& e) { EXPECT_EQ(OptInt(audio(e), "b"), 64000); }},
      {"AudioBitrate with a target", [](auto& o) { o.AudioBitrate = 64000; o.TargetType = ttDVD; }, [=](auto& e) { EXPECT_NE(OptInt(audio(e), "b"), 64000); }},
      {"AudioBitRateTolerance", [](auto& o) { o.AudioBitRateTolerance = 7000; }, [=](auto& e) { EXPECT_EQ(OptInt(audio(e), "bt"), 7000); }},
      {"AudioLanguage", [](auto& o) { o.AudioLanguage = "eng"; }, [](auto& e) { EXPECT_EQ(e.audio_language, "eng"); }},
      {"AudioSyncMethod", [](auto& o) { o.AudioSyncMethod = 1; }, [](auto& e) { EXPECT_EQ(e.audio_sync_method, 1); }},
      {"AudioTag", [](auto& o) { o.AudioTag = "mp4a"; }, [](auto& e) { EXPECT_EQ(e.audio_codec_tag, MKTAG('m', 'p', '4', 'a')); }},
      {"DisableVideo", [](auto& o) { o.DisableVideo = true; }, [](auto& e) { EXPECT_TRUE(e.video_disable); }},
      {"FrameRate", [](auto& o) { o.FrameRate = "30000/1001"; }, [](auto& e) { EXPECT_EQ(e.frame_rate.num, 30000); EXPECT_EQ(e.frame_rate.den, 1001); }},
      {"FrameAspectRatio", [](auto& o) { o.FrameAspectRatio = "1.5"; }, [](auto& e) { EXPECT_FLOAT_EQ(e.frame_aspect_ratio, 1.5f); }},
      {"GroupPictureSize", [](auto& o) { o.GroupPictureSize = 12; }, [=](auto& e) { EXPECT_EQ(OptInt(video(e), "g"), 12); }},
      {"VideoBitrate", [](auto& o) { o.VideoBitrate = 900000; }, [=](auto& e) { EXPECT_EQ(OptInt(video(e), "b"), 900000); }},
      {"VideoMaxRate", [](auto& o) { o.VideoMaxRate = 2000000; }, [=](auto& e) { EXPECT_EQ(OptInt(video(e), "maxrate"), 2000000); }},
      {"VideoMinRate", [](auto& o) { o.VideoMinRate = 100000; }, [=](auto& e) { EXPECT_EQ(OptInt(video(e), "minrate"), 100000); }},
      {"VideoBitRateTolerance", [](auto& o) { o.VideoBitRateTolerance = 50000; }, [=](auto& e) { EXPECT_EQ(OptInt(video(e), "bt"), 50000); }},
      {"VideoBufSize", [](auto& o) { o.VideoBufSize = 1835008; }, [=](auto& e) { EXPECT_EQ(OptInt(video(e), "bufsize"), 1835008); }},
      {"VideoSyncMethod", [](auto& o) { o.VideoSyncMethod = 2; }, [](auto& e) { EXPECT_EQ(e.video_sync_method, 2); }},
      {"VideoTag", [](auto& o) { o.VideoTag = "XVID"; }, [](auto& e) { EXPECT_EQ(e.video_codec_tag, MKTAG('X', 'V', 'I', 'D')); }},
      {"VideoLanguage", [](auto& o) { o.VideoLanguage = "deu"; }, [](auto& e) { EXPECT_EQ(e.video_language, "deu"); }},
      {"DisableSubtitle", [](auto& o) { o.DisableSubtitle = true; }, [](auto& e) { EXPECT_TRUE(e.subtitle_disable); }},
      {"SubtitleLanguage", [](auto& o) { o.SubtitleLanguage = "fra"; }, [](auto& e) { EXPECT_EQ(e.subtitle_language, "fra"); }},
      {"InputSync", [](auto& o) { o.InputSync = true; }, [](auto& e) { EXPECT_TRUE(e.input_sync); }},
      {"CopyTimestamp", [](auto& o) { o.CopyTimestamp = true; }, [](auto& e) { EXPECT_TRUE(e.copy_ts); }},
      {"TimeStart", [](auto& o) { o.TimeStart = 1500000; }, [](auto& e) { EXPECT_EQ(e.start_time, 1500000); }},
      {"TimeLength", [](auto& o) { o.TimeLength = 5000000; }, [](auto& e) { EXPECT_EQ(e.recording_time, 5000000); EXPECT_EQ(e.TotalOutputDuration, 5000000); }},
      {"Info.TimeStamp now", [](auto& o) { o.Info.TimeStamp = 0; }, [](auto& e) { EXPECT_NEAR(e.recording_timestamp, std::time(nullptr), 2); }},
      {"Info.TimeStamp", [](auto& o) { o.Info.TimeStamp = 25569.0 + 1.0; }, [](auto& e) { EXPECT_EQ(e.recording_timestamp, DateTimeToUnixUTC(25570.0)); }},
      {"Info.Year", [](auto& o) { o.Info.Year = 2024; }, [](auto& e) { EXPECT_EQ(Meta(e.metadata, "year"), "2024"); }},
      {"Info.Track", [](auto& o) { o.Info.Track = 7; }, [](auto& e) { EXPECT_EQ(Meta(e.metadata, "track"), "7"); }},
      {"Info texts", [](auto& o) { o.Info.Title = "T"; o.Info.Author = "A"; o.Info.Copyright = "C"; o.Info.Comment = "M"; o.Info.Album = "L"; o.Info.Genre = "G"; },
       [](auto& e) { for (auto [k, v] : {std::pair{"title", "T"}, {"author", "A"}, {"copyright", "C"}, {"comment", "M"}, {"album", "L"}, {"genre", "G"}}) EXPECT_EQ(Meta(e.metadata, k), v) << k; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    TOutputOptions o;
    row.set(o);
    TCustomFFmpeg e(20);
    ApplyOutputOptions(e, o);
    row.check(e);
  }
  // Defaults change nothing that is not always copied.
  TCustomFFmpeg plain(20), applied(20);
  TOutputOptions defaults;
  ApplyOutputOptions(applied, defaults);
  EXPECT_EQ(applied.audio_sample_rate, plain.audio_sample_rate);
  EXPECT_EQ(applied.frame_rate.num, plain.frame_rate.num);
  EXPECT_EQ(applied.recording_time, plain.recording_time);
  EXPECT_EQ(applied.metadata, nullptr);
  EXPECT_EQ(applied.video_sync_method, -1);  // always copied: the default -1
}

TEST_F(TaskApiTest, CodecDefaultsPreferTheRecordAndKeepLinesForNewStreams) {
  TOutputOptions o;
  o.ExtOptions = "vcodec=mpeg4\nVFilters=scale=2:2\nacodec=\nnewvideo\n";
  TCodecDefaults list;
  BuildCodecDefaults(list, o);
  EXPECT_EQ(list.Get("def_vcodec"), "mpeg4");  // the line supplies the empty field
  EXPECT_EQ(list.Get("def_vf"), "scale=2:2");
  EXPECT_EQ(list.Get("def_acodec"), "");        // an empty value makes no entry
  o.VideoCodec = "libx264";
  TCodecDefaults list2;
  BuildCodecDefaults(list2, o);
  EXPECT_EQ(list2.Get("def_vcodec"), "libx264");  // the field wins
  std::string kept;
  EXPECT_TRUE(list2.Take("vcodec", kept));        // ... and the line stays for a later newvideo
  EXPECT_EQ(kept, "mpeg4");
}

TEST_F(TaskApiTest, PlayerJobBuildsATaskWithTheJobsSettings) {
  TFFEncoder enc;
  TInputOptions in;
  const std::string src = fixtures::FixturePath("avi_mpeg4_mp3");
  int t = enc.AddTask(src, &in);
  ASSERT_EQ(t, 0) << enc.LastErrMsg();
  EXPECT_EQ(in.FileName, src);  // the empty record field received the name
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
  EXPECT_EQ(task.OutputOptionsAt(0)->FileName, Out("job.mp4"));
  EXPECT_EQ(task.OutputOptionsAt(0)->ExtOptions, "qscale=4\r\n");
  AVFormatContext* oc = task.output_files[0];
  ASSERT_NE(oc, nullptr);
  EXPECT_STREQ(oc->oformat->name, "mp4");
  ASSERT_EQ(oc->nb_streams, 2u);
}

TEST_F(TaskApiTest, FailuresReportAndKeepTheEncoderUsable) {
  TFFEncoder enc;
  const std::string missing = Out("missing.avi");
  EXPECT_EQ(enc.AddTask(missing), -1);
  EXPECT_NE(enc.LastErrMsg().find("missing.avi"), std::string::npos) << enc.LastErrMsg();
  EXPECT_EQ(enc.TasksCount(), 0);

  int t = enc.AddTask(fixtures::FixturePath("mp4_h264_aac"), "TimeStart=$10\nvcodec=h264");
  ASSERT_EQ(t, 0) << enc.LastErrMsg();
  EXPECT_EQ(enc.Task(t).InputOptionsAt(0)->TimeStart, 16);
  EXPECT_EQ(enc.Task(t).InputOptionsAt(0)->ExtOptions, "vcodec=h264\n");

  TOutputOptions bad;
  bad.FrameSize = "huge";
  EXPECT_FALSE(enc.SetOutputFile(t, Out("bad.mp4"), &bad));
  EXPECT_EQ(enc.LastErrMsg(), "Incorrect frame size");
  EXPECT_FALSE(fs::exists(Out("bad.mp4")));
  EXPECT_FALSE(enc.SetOutputFile(t, (dir_ / "no-such-folder" / "x.mp4").string()));
  EXPECT_FALSE(enc.LastErrMsg().empty());
  EXPECT_EQ(enc.Task(t).nb_output_files, 0);

  // A 21st input is refused at the default capacity of 20.
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(enc.AddInputFile(t, fixtures::FixturePath("mp3_audio_only"))) << i;
  EXPECT_FALSE(enc.AddInputFile(t, fixtures::FixturePath("mp3_audio_only")));
  EXPECT_EQ(enc.LastErrMsg(), "max input files 20 reached");
  EXPECT_THROW(enc.AddInputFile(5, missing), EListError);
  EXPECT_THROW(enc.SetOutputFile(-1, Out("x.mp4")), EListError);
}

TEST_F(TaskApiTest, TaskListKeepsOrderAndOwnsItsTasks) {
  TFFEncoder enc;
  const std::string files[] = {fixtures::FixturePath("mp4_h264_aac"), fixtures::FixturePath("avi_mpeg4_mp3"),
                               fixtures::FixturePath("mkv_h264_vorbis")};
  for (const auto& f : files) ASSERT_GE(enc.AddTask(f), 0) << enc.LastErrMsg();
  auto input_of = [&](int i) { return URLToFileName(enc.Task(i).input_files[0]->url); };
  enc.Exchange(0, 2);
  EXPECT_EQ(input_of(0), files[2]);
  EXPECT_EQ(input_of(2), files[0]);
  enc.RemoveTask(0);
  EXPECT_EQ(enc.TasksCount(), 2);
  EXPECT_EQ(input_of(0), files[1]);
  EXPECT_EQ(input_of(1), files[0]);
  EXPECT_THROW(enc.Exchange(0, 2), EListError);
  enc.SetPreview(true);
  EXPECT_TRUE(enc.Task(0).PostHooks.Contains(phPreview));
  enc.SetPreview(false);
  EXPECT_FALSE(enc.Task(1).PostHooks.Contains(phPreview));
  enc.ClearTasks();
  EXPECT_EQ(enc.TasksCount(), 0);
}
