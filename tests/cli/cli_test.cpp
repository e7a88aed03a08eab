// qarv-convert run as a user would: conversions onto a player folder, listing, and the failures
// that each end with their own status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "app/video_library.h"
#include "decoder/ff_decoder.h"
#include "tests/fixtures/long_clip.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/private_bus.h"
#include "tests/fixtures/temp_folder.h"

extern char** environ;

using namespace qarv;
namespace fs = std::filesystem;

namespace {

struct TRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the program all[0] with the rest as its arguments; `on_err_line` sees each line of
// standard error as it comes (it may act on the child, whose pid it gets).
TRun RunProgram(std::vector<std::string> all, const std::function<void(pid_t, const std::string&)>& on_err_line = {}) {
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  TRun run;
  if (rc != 0) return run;
  std::string line;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // Two minutes without a word is a hang: the child is killed and shows as such.
    if (::poll(fds, 2, 120000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      if (f.fd == out_pipe[0]) {
        run.out.append(buf, n);
      } else {
        run.err.append(buf, n);
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n' || buf[i] == '\r') {
            if (on_err_line && !line.empty()) on_err_line(pid, line);
            line.clear();
          } else {
            line += buf[i];
          }
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Runs qarv-convert with `args`.
TRun RunConvert(const std::vector<std::string>& args,
                const std::function<void(pid_t, const std::string&)>& on_err_line = {}) {
  std::vector<std::string> all = {QARV_CONVERT};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all, on_err_line);
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

class CliTest : public testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TFFDecoder().LoadAVLib("")); }
  void SetUp() override {
    root_ = temp_.Path();
    fs::create_directories(root_ / "player/Video");
  }
  std::string Player() const { return (root_ / "player").string(); }
  // A clip long enough to be interrupted while it converts; its path.
  std::string LongClip(int width, int height, double seconds) const {
    const std::string path = (root_ / "long.mkv").string();
    std::string error;
    EXPECT_TRUE(fixtures::MakeLongClip(path, error, width, height, seconds)) << error;
    return path;
  }
  fixtures::TTempFolder temp_{"cli"};
  fs::path root_;
};

}  // namespace

