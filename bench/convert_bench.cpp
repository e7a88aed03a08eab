// The player's conversion job on a 1080p 30-second H.264/AAC clip: through the engine, and
// through the `ffmpeg` command line of the same libraries with the same settings, both with one
// codec thread. Each run is a process of its own, started the same way, so that its wall time
// and peak memory (from wait4) are measured alike. Prints both figures and the ratio
// engine/ffmpeg (below 1: the engine is faster or leaner).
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

// Child: the job through the engine, on this thread, with one codec thread.
int EngineRun(const std::string& input, const std::string& output) {
  if (!FFLoader().Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    return 1;
  }
  TCustomFFmpeg e(20);
  e.SetVerbose(-1);
  e.thread_count = 1;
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
  if (argc == 4 && std::strcmp(argv[1], "--engine") == 0) return EngineRun(argv[2], argv[3]);

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = fixtures::FixtureDirectory();
  fs::create_directories(dir);
  const std::string clip = dir + "/bench_1080p_30s.mp4";
  if (!fs::exists(clip) || fs::file_size(clip) == 0) {
    std::printf("making %s ...\n", clip.c_str());
    std::fflush(stdout);
    if (!Spawn({SelfPath(), "--make-clip", clip}).ok) return 1;
  }
  const std::string ours = dir + "/bench_engine.mp4";
  const std::string theirs = dir + "/bench_ffmpeg.mp4";
  const std::vector<std::string> reference = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1", "-i", clip, "-threads", "1", "-filter_threads", "1",
      "-s", "720x480", "-r", "30", "-aspect", "1.5", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "aac", "-b:a", "64000",
      theirs};

  std::printf("%-6s %12s %12s %12s %12s %12s %12s\n", "round", "engine s", "ffmpeg s", "engine cpu", "ffmpeg cpu",
              "engine MiB", "ffmpeg MiB");
  double best_ours = 1e100, best_ref = 1e100, cpu_ours = 1e100, cpu_ref = 1e100;
  long peak_ours = 0, peak_ref = 0;
  for (int r = 0; r < rounds; ++r) {
    // Alternating order, so that neither side always runs on a warmer machine.
    TRun a, b;
    if (r % 2 == 0) {
      a = Spawn({SelfPath(), "--engine", clip, ours});
      b = Spawn(reference);
    } else {
      b = Spawn(reference);
      a = Spawn({SelfPath(), "--engine", clip, ours});
    }
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "a run failed (engine %s, ffmpeg %s)\n", a.ok ? "ok" : "failed", b.ok ? "ok" : "failed");
      return 1;
    }
    std::printf("%-6d %12.2f %12.2f %12.2f %12.2f %12.1f %12.1f\n", r + 1, a.seconds, b.seconds, a.cpu, b.cpu,
                a.peak_kb / 1024.0, b.peak_kb / 1024.0);
    best_ours = std::min(best_ours, a.seconds);
    best_ref = std::min(best_ref, b.seconds);
    cpu_ours = std::min(cpu_ours, a.cpu);
    cpu_ref = std::min(cpu_ref, b.cpu);
    peak_ours = std::max(peak_ours, a.peak_kb);
    peak_ref = std::max(peak_ref, b.peak_kb);
  }
  if (!FFLoader().Load(EncoderLibraries)) return 1;
  std::printf("engine: %s\nffmpeg: %s\n", Summary(ours).c_str(), Summary(theirs).c_str());
  std::printf("best time    engine %.2f s, ffmpeg %.2f s, ratio %.3f\n", best_ours, best_ref, best_ours / best_ref);
  std::printf("cpu time     engine %.2f s, ffmpeg %.2f s, ratio %.3f\n", cpu_ours, cpu_ref, cpu_ours / cpu_ref);
  std::printf("peak memory  engine %.1f MiB, ffmpeg %.1f MiB, ratio %.3f\n", peak_ours / 1024.0, peak_ref / 1024.0,
              static_cast<double>(peak_ours) / static_cast<double>(peak_ref));
  fs::remove(ours);
  fs::remove(theirs);
  return 0;
}
