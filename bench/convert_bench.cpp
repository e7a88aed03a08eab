// The player's conversion job on a 1080p 30-second H.264/AAC clip: through the engine (with the
// job's threads, and with one thread), and through the `ffmpeg` command line of the same libraries
// with the same settings (with its own choice of threads, and with one). Each run is a process of
// its own, started the same way, so that its wall time, CPU time and peak memory (from wait4) are
// measured alike. Prints the figures, the ratios (below 1: the engine is faster or leaner), and
// whether the threaded engine wrote the same file as the one-thread engine.
//
//   qarv_bench_convert [ROUNDS]    (default 3; the best time and the largest peak of the rounds)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/job_settings.h"
#include "avlib/entry_points.h"
#include "avlib/loader.h"
#include "engine/ffmpeg.h"
#include "tests/fixtures/media_fixtures.h"

extern char** environ;

using namespace qarv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct TRun {
  bool ok = false;
  double seconds = 0;  // wall time
  double cpu = 0;      // user and system time
  long peak_kb = 0;
};

TRun Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  TRun run;
  const auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.peak_kb = usage.ru_maxrss;
  run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Child: makes the clip (kept in the fixture folder for later runs).
int MakeBenchClip(const std::string& path) {
  fixtures::TClipSpec hd;
  hd.path = path;
  hd.video_codec = "libx264";
  hd.audio_codec = "aac";
  hd.width = 1920;
  hd.height = 1080;
  hd.frame_rate = AVRational{30, 1};
  hd.duration = 30;
  hd.gop_size = 60;
  std::string error;
  if (!fixtures::MakeClip(hd, error)) {
    std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

// Child: the job through the engine, on this thread, with `threads` codec threads for the input.
int EngineRun(const std::string& input, const std::string& output, int threads) {
  if (!FFLoader().Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    return 1;
  }
  TCustomFFmpeg e(20);
  e.SetVerbose(-1);
  e.thread_count = threads;  // the job's setting: 0, every core for decoding and scaling
  if (!e.OpenInputFile(input)) {
    std::fprintf(stderr, "%s\n", e.LastErrMsg.c_str());
    return 1;
  }
  const AVStream* video = nullptr;
  for (unsigned i = 0; i < e.input_files[0]->nb_streams && !video; ++i)
    if (e.input_files[0]->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = e.input_files[0]->streams[i];
  if (!video) return 1;
  const AVRational rate = video->avg_frame_rate;
  e.SetVideoCodec("mpeg4");
  e.SetAudioCodec("aac");
  e.SetDefaultOptionInt("ab", 64000);
  e.SetFrameRate(CapFrameRate(rate.num, rate.den));
  e.SetAspectRatio("1.5");
  e.ParseOption("qscale", "4");
  e.SetFrameSize(CapFrameSize(video->codecpar->width, video->codecpar->height));
  if (e.OpenOutputFile(output, false) < 1) {
    std::fprintf(stderr, "%s\n", e.LastErrMsg.c_str());
    return 1;
  }
  e.StartConvert(false);
  if (e.FatalException) std::fprintf(stderr, "%s\n", e.FatalMessage.c_str());
  return e.Finished ? 0 : 1;
}

// Frames and duration of the first video stream of a result, to show that both did the same work.
std::string Summary(const std::string& path) {
  AVFormatContext* ic = nullptr;
  if (FF.avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return "unreadable";
  std::string text = "unreadable";
  if (FF.avformat_find_stream_info(ic, nullptr) >= 0) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const AVStream* st = ic->streams[i];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      char buf[160];
      std::snprintf(buf, sizeof buf, "%dx%d, %lld frames, %.2f s, %lld bytes", st->codecpar->width,
                    st->codecpar->height, static_cast<long long>(st->nb_frames),
                    ic->duration / static_cast<double>(AV_TIME_BASE), static_cast<long long>(fs::file_size(path)));
      text = buf;
      break;
    }
  }
  FF.avformat_close_input(&ic);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make-clip") == 0) return MakeBenchClip(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--engine") == 0) return EngineRun(argv[2], argv[3], std::atoi(argv[4]));

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = fixtures::FixtureDirectory();
  fs::create_directories(dir);
  const std::string clip = dir + "/bench_1080p_30s.mp4";
  if (!fs::exists(clip) || fs::file_size(clip) == 0) {
    std::printf("making %s ...\n", clip.c_str());
    std::fflush(stdout);
    if (!Spawn({SelfPath(), "--make-clip", clip}).ok) return 1;
  }
  // The job's engine as the player's job runs it (every core decodes and scales), the engine
  // with one thread, and ffmpeg as people type it and with one thread.
  struct TSide {
    const char* name;
    std::string output;
    std::vector<std::string> args;
    TRun best;
    long peak_kb = 0;
  };
  auto ffmpeg = [&](bool one_thread, const std::string& out) {
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (one_thread) a.insert(a.end(), {"-threads", "1"});
    a.insert(a.end(), {"-i", clip});
    if (one_thread) a.insert(a.end(), {"-threads", "1", "-filter_threads", "1"});
    a.insert(a.end(), {"-s", "720x480", "-r", "30", "-aspect", "1.5", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "aac",
                       "-b:a", "64000", out});
    return a;
  };
  std::vector<TSide> sides = {
      {"engine", dir + "/bench_engine.mp4", {}, {}},
      {"engine 1t", dir + "/bench_engine1.mp4", {}, {}},
      {"ffmpeg", dir + "/bench_ffmpeg.mp4", {}, {}},
      {"ffmpeg 1t", dir + "/bench_ffmpeg1.mp4", {}, {}},
  };
  sides[0].args = {SelfPath(), "--engine", clip, sides[0].output, "0"};
  sides[1].args = {SelfPath(), "--engine", clip, sides[1].output, "1"};
  sides[2].args = ffmpeg(false, sides[2].output);
  sides[3].args = ffmpeg(true, sides[3].output);
  for (auto& side : sides) side.best.seconds = side.best.cpu = 1e100;

  std::printf("%-6s", "round");
  for (const auto& side : sides) std::printf(" %10s s %8s cpu %7s MiB", side.name, "", "");
  std::printf("\n");
  for (int r = 0; r < rounds; ++r) {
    std::printf("%-6d", r + 1);
    // Each round in another order, so that no side always runs on a warmer machine.
    for (size_t k = 0; k < sides.size(); ++k) {
      TSide& side = sides[(k + r) % sides.size()];
      const TRun run = Spawn(side.args);
      if (!run.ok) {
        std::fprintf(stderr, "\n%s failed\n", side.name);
        return 1;
      }
      side.best.seconds = std::min(side.best.seconds, run.seconds);
      side.best.cpu = std::min(side.best.cpu, run.cpu);
      side.peak_kb = std::max(side.peak_kb, run.peak_kb);
    }
    for (const auto& side : sides)
      std::printf(" %12.2f %12.2f %11.1f", side.best.seconds, side.best.cpu, side.peak_kb / 1024.0);
    std::printf("\n");
  }
  if (!FFLoader().Load(EncoderLibraries)) return 1;
  for (const auto& side : sides) std::printf("%-10s %s\n", side.name, Summary(side.output).c_str());
  const TSide &ours = sides[0], &ours1 = sides[1], &theirs = sides[2], &theirs1 = sides[3];
  std::printf("time    engine/ffmpeg %.3f, engine/ffmpeg 1t %.3f, engine 1t/ffmpeg 1t %.3f\n",
              ours.best.seconds / theirs.best.seconds, ours.best.seconds / theirs1.best.seconds,
              ours1.best.seconds / theirs1.best.seconds);
  std::printf("cpu     engine/ffmpeg %.3f\n", ours.best.cpu / theirs.best.cpu);
  std::printf("memory  engine/ffmpeg %.3f\n", static_cast<double>(ours.peak_kb) / static_cast<double>(theirs.peak_kb));
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string a = bytes(ours.output), b = bytes(ours1.output);
  std::printf("output  engine %zu bytes, engine 1t %zu bytes (%s)\n", a.size(), b.size(),
              a == b ? "identical files" : "files differ");
  for (const auto& side : sides) fs::remove(side.output);
  return 0;
}