TEST_F(CliTest, ConvertsEveryVideoFixtureOntoThePlayerUnderAFreeName) {
  for (const auto& fx : fixtures::StandardFixtures()) {
    if (fx.damaged || fx.spec.video_codec.empty()) continue;
    SCOPED_TRACE(fx.name);
    const std::string src = fixtures::FixturePath(fx.name);
    TRun run = RunConvert({"--device", Player(), src});
    ASSERT_EQ(run.status, 0) << run.err;
    // The wait for the medium is said, after the last progress line.
    EXPECT_NE(run.err.find("writing to the player\xe2\x80\xa6\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(" fps", run.err.find("writing to the player")), std::string::npos) << run.err;
    const std::string out = LastLine(run.out);
    EXPECT_EQ(fs::path(out).parent_path(), root_ / "player/Video");
    EXPECT_EQ(fs::path(out).extension(), ".mp4");

    TFFDecoder probe;
    ASSERT_TRUE(probe.LoadFile(out)) << probe.LastErrMsg();
    TVideoStreamInfo v = probe.FirstVideoStreamInfo();
    EXPECT_EQ(v.CodecName.rfind("mpeg4", 0), 0u) << v.CodecName;
    EXPECT_LE(v.Width, 720);
    EXPECT_LE(v.Height, 480);
    EXPECT_LE(av_q2d(v.FrameRate), 30.01);
    EXPECT_NEAR(v.AspectRatio, 1.5, 0.01);  // 3:2 on screen
    TAudioStreamInfo a = probe.FirstAudioStreamInfo();
    if (!fx.spec.audio_codec.empty()) {
      EXPECT_EQ(a.CodecName.rfind("aac", 0), 0u) << a.CodecName;
      // 64000 bit/s are asked for; at 8 kHz mono the encoder cannot spend that many.
      if (a.SampleRate >= 32000) {
        EXPECT_NEAR(a.BitRate, 64000, 16000);
      } else {
        EXPECT_GT(a.BitRate, 8000);
        EXPECT_LE(a.BitRate, 64000);
      }
    }
    EXPECT_NEAR(probe.FileStreamInfo().Duration, fx.spec.duration * 1e6, 150000);
  }
  // The same input again: the earlier result is kept, the new one takes the next free name.
  TRun again = RunConvert({"--device", Player(), fixtures::FixturePath("mp4_h264_aac")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(fs::path(LastLine(again.out)).filename(), "h264_aac(1).mp4");
  TRun list = RunConvert({"--device", Player(), "--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("h264_aac(1).mp4\t00:00:02  360x240  mp4\n"), std::string::npos) << list.out;
}

// Damaged copies of every generated video (cut short, or with bits flipped at a fixed seed) through
// the whole job: each ends, either done with an output that reads back, or failed with its status
// and nothing left in the player's folder.
TEST_F(CliTest, DamagedVideosEndCleanlyEitherWay) {
  const struct {
    const char* name;
    double cut;        // share of the file kept, 1: all
    double flip_rate;  // share of the bytes with one bit flipped
    unsigned seed;
  } damages[] = {
      {"cut at a tenth", 0.1, 0, 0},          {"cut in the middle", 0.5, 0, 0}, {"cut near the end", 0.9, 0, 0},
      {"a flip in 10000 bytes", 1, 1e-4, 7}, {"a flip in 300 bytes", 1, 1.0 / 300, 11},
      {"cut and flipped", 0.7, 1e-3, 13},
  };
  const fs::path video = root_ / "player/Video";
  for (const auto& fx : fixtures::StandardFixtures()) {
    if (fx.damaged || fx.spec.video_codec.empty()) continue;
    std::ifstream in(fixtures::FixturePath(fx.name), std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(original.empty()) << fx.name;
    for (const auto& d : damages) {
      SCOPED_TRACE(fx.name + ", " + d.name);
      std::string bytes = original.substr(0, static_cast<size_t>(original.size() * d.cut));
      std::mt19937 random(d.seed);
      std::uniform_real_distribution<double> chance(0, 1);
      std::uniform_int_distribution<int> bit(0, 7);
      if (d.flip_rate > 0)
        for (char& c : bytes)
          if (chance(random) < d.flip_rate) c = static_cast<char>(c ^ (1 << bit(random)));
      const fs::path damaged = root_ / ("damaged" + fs::path(fx.spec.path).extension().string());
      std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;

      const TRun run = RunConvert({"--device", Player(), damaged.string()});
      ASSERT_LT(run.status, 128) << "ended by a signal\n" << run.err;
      if (run.status == 0) {
        TFFDecoder probe;
        EXPECT_TRUE(probe.LoadFile(LastLine(run.out))) << probe.LastErrMsg();
      } else {
        EXPECT_TRUE(run.status == 1 || run.status == 3) << run.status << "\n" << run.err;
        EXPECT_TRUE(fs::is_empty(video)) << "left behind after status " << run.status;
      }
      for (const auto& entry : fs::directory_iterator(video)) fs::remove_all(entry.path());
    }
  }
}

// A 24-bit BMP as written by --thumbnail: its size and its rows top first.
struct TBmp {
  int width = 0, height = 0, stride = 0;
  std::vector<uint8_t> rows;
};
TBmp ReadBmp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), {});
  TBmp bmp;
  if (d.size() < 54) return bmp;
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<uint8_t>(d[at + k]);
    return static_cast<int32_t>(v);
  };
  const int32_t offset = le32(10), height = le32(22);
  bmp.width = le32(18);
  bmp.height = height < 0 ? -height : height;
  bmp.stride = (bmp.width * 3 + 3) / 4 * 4;
  if (d.size() < static_cast<size_t>(offset) + static_cast<size_t>(bmp.stride) * bmp.height) return TBmp{};
  bmp.rows.resize(static_cast<size_t>(bmp.stride) * bmp.height);
  for (int y = 0; y < bmp.height; ++y) {
    const int stored = height < 0 ? y : bmp.height - 1 - y;  // positive heights are stored bottom-up
    std::memcpy(bmp.rows.data() + static_cast<size_t>(y) * bmp.stride,
                d.data() + offset + static_cast<size_t>(stored) * bmp.stride, bmp.stride);
  }
  return bmp;
}

// --thumbnail writes the list's picture of a file at its decoded size, upright: the first key
// frame from the middle on; the first picture of a video the reader cannot seek in (an SWF: no
// index, no duration).
TEST_F(CliTest, ThumbnailIsTheListsPictureAtItsDecodedSize) {
  auto made = [&](const char* name, const char* codec, int width, int height, double rotation) {
    fixtures::TClipSpec spec;
    spec.path = (root_ / name).string();
    spec.video_codec = codec;
    spec.width = width;
    spec.height = height;
    spec.duration = 2.0;
    spec.display_rotation = rotation;
    std::string error;
    EXPECT_TRUE(fixtures::MakeClip(spec, error)) << error;
    return spec.path;
  };
  const struct {
    std::string path;
    int width, height;
    int frame;           // the picture's frame number; -1: not readable (too narrow, or turned)
    const char* corner;  // where the generator's bottom-left marker is seen
  } cases[] = {
      {fixtures::FixturePath("avi_mpeg4_mp3"), 320, 240, 25, "bottom-left"},
      {fixtures::FixturePath("mkv_h264_vorbis"), 320, 240, 25, "bottom-left"},  // the file's duration only
      {made("flash.swf", "flv", 64, 48, 0), 64, 48, -1, "bottom-left"},
      {made("phone.mp4", "libx264", 320, 240, -90), 240, 320, -1, "top-left"},  // recorded upright
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bmp_path = (root_ / "thumb.bmp").string();
    const TRun run = RunConvert({"--thumbnail", c.path, bmp_path});
    ASSERT_EQ(run.status, 0) << run.err;
    const TBmp bmp = ReadBmp(bmp_path);
    ASSERT_FALSE(bmp.rows.empty());
    EXPECT_EQ(bmp.width, c.width);
    EXPECT_EQ(bmp.height, c.height);
    EXPECT_STREQ(fixtures::MarkerCorner(bmp.rows.data(), bmp.width, bmp.height, bmp.stride), c.corner);
    if (c.frame >= 0) {
      EXPECT_NEAR(fixtures::FrameIndexFromBGR24(bmp.rows.data(), bmp.width, bmp.height, bmp.stride), c.frame, 10);
    }
  }
}

// --list prints one line per video, name and details, in the order the folder gives its entries.
TEST_F(CliTest, ListPrintsTheRowsInFolderOrder) {
  const fs::path video = root_ / "player/Video";
  for (int i = 0; i < 8; ++i)
    fs::copy_file(fixtures::FixturePath("avi_mpeg4_mp3"), video / ("clip" + std::to_string(i) + ".avi"));
  fs::copy_file(fixtures::FixturePath("mp3_audio_only"), video / "tone.mp4");
  std::ofstream(video / "notes.txt") << "hello";
  std::ofstream(video / "broken.mkv") << "not a video at all";
  std::string expected;
  for (const TFolderEntry& e : VideoFolderEntries(video.string() + "/")) {
    if (e.Name == "tone.mp4") expected += "tone.mp4\t00:00:02  仅音频  mp4\n";
    else if (e.Name.rfind("clip", 0) == 0) expected += e.Name + "\t00:00:02  320x240  avi\n";
  }
  const TRun list = RunConvert({"--device", Player(), "--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, expected);
}

// What already stands in the player's folder under the output's name is never written through or
// removed: an empty folder and a dangling link both take their names.
TEST_F(CliTest, EntriesAlreadyThereUnderTheOutputsNameAreKept) {
  const fs::path video = root_ / "player/Video";
  fs::create_directory(video / "h264_aac.mp4");
  fs::create_symlink(root_ / "elsewhere.mp4", video / "h264_aac(1).mp4");
  TRun run = RunConvert({"--device", Player(), fixtures::FixturePath("mp4_h264_aac")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs::path(LastLine(run.out)).filename(), "h264_aac(1)(2).mp4");
  EXPECT_TRUE(fs::is_directory(video / "h264_aac.mp4"));
  EXPECT_TRUE(fs::is_symlink(video / "h264_aac(1).mp4"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.mp4"));
}

// Under a locale that writes decimal commas the job's frame rate and aspect texts still mean what
// they say.
TEST_F(CliTest, ConvertsUnderACommaDecimalLocale) {
  const fs::path locales = root_ / "locales";
  fs::create_directories(locales);
  const std::string make = "localedef -c -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no de_DE locale could be made";
  // The C library keeps a block for a LOCPATH it has read for the life of the process: not ours
  // to free, so a leak-checking build is told so.
  const fs::path suppressions = root_ / "lsan.supp";
  std::ofstream(suppressions) << "leak:__argz_add_sep\n";
  const std::string lsan = "suppressions=" + suppressions.string();
  ::setenv("LSAN_OPTIONS", lsan.c_str(), 1);
  ::setenv("LOCPATH", locales.c_str(), 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  TRun run = RunConvert({"--device", Player(), fixtures::FixturePath("mpg_mpeg2_mp2")});
  ::unsetenv("LC_ALL");
  ::unsetenv("LOCPATH");
  ::unsetenv("LSAN_OPTIONS");
  ASSERT_EQ(run.status, 0) << run.err;
  TFFDecoder probe;
  ASSERT_TRUE(probe.LoadFile(LastLine(run.out))) << probe.LastErrMsg();
  TVideoStreamInfo v = probe.FirstVideoStreamInfo();
  EXPECT_NEAR(v.AspectRatio, 1.5, 0.01);
  EXPECT_LE(av_q2d(v.FrameRate), 30.01);
}

TEST_F(CliTest, FailuresEndWithOneLineAndTheirOwnStatus) {
  std::ofstream(root_ / "notes.txt") << "not a video";
  fs::create_directories(root_ / "folder.avi");
  fs::create_directories(root_ / "noplayer");  // no Video folder
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--device", Player(), (root_ / "notes.txt").string()}, 3},
      {{"--device", Player(), (root_ / "missing.avi").string()}, 3},
      {{"--device", Player(), (root_ / "folder.avi").string()}, 3},
      {{"--device", Player(), fixtures::FixturePath("mp3_audio_only")}, 3},
      {{"--device", (root_ / "noplayer").string(), fixtures::FixturePath("mp4_h264_aac")}, 5},
      {{"--device", (root_ / "absent").string(), fixtures::FixturePath("mp4_h264_aac")}, 6},
      {{"--bogus"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TRun run = RunConvert(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.err.empty());
  }
  EXPECT_TRUE(fs::is_empty(root_ / "player/Video"));  // nothing written, nothing left behind
}

// --probe lists the tracks and says which the player gets; --audio names one by language or by
// number, and a track that is not there is a usage error that lists the file's tracks.
namespace {

// A command line that is a usage error, and what it says on standard error.
struct TUsageError {
  std::vector<std::string> args;
  const char* said;
  bool lists;  // the file's tracks (`list`) with it
};

void ExpectUsageErrors(const auto& cases, const std::string& list) {
  for (const TUsageError& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
    TRun run = RunConvert(c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(list) != std::string::npos, c.lists) << run.err;
  }
}

}  // namespace

TEST_F(CliTest, AudioTrackByLocaleOrAskedFor) {
  if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg program is not installed: it makes the source";
  const std::string file = (root_ / "tracks.mkv").string();
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=160x120:r=10:d=1 "
      "-f lavfi -i sine=r=48000:d=1 -f lavfi -i sine=r=48000:d=1 -map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac "
      "-ac:a:0 2 -ac:a:1 6 -metadata:s:a:0 language=fre -metadata:s:a:1 language=eng -disposition:a:0 default "
      "-disposition:a:1 0 '" + file + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string saved = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  const std::string list = "1: fre, aac, stereo, 48000 Hz, default; 2: eng, aac, 5.1, 48000 Hz";

  TRun probe = RunConvert({"--probe", file});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("Audio track 1: fre, aac, stereo, 48000 Hz, default\nAudio track 2: eng, aac, 5.1, 48000 Hz\n"
                           "Player sound: track 2 (eng, 5.1) \xc2\xb7 stereo downmix (the locale's language)\n"),
            std::string::npos)
      << probe.out;
  TRun asked = RunConvert({"--audio", "1", "--probe", file});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.out.find("Player sound: track 1 (fre, stereo) (asked for)\n"), std::string::npos) << asked.out;

  const TUsageError wrong[] = {
      {{"--device", Player(), "--audio", "3", file}, "has no audio track \"3\"; its tracks are ", true},
      {{"--device", Player(), "--force", "--audio", "deu", file}, "has no audio track \"deu\"; its tracks are ", true},
      {{"--audio", "0", "--probe", file}, "has no audio track \"0\"; its tracks are ", true},
      {{"--device", Player(), "--audio", "eng", "--audio", "1", file}, "--audio given twice", false},
      {{"--device", Player(), file, "--audio"}, "--audio needs a", false},
      {{"--audio", "1", "--list"}, "--audio does not go with --list", false},
  };
  ExpectUsageErrors(wrong, list);
  EXPECT_TRUE(fs::is_empty(root_ / "player/Video"));

  // Converted: the locale's English, mixed to stereo; French as asked, by its other code.
  const struct {
    std::vector<std::string> args;
    const char* language;
  } convert[] = {{{"--device", Player(), file}, "eng"}, {{"--device", Player(), "--audio", "fr", file}, "fre"}};
  for (const auto& c : convert) {
    SCOPED_TRACE(c.language);
    TRun run = RunConvert(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    TFFDecoder out;
    ASSERT_TRUE(out.LoadFile(LastLine(run.out))) << out.LastErrMsg();
    EXPECT_EQ(out.AudioStreamCount(), 1);
    const TAudioStreamInfo a = out.FirstAudioStreamInfo();
    EXPECT_EQ(a.Language, c.language);
    EXPECT_EQ(a.Channels, 2);
  }
  saved.empty() ? ::unsetenv("LC_ALL") : ::setenv("LC_ALL", saved.c_str(), 1);
}

// Subtitles: those in the user's language burned in under foreign sound, inside the picture,
// from a file whose name holds every character the filter graph's syntax gives a meaning to;
// none where no cue is; --subtitles chooses, and a track the file lacks is a usage error.
TEST_F(CliTest, SubtitlesBurnedInByLocaleOrAskedFor) {
  if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg program is not installed: it makes the source";
  std::ofstream(root_ / "cues.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHELLO WORLD\n\n"
                                       "2\n00:00:03,000 --> 00:00:03,500\nAGAIN\n";
  const std::string made = (root_ / "made.mkv").string();
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=gray:s=640x360:r=10:d=4 "
      "-f lavfi -i sine=r=48000:d=4 -i '" + (root_ / "cues.srt").string() + "' -i '" + (root_ / "cues.srt").string() +
      "' -map 0 -map 1 -map 2 -map 3 -c:v mpeg4 -c:a aac -c:s srt -metadata:s:a:0 language=jpn "
      "-metadata:s:s:0 language=fre -metadata:s:s:1 language=eng '" + made + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string file = (root_ / "it's: a, [b]; c\\ d=e <CRLF> 'f'.mkv").string();
  fs::rename(made, file);
  const std::string saved = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  const std::string list = "1: fre, subrip, default; 2: eng, subrip";

  TRun probe = RunConvert({"--probe", file});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("Subtitle track 1: fre, subrip, default\nSubtitle track 2: eng, subrip\n"), std::string::npos)
      << probe.out;
  EXPECT_NE(probe.out.find("Player subtitles: track 2 (eng, subrip) burned in (the audio is not in the locale's "
                           "language)\n"),
            std::string::npos)
      << probe.out;
  EXPECT_NE(probe.out.find(":si=1:original_size=640x360,pad=642:428:0:34:black"), std::string::npos) << probe.out;
  TRun none = RunConvert({"--subtitles", "none", "--probe", file});
  EXPECT_NE(none.out.find("Player subtitles: none (asked for none)\n"), std::string::npos) << none.out;
  TRun french = RunConvert({"--subtitles", "fra", "--probe", file});
  EXPECT_NE(french.out.find("Player subtitles: track 1 (fre, subrip) burned in (asked for)\n"), std::string::npos)
      << french.out;

  const TUsageError wrong[] = {
      {{"--device", Player(), "--subtitles", "3", file}, "has no subtitle track \"3\"; its tracks are ", true},
      {{"--subtitles", "deu", "--probe", file}, "has no subtitle track \"deu\"; its tracks are ", true},
      {{"--device", Player(), "--subtitles", "1", "--subtitles", "2", file}, "--subtitles given twice", false},
      {{"--device", Player(), file, "--subtitles"}, "--subtitles needs a", false},
      {{"--subtitles", "1", "--list"}, "--subtitles does not go with --list", false},
  };
  ExpectUsageErrors(wrong, list);
  EXPECT_TRUE(fs::is_empty(root_ / "player/Video"));

  TRun run = RunConvert({"--device", Player(), file});
  ASSERT_EQ(run.status, 0) << run.err;
  // Read back under a name the shell takes as it is.
  const std::string out = (root_ / "burned.mp4").string();
  fs::copy_file(LastLine(run.out), out);
  // The converted picture at `seconds` as grey levels: 642x428, the picture in rows 34 to 393 and
  // columns 0 to 639.
  auto grey = [&](double seconds) {
    const std::string raw = (root_ / "frame.gray").string();
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -ss " + std::to_string(seconds) +
                            " -i '" + out + "' -frames:v 1 -f rawvideo -pix_fmt gray '" + raw + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(raw, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  // Pixels far from the picture's grey in the lower quarter of the picture, and pixels not black
  // in the bar below it.
  auto marks = [](const std::vector<uint8_t>& p, int& in_bar) {
    int text = 0;
    in_bar = 0;
    for (int y = 304; y < 428; ++y)
      for (int x = 0; x < 640; ++x) {
        const int v = p[static_cast<size_t>(y) * 642 + x];
        if (y < 394) text += std::abs(v - 128) > 60;
        else in_bar += v > 40;
      }
    return text;
  };
  int bar = 0;
  for (double at : {0.5, 2.5, 3.8}) {
    SCOPED_TRACE(at);
    const std::vector<uint8_t> p = grey(at);
    ASSERT_EQ(p.size(), 642u * 428u);
    EXPECT_LT(marks(p, bar), 20);
  }
  for (double at : {1.5, 3.2}) {
    SCOPED_TRACE(at);
    const std::vector<uint8_t> p = grey(at);
    ASSERT_EQ(p.size(), 642u * 428u);
    EXPECT_GT(marks(p, bar), 300);
    EXPECT_EQ(bar, 0);
  }
  saved.empty() ? ::unsetenv("LC_ALL") : ::setenv("LC_ALL", saved.c_str(), 1);
}

// Several files in one call: each gets its line, a file that cannot be converted does not stop
// the others, and the first failure's status is the result.
TEST_F(CliTest, SeveralFilesConvertInTurn) {
  std::ofstream(root_ / "notes.txt") << "not a video";
  TRun run = RunConvert({"--device", Player(), fixtures::FixturePath("mp4_h264_aac"), (root_ / "notes.txt").string(),
                         fixtures::FixturePath("avi_mpeg4_mp3"), fixtures::FixturePath("mp3_audio_only")});
  EXPECT_EQ(run.status, 3) << run.err;
  const std::string video = (root_ / "player/Video").string();
  EXPECT_EQ(run.out, video + "/h264_aac.mp4\n" + video + "/mpeg4_mp3.mp4\n");
  EXPECT_NE(run.err.find("notes.txt is not readable as media"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tone.mp3 has no video"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(root_ / "player/Video/h264_aac.mp4"));
  EXPECT_TRUE(fs::exists(root_ / "player/Video/mpeg4_mp3.mp4"));
  // All of them fine: 0, and a name that begins with "--" is a file after "--".
  fs::copy_file(fixtures::FixturePath("mp4_h264_aac"), root_ / "--odd.mp4");
  TRun ok = RunConvert({"--device", Player(), "--", (root_ / "--odd.mp4").string(), fixtures::FixturePath("mp4_h264_aac")});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, video + "/--odd.mp4\n" + video + "/h264_aac(1).mp4\n");
}

// The predicted size against the real one, within 15 % either way (the measured errors are
// printed): the fixture maker's evenly busy clips of different sizes, rates and codecs, and sources
// made by the ffmpeg program whose pictures change as they go.
TEST_F(CliTest, EstimateIsCloseToTheRealSize) {
  const bool have_ffmpeg = std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") == 0;
  const struct {
    const char* name;
    const char* video;
    const char* audio;
    int width, height;
    AVRational rate;
    double seconds;
    int gop;
    // Made by the ffmpeg program from these arguments instead.
    const char* ffmpeg = nullptr;
  } clips[] = {
      {"a.mp4", "libx264", "aac", 640, 360, {25, 1}, 6, 50},
      {"b.mkv", "mpeg4", "libvorbis", 1280, 720, {50, 1}, 4, 12},
      {"c.avi", "mpeg4", "", 320, 240, {30, 1}, 8, 250},
      {"d.mp4", "libx264", "aac", 1920, 1080, {30000, 1001}, 10, 250},
      // A PAL DVD's program stream: its key pictures' packets carry only a decoding time.
      {"pal.vob", "", "", 0, 0, {}, 0, 0,
       "-f lavfi -i testsrc2=s=720x576:r=25:d=6 -f lavfi -i sine=d=6 -vf noise=alls=20:allf=t -c:v mpeg2video "
       "-b:v 6M -maxrate 9M -bufsize 1835k -g 12 -c:a mp2 -f vob"},
      // HEVC 10-bit with one key picture for the whole clip, its detail growing as it zooms.
      {"zoom.mp4", "", "", 0, 0, {}, 0, 0,
       "-f lavfi -i mandelbrot=s=960x540:r=30 -f lavfi -i sine -t 8 -c:v libx265 -preset ultrafast "
       "-pix_fmt yuv420p10le -x265-params keyint=240:min-keyint=240:log-level=error -c:a aac"},
      // Streams that state no length: raw H.264 has no clock either; Flash video in SWF.
      {"raw.h264", "", "", 0, 0, {}, 0, 0,
       "-f lavfi -i testsrc2=s=640x360:r=30:d=6 -vf noise=alls=20:allf=t -c:v libx264 -preset veryfast -f h264"},
      {"flash.swf", "", "", 0, 0, {}, 0, 0,
       "-f lavfi -i testsrc2=s=640x360:r=25:d=6 -f lavfi -i sine=d=6 -vf noise=alls=20:allf=t -c:v flv1 -q:v 5 "
       "-c:a libmp3lame -ar 44100 -f swf"},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    const std::string path = (root_ / c.name).string();
    if (c.ffmpeg) {
      if (!have_ffmpeg) {
        std::printf("[ estimate ] %s: skipped, the ffmpeg program is not installed\n", c.name);
        continue;
      }
      const std::string make = std::string("ffmpeg -hide_banner -loglevel error -nostdin -y ") + c.ffmpeg + " '" + path + "'";
      ASSERT_EQ(std::system(make.c_str()), 0) << make;
    } else {
      fixtures::TClipSpec spec;
      spec.path = path;
      spec.video_codec = c.video;
      spec.audio_codec = c.audio;
      spec.width = c.width;
      spec.height = c.height;
      spec.frame_rate = c.rate;
      spec.duration = c.seconds;
      spec.gop_size = c.gop;
      std::string error;
      ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
    }
    TRun estimate = RunConvert({"--estimate", path});
    ASSERT_EQ(estimate.status, 0) << estimate.err;
    const double predicted = std::stod(estimate.out);
    TRun run = RunConvert({"--device", Player(), "--force", path});
    ASSERT_EQ(run.status, 0) << run.err;
    const double real = static_cast<double>(fs::file_size(LastLine(run.out)));
    std::printf("[ estimate ] %s: predicted %.0f, real %.0f bytes (%+.1f %%)\n", c.name, predicted, real,
                (predicted / real - 1) * 100);
    EXPECT_NEAR(predicted / real, 1.0, 0.15);
  }
  TRun none = RunConvert({"--estimate", fixtures::FixturePath("mp3_audio_only")});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.out, "");
}

// Ctrl+C, kill and a closed terminal each end the conversion the same way: nothing of it stays,
// and the status names the signal.
TEST_F(CliTest, InterruptCancelsAndRemovesThePartialFile) {
  // Long enough that the first progress line, after half a second, comes well before the end on
  // many cores too.
  const std::string clip = LongClip(1280, 720, 60);
  const struct {
    int sig, status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    bool signalled = false;
    TRun run = RunConvert({"--device", Player(), clip}, [&](pid_t pid, const std::string& line) {
      if (!signalled && line.find(" fps") != std::string::npos) {  // converting: interrupt it
        signalled = true;
        ::kill(pid, c.sig);
      }
    });
    ASSERT_TRUE(signalled) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find("cancelled"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(root_ / "player/Video")) << run.out << run.err;
  }
}

// A conversion killed outright (or cut off by a power loss) leaves only a hidden file, never a
// video that will not play: --list says it is there, and the next conversion removes it.
TEST_F(CliTest, AKilledConversionLeavesAHiddenFileThatTheNextRunRemoves) {
  const std::string clip = LongClip(1280, 720, 60);
  bool killed = false;
  TRun run = RunConvert({"--device", Player(), clip}, [&](pid_t pid, const std::string& line) {
    if (!killed && line.find(" fps") != std::string::npos) {
      killed = true;
      ::kill(pid, SIGKILL);
    }
  });
  ASSERT_TRUE(killed) << run.err;
  EXPECT_EQ(run.status, 128 + SIGKILL);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(root_ / "player/Video")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  const std::string hidden = left[0].filename().string();
  EXPECT_EQ(hidden.rfind(".qarv-", 0), 0u) << hidden;
  EXPECT_GT(fs::file_size(left[0]), 0u);

  TRun list = RunConvert({"--device", Player(), "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "");  // no video is listed
  EXPECT_NE(list.err.find(hidden + " ("), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("unfinished file of an interrupted conversion"), std::string::npos) << list.err;
  EXPECT_TRUE(fs::exists(left[0]));  // listing changes nothing

  TRun next = RunConvert({"--device", Player(), fixtures::FixturePath("mp4_h264_aac")});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("removed " + left[0].string()), std::string::npos) << next.err;
  std::vector<std::string> now;
  for (const auto& e : fs::directory_iterator(root_ / "player/Video")) now.push_back(e.path().filename().string());
  EXPECT_EQ(now, std::vector<std::string>{"h264_aac.mp4"});
}

// The player as a real mount: read-only refusal, a full player, and unplugging (a lazy unmount takes it out of the
// mount table at once) during a conversion. Needs the right to mount.
TEST_F(CliTest, ReadOnlyAndUnpluggedPlayers) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path mnt = root_ / "mnt";
  fs::create_directories(mnt);
  if (::mount("qarvplayer", mnt.c_str(), "tmpfs", MS_RDONLY, "size=64m") != 0) GTEST_SKIP() << "mount refused";
  TRun ro = RunConvert({"--device", mnt.string(), fixtures::FixturePath("mp4_h264_aac")});
  EXPECT_EQ(ro.status, 5) << ro.err;
  ASSERT_EQ(::umount(mnt.c_str()), 0);

  // A player with no room: refused before the start with what it needs; forced, the conversion
  // fails when the player runs full. Either way nothing is left behind.
  ASSERT_EQ(::mount("qarvplayer", mnt.c_str(), "tmpfs", 0, "size=32k"), 0);
  fs::create_directories(mnt / "Video");
  TRun refused = RunConvert({"--device", mnt.string(), fixtures::FixturePath("mp4_h264_aac")});
  EXPECT_EQ(refused.status, 5) << refused.err;
  EXPECT_NE(refused.err.find("needs about 1 MB, the player has 0 MB free"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(" fps"), std::string::npos) << refused.err;  // it never started
  TRun full = RunConvert({"--device", mnt.string(), "--force", fixtures::FixturePath("mp4_h264_aac")});
  EXPECT_EQ(full.status, 5) << full.err;
  EXPECT_NE(full.err.find("full"), std::string::npos) << full.err;
  EXPECT_TRUE(fs::is_empty(mnt / "Video"));
  ASSERT_EQ(::umount(mnt.c_str()), 0);

  ASSERT_EQ(::mount("qarvplayer", mnt.c_str(), "tmpfs", 0, "size=256m"), 0);
  fs::create_directories(mnt / "Video");
  const std::string clip = LongClip(1280, 720, 30);
  bool unplugged = false;
  TRun run = RunConvert({"--device", mnt.string(), clip}, [&](pid_t, const std::string& line) {
    if (!unplugged && line.find(" fps") != std::string::npos) {
      unplugged = ::umount2(mnt.c_str(), MNT_DETACH) == 0;
    }
  });
  if (!unplugged) ::umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_TRUE(unplugged);
  EXPECT_EQ(run.status, 7) << run.err;
  EXPECT_NE(run.err.find("unplugged"), std::string::npos) << run.err;
}

// --eject against the stand-in udisks2 on a private bus, for a player that is a file system of its
// own (a tmpfs mounted on a folder of the test's): on its own, busy, after a conversion, after a
// failed one, and for a --device folder that is no drive.
TEST_F(CliTest, EjectsThePlayerThroughUdisks) {
  if (std::string why = fixtures::TPrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path mnt = root_ / "mnt";
  fs::create_directories(mnt);
  if (::mount("qarvplayer", mnt.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "mount refused";
  struct TUnmountAtEnd {
    fs::path point;
    ~TUnmountAtEnd() { ::umount2(point.c_str(), MNT_DETACH); }
  } unmount_at_end{mnt};
  mnt = fs::canonical(mnt);  // as the mount table and udisks2 name it
  fs::create_directories(mnt / "Video");
  std::ofstream(root_ / "notes.txt") << "not a video";

  using TCalls = std::vector<std::string>;
  const TCalls kBoth = {"GetManagedObjects", "Unmount", "PowerOff"};
  const std::string clip = fixtures::FixturePath("mp4_h264_aac");
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* unmount_error;
    int status;
    TCalls calls;
    std::string said;  // the last line on standard error; "": nothing about ejecting at all
    bool converted;    // a file was converted before
  } cases[] = {
      {"eject only", {"--device", mnt.string(), "--eject"}, "", 0, kBoth,
       "qarv-convert: the player can be unplugged now", false},
      {"busy", {"--device", mnt.string(), "--eject"}, "org.freedesktop.UDisks2.Error.DeviceBusy", 8,
       {"GetManagedObjects", "Unmount"}, "qarv-convert: the player is in use; close the programs that use it", false},
      {"a folder that is no drive", {"--device", Player(), "--eject"}, "", 8, {},
       "qarv-convert: " + Player() + " is not a drive of its own; nothing to eject", false},
      {"a conversion, then the eject", {"--device", mnt.string(), "--eject", clip}, "", 0, kBoth,
       "qarv-convert: the player can be unplugged now", true},
      {"a failed conversion: no eject", {"--device", mnt.string(), "--eject", (root_ / "notes.txt").string()}, "", 3,
       {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::TPrivateBus bus;
    ASSERT_TRUE(bus.Running()) << bus.Error();
    fixtures::TMockService udisks(bus, "org.freedesktop.UDisks2", fixtures::Udisks2Template(),
                                  "{\"mount_point\": \"" + mnt.string() + "\", \"unmount_error\": \"" +
                                      c.unmount_error + "\"}");
    ASSERT_TRUE(udisks.Running()) << udisks.Error();
    fixtures::TScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());

    TRun run = RunConvert(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(udisks.CalledMethods(), c.calls) << udisks.CallLog();
    if (!c.said.empty()) EXPECT_EQ(LastLine(run.err), c.said) << run.err;
    else EXPECT_EQ(run.err.find("eject"), std::string::npos) << run.err;  // not a word about ejecting
    if (!c.converted) {
      EXPECT_EQ(run.out, "");
      continue;
    }
    // The output's path, and the unmount only after the file's last write.
    const std::string out = LastLine(run.out);
    EXPECT_EQ(out, (mnt / "Video/h264_aac.mp4").string());
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0) << out;
    const double written = st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
    const std::string log = udisks.CallLog();
    const size_t unmount = log.find(" Unmount");
    ASSERT_NE(unmount, std::string::npos) << log;
    const double unmounted = std::stod(log.substr(log.rfind('\n', unmount) + 1));  // npos + 1: the first line
    EXPECT_GE(unmounted, written - 0.001) << log;
  }
}

namespace {

// Python's reading of a --json document: each expression over the parsed document `d`, as
// json.dumps writes it back. A text that is not valid JSON (or not UTF-8) fails the test and
// gives nothing.
std::vector<std::string> JsonValues(const fs::path& dir, const std::string& json, const std::vector<std::string>& exprs) {
  const fs::path file = dir / "document.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json;
  std::vector<std::string> all = {"/usr/bin/python3", "-c",
                                  "import json, sys\n"
                                  "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                  "for e in sys.argv[2:]: print(json.dumps(eval(e)))\n",
                                  file.string()};
  all.insert(all.end(), exprs.begin(), exprs.end());
  const TRun run = RunProgram(all);
  std::vector<std::string> values;
  if (run.status != 0) {
    ADD_FAILURE() << "not read as JSON: " << run.err << "\n" << json;
    return values;
  }
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) values.push_back(line);
  return values;
}

struct TField {
  std::string expr, value;  // the value as json.dumps writes it
};

void ExpectFields(const fs::path& dir, const std::string& json, const std::vector<TField>& fields) {
  std::vector<std::string> exprs;
  for (const TField& f : fields) exprs.push_back(f.expr);
  const std::vector<std::string> values = JsonValues(dir, json, exprs);
  if (values.size() != fields.size()) return;  // said already
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(values[i], fields[i].value) << fields[i].expr;
}

}  // namespace

// --probe, --list and --estimate with --json: one document each, whose fields say what the plain
// forms say, as numbers where they are numbers and null where a value is not known.
TEST_F(CliTest, JsonDocumentsOfProbeListAndEstimate) {
  fixtures::TClipSpec spec;  // the generator's 320x240 at 25 fps for 2 s, stereo at 44.1 kHz
  spec.path = (root_ / "clip.mkv").string();
  spec.video_codec = "mpeg4";
  spec.audio_codec = "aac";
  spec.metadata = {{"title", "A \"quoted\" title"}};
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;

  const TRun probe = RunConvert({"--json", "--probe", spec.path});
  ASSERT_EQ(probe.status, 0) << probe.err;
  ExpectFields(root_, probe.out, {
      {"d['file']['path']", "\"" + spec.path + "\""},
      {"d['file']['size']", std::to_string(fs::file_size(spec.path))},
      {"round(d['file']['duration'])", "2"},
      {"d['file']['metadata']['title']", "\"A \\\"quoted\\\" title\""},
      {"[s['type'] for s in d['streams']]", "[\"video\", \"audio\"]"},
      {"d['streams'][0]['codec']", "\"mpeg4\""},
      {"d['streams'][0]['size']", "{\"width\": 320, \"height\": 240}"},
      {"d['streams'][0]['frame_rate']", "{\"num\": 25, \"den\": 1}"},
      {"d['streams'][0]['language']", "null"},
      {"d['streams'][1]['sample_rate']", "44100"},
      {"d['streams'][1]['channel_layout']", "\"stereo\""},
      {"[(t['number'], t['stream'], t['channels']) for t in d['audio_tracks']]", "[[1, 1, 2]]"},
      // 4:3 on the player's 3:2 frame: bars at the sides.
      {"d['player']['picture']['frame_size']", "{\"width\": 360, \"height\": 240}"},
      {"d['player']['picture']['picture_size']", "{\"width\": 320, \"height\": 240}"},
      {"d['player']['picture']['bars']", "\"left_right\""},
      {"d['player']['picture']['fps']", "25"},
      {"d['player']['picture']['filters'].startswith('pad=360:240')", "true"},
      {"d['player']['sound']['track']", "1"},
      {"d['player']['sound']['downmix']", "false"},
      {"d['refusal']", "null"},
  });
  // The plain probe's own plan lines say the same.
  const TRun plain = RunConvert({"--probe", spec.path});
  EXPECT_NE(plain.out.find("Player picture: 320x240 -> 360x240"), std::string::npos) << plain.out;

  // A file that is media but no video: described, with no plan and its refusal.
  const TRun tone = RunConvert({"--probe", "--json", fixtures::FixturePath("mp3_audio_only")});
  ASSERT_EQ(tone.status, 0) << tone.err;
  ExpectFields(root_, tone.out, {{"d['player']", "null"},
                                 {"d['audio_tracks']", "null"},
                                 {"d['refusal']['kind']", "\"no_video\""},
                                 {"[s['type'] for s in d['streams']]", "[\"audio\"]"}});

  // The estimate is the plain one, its parts adding up to it.
  const TRun estimate = RunConvert({"--estimate", "--json", spec.path});
  const TRun plain_estimate = RunConvert({"--estimate", spec.path});
  ASSERT_EQ(estimate.status, 0) << estimate.err;
  ASSERT_EQ(plain_estimate.status, 0) << plain_estimate.err;
  ExpectFields(root_, estimate.out,
               {{"d['size']", LastLine(plain_estimate.out)},
                {"d['size'] == d['video_size'] + d['audio_size'] + d['container_size']", "true"},
                {"d['path']", "\"" + spec.path + "\""}});

  // The list: a video, an audio-only one, and what an interrupted conversion left.
  const fs::path video = root_ / "player/Video";
  fs::copy_file(spec.path, video / "clip.mkv");
  fs::copy_file(fixtures::FixturePath("mp3_audio_only"), video / "tone.mp4");
  std::ofstream(video / ".qarv-left.part") << "half a file";
  const TRun list = RunConvert({"-l", "--json", "-d", Player()});
  ASSERT_EQ(list.status, 0) << list.err;
  ExpectFields(root_, list.out, {
      {"d['player']", "\"" + Player() + "/\""},
      {"sorted(v['name'] for v in d['videos'])", "[\"clip.mkv\", \"tone.mp4\"]"},
      {"[(round(v['duration']), v['size'], v['audio_only'], v['extension']) for v in d['videos'] if v['name'] == "
       "'clip.mkv']",
       "[[2, {\"width\": 320, \"height\": 240}, false, \"mkv\"]]"},
      {"[(v['size'], v['audio_only']) for v in d['videos'] if v['name'] == 'tone.mp4']", "[[null, true]]"},
      {"d['leftovers']", "[{\"path\": \"" + (video / ".qarv-left.part").string() + "\", \"size\": 11}]"},
  });

  // Errors stay on standard error with their status, and print no document.
  const struct {
    std::vector<std::string> args;
    int status;
  } errors[] = {{{"--json", "--probe", (root_ / "missing.mkv").string()}, 3},
                {{"--json", "--audio", "9", "--probe", spec.path}, 2},
                {{"--json", "--estimate", fixtures::FixturePath("mp3_audio_only")}, 3},
                {{"--json", "-l", "-d", (root_ / "absent").string()}, 6},
                {{"--json", "-d", Player(), spec.path}, 2}};
  for (const auto& e : errors) {
    SCOPED_TRACE(e.args.back());
    const TRun run = RunConvert(e.args);
    EXPECT_EQ(run.status, e.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.err.empty());
  }
}

// A file name with a quote, a backslash, control characters and a Latin-1 byte (not UTF-8) still
// gives valid JSON, the byte read as its Latin-1 letter.
TEST_F(CliTest, JsonStaysValidForAwkwardFileNames) {
  const std::string name = "we\"ird\\back\x01\tcaf\xe9.mkv";
  const fs::path video = root_ / "player/Video";
  fs::copy_file(fixtures::FixturePath("mkv_h264_vorbis"), video / name);
  const std::string escaped = "we\\\"ird\\\\back\\u0001\\tcaf\\u00e9.mkv";  // as json.dumps writes it

  const TRun list = RunConvert({"--list", "--json", "--device", Player()});
  ASSERT_EQ(list.status, 0) << list.err;
  ExpectFields(root_, list.out, {{"[v['name'] for v in d['videos']]", "[\"" + escaped + "\"]"}});

  const TRun probe = RunConvert({"--probe", "--json", (video / name).string()});
  ASSERT_EQ(probe.status, 0) << probe.err;
  ExpectFields(root_, probe.out, {{"d['file']['path'].endswith('/Video/" + escaped + "')", "true"},
                                  {"d['player']['picture']['frame_size']['height']", "240"}});
}

// The subtitle tracks and the one chosen, as the "Subtitle track" and "Player subtitles" lines
// say them.
TEST_F(CliTest, JsonNamesTheSubtitleTracksAndTheChoice) {
  if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg program is not installed: it makes the source";
  std::ofstream(root_ / "cue.srt") << "1\n00:00:00,500 --> 00:00:01,000\nHELLO\n";
  const std::string file = (root_ / "subs.mkv").string();
  const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=s=320x240:r=10:d=1 -i '" +
                           (root_ / "cue.srt").string() +
                           "' -map 0 -map 1 -c:v mpeg4 -c:s srt -disposition:s:0 forced -metadata:s:s:0 "
                           "language=eng '" + file + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const TRun probe = RunConvert({"--probe", "--json", file});
  ASSERT_EQ(probe.status, 0) << probe.err;
  ExpectFields(root_, probe.out,
               {{"[(t['number'], t['language'], t['bitmap'], t['forced']) for t in d['subtitle_tracks']]",
                 "[[1, \"eng\", false, true]]"},
                {"d['player']['subtitles']['track']", "1"},
                {"d['player']['subtitles']['burned_in']", "true"},
                {"'subtitles=' in d['player']['subtitles']['filter']", "true"}});
  const TRun none = RunConvert({"--subtitles", "none", "--probe", "--json", file});
  ASSERT_EQ(none.status, 0) << none.err;
  ExpectFields(root_, none.out, {{"d['player']['subtitles']", "null"}});
}

// The bash completion, sourced by a bash of its own: options after a file, folders for --device,
// video files (and folders) where a file to convert goes, any file for --thumbnail's picture, and
// the tracks of the file on the line for --audio.
TEST_F(CliTest, BashCompletion) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
  const fs::path dir = root_ / "files";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "notes.txt") << "not a video";
  const std::string clip = (dir / "tracks.mkv").string();
  const bool have_ffmpeg = std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") == 0;
  if (have_ffmpeg) {
    const std::string make =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=160x120:r=10:d=1 "
        "-f lavfi -i sine=d=1 -f lavfi -i sine=d=1 -map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac "
        "-metadata:s:a:0 language=fre -metadata:s:a:1 language=eng '" + clip + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  } else {
    fs::copy_file(fixtures::FixturePath("mkv_h264_vorbis"), clip);
  }
  const std::string d = dir.string() + "/";
  const struct {
    std::vector<std::string> words;  // after the command; the cursor is on the word `cursor`
    size_t cursor;
    std::vector<std::string> offered;  // in any order
    bool among = false;                // these are among what is offered, all of it options
    bool needs_ffmpeg = false;
  } cases[] = {
      {{clip, "--fo"}, 1, {"--force"}},
      {{clip, "-"}, 1, {"--device", "-d", "--json", "--probe", "--eject", "-h"}, true},
      {{"--device", d}, 1, {d + "sub"}},
      {{"--device", "=", d}, 2, {d + "sub"}},
      {{d}, 0, {d + "sub", clip}},                                   // not notes.txt
      {{"--thumbnail", clip, d}, 2, {d + "sub", clip, d + "notes.txt"}},  // the picture to write: any name
      {{"--audio", "", "-d", d, clip}, 1, {"1", "2", "eng", "fre"}, false, true},
      {{"--", "-"}, 1, {}},  // after "--" only files, and none begins with "-"
  };
  for (const auto& c : cases) {
    if (c.needs_ffmpeg && !have_ffmpeg) continue;
    std::string line;
    for (const auto& w : c.words) line += " " + w;
    SCOPED_TRACE(line);
    std::vector<std::string> all = {"/bin/bash", "--norc", "--noprofile", "-c",
                                    "source \"$1\"; COMP_CWORD=$2; shift 2; COMP_WORDS=(\"$@\"); _qarv_convert; "
                                    "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                    "bash", QARV_COMPLETION, std::to_string(c.cursor + 1), QARV_CONVERT};
    all.insert(all.end(), c.words.begin(), c.words.end());
    const TRun run = RunProgram(all);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> offered;
    std::istringstream in(run.out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) offered.push_back(l);
    std::sort(offered.begin(), offered.end());
    std::vector<std::string> expected = c.offered;
    std::sort(expected.begin(), expected.end());
    if (!c.among) {
      EXPECT_EQ(offered, expected);
      continue;
    }
    for (const auto& o : expected) EXPECT_NE(std::find(offered.begin(), offered.end(), o), offered.end()) << o;
    for (const auto& o : offered) EXPECT_EQ(o[0], '-') << o;
  }
}
