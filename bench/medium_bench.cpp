// Writing paced to the medium, measured: whole `qarv-convert --device PLAYER CLIP` processes with
// pacing (the default) against the same without it (QARV_NO_WRITE_PACING=1, the reference), on a
// 75-second 720p30 H.264/AAC clip with grain (kept in the fixture folder), whose conversion is
// about 30 MB: the grain survives the downscale to 720x480, where the flat pattern would not.
//
// On a slow stick: failing_fs with --write-rate=2000000 (2 MB/s, a cheap USB stick, behind the
// kernel's page cache) over a player folder. Per run it prints the time from the last progress
// line on standard error to the output path on standard output (what the user waits once the
// bar is full), from "writing to the player…" to the output, the whole wall time, the bytes
// written, the longest time between two progress lines (how the bar moves), and how many of the
// bytes had not reached the medium (the backing folder) at the last progress line and at
// "writing…". On FUSE with the writeback cache a close writes out what the file has in memory
// (a stick's close would not), so the reference's wait falls before "writing…" there: the time
// from the last progress line counts it either way. Where FUSE cannot be used it says why and
// skips this part.
//
// On the local disk (a temporary folder, so TMPDIR=/dev/shm makes it tmpfs): ROUNDS rounds of the
// two sides, paired, the order turning each round, and the medians of the rounds' wall and CPU
// ratios (paced / reference).
//
//   qarv_bench_medium [ROUNDS] [SLOW_ROUNDS]    (default 5 and 2)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fixtures/failing_fs.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

extern char** environ;

using namespace qarv;
using namespace qarv::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSlowRate = 2000000;  // bytes a second
constexpr int kClipSeconds = 75;
constexpr int kClipGrain = 25;
const char kClipName[] = "medium_720p30_grain25_75s.mp4";

fixtures::TClipSpec ClipSpec(const std::string& path) {
  fixtures::TClipSpec s;
  s.path = path;
  s.video_codec = "libx264";
  s.audio_codec = "aac";
  s.width = 1280;
  s.height = 720;
  s.frame_rate = AVRational{30, 1};
  s.duration = kClipSeconds;
  s.gop_size = 60;
  s.sample_rate = 48000;
  // Grain makes every picture new to the MPEG-4 encoder, as camera footage is: the conversion
  // comes to tens of megabytes, where the flat pattern would give a few.
  s.grain = kClipGrain;
  return s;
}

// The clip in the fixture folder, made by a child when it is not there yet, under another name
// until whole, so that an interrupted run leaves nothing to reuse.
std::string MediumClip() {
  const fs::path dir = fixtures::FixtureDirectory();
  fs::create_directories(dir);
  const fs::path path = dir / kClipName;
  if (fs::exists(path) && fs::file_size(path) > 0) return path.string();
  const fs::path part = dir / ("partial-" + std::to_string(::getpid()) + "-" + kClipName);
  std::printf("making %s ...\n", path.c_str());
  std::fflush(stdout);
  if (!Spawn({SelfPath(), "--make-clip", part.string()}).ok) {
    fs::remove(part);
    return "";
  }
  fs::rename(part, path);
  return path.string();
}

struct TTimedRun {
  bool ok = false;
  double wall = 0, cpu = 0;       // the whole process
  double last_progress = -1;      // seconds from the start to the last "进度" line
  double longest_gap = 0;         // the longest time between two of them
  double writing = -1;            // to "writing to the player…"
  double output = -1;             // to the output path on standard output
  int64_t on_medium_at_last = -1; // bytes in the backing folder at the last progress line
  int64_t on_medium_at_sync = -1; // and when "writing…" came
  std::string out_path, errors;
};

// Bytes of the conversion's hidden file that have reached `video` (a backing folder): its
// allocated blocks, as the medium stores only what writeback sent it. -1 when there is none.
int64_t StoredHiddenFileBytes(const fs::path& video) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(video, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".qarv-", 0) != 0) continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0) return static_cast<int64_t>(st.st_blocks) * 512;
  }
  return -1;
}

// Runs qarv-convert with or without pacing and times its lines as they come. `backing_video`,
// when given, is looked at with each progress line and when the final sync begins.
TTimedRun RunConvert(const std::string& device, const std::string& clip, bool paced,
                     const fs::path& backing_video = {}) {
  TTimedRun run;
  std::vector<std::string> args = {QARV_CONVERT, "--device", device, clip};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QARV_NO_WRITE_PACING=", 21) != 0) env_text.push_back(*e);
  if (!paced) env_text.push_back("QARV_NO_WRITE_PACING=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  const auto t0 = Clock::now();
  pid_t pid;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::string pending[2];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  for (int open = rc == 0 ? 2 : 0; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
        continue;
      }
      const double t = since();
      pending[k].append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending[k].find('\n')) != std::string::npos;) {
        const std::string line = pending[k].substr(0, nl);
        pending[k].erase(0, nl + 1);
        if (k == 0) {
          run.output = t;
          run.out_path = line;
        } else if (line.rfind("进度", 0) == 0) {
          if (run.last_progress >= 0) run.longest_gap = std::max(run.longest_gap, t - run.last_progress);
          run.last_progress = t;
          if (!backing_video.empty()) run.on_medium_at_last = StoredHiddenFileBytes(backing_video);
        } else if (line.rfind("writing to the player", 0) == 0) {
          run.writing = t;
          if (!backing_video.empty()) run.on_medium_at_sync = StoredHiddenFileBytes(backing_video);
        } else {
          run.errors += line + "\n";
        }
      }
    }
  }
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.wall = since();
  run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !run.out_path.empty();
  return run;
}

// The output's size, then removes every file the run left in `video`.
int64_t TakeOutput(const fs::path& video) {
  int64_t size = -1;
  for (const auto& e : fs::directory_iterator(video)) {
    if (e.path().extension() == ".mp4") size = static_cast<int64_t>(fs::file_size(e.path()));
    fs::remove(e.path());
  }
  return size;
}

const char* Side(bool paced) { return paced ? "paced" : "reference (no pacing)"; }

double Mb(int64_t bytes) { return bytes / 1e6; }

// The slow stick: what is left for the end. Returns 0, or 1 when a run failed.
int SlowMedium(const std::string& clip, int rounds) {
  if (std::string why = fixtures::TFailingMount::Unavailable(); !why.empty()) {
    std::printf("slow medium: skipped, FUSE cannot be used here: %s\n", why.c_str());
    return 0;
  }
  fixtures::TTempFolder backing("bench-stick"), point("bench-stick-mount");
  fs::create_directory(backing.Path() / "Video");
  fixtures::TFailingMount mount(fixtures::TFailingMount::DefaultProgram(), backing.Path(), point.Path(),
                                {"--write-rate=" + std::to_string(static_cast<long long>(kSlowRate))});
  if (!mount.Mounted()) {
    std::printf("slow medium: skipped, failing_fs did not mount: %s\n", mount.Error().c_str());
    return 0;
  }
  std::printf("slow medium: failing_fs --write-rate=%.0f (%.1f MB/s, writeback cache) at %s\n", kSlowRate,
              kSlowRate / 1e6, mount.MountPoint().c_str());
  std::printf("%-22s %16s %16s %8s %10s %8s   %s\n", "run", "last line->out s", "writing->out s", "wall s",
              "written MB", "gap s", "not on the medium at the last line, at writing… (MB)");
  std::vector<double> tail[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool paced = (k + r) % 2 == 0;
      const TTimedRun run = RunConvert(mount.MountPoint(), clip, paced, backing.Path() / "Video");
      const int64_t written = TakeOutput(backing.Path() / "Video");
      if (!run.ok || run.last_progress < 0) {
        std::fprintf(stderr, "slow medium: the %s run failed:\n%s", Side(paced), run.errors.c_str());
        return 1;
      }
      const double last_to_out = run.output - run.last_progress;
      tail[paced].push_back(last_to_out);
      const auto waiting = [&](int64_t stored) { return stored < 0 ? -1.0 : Mb(std::max<int64_t>(0, written - stored)); };
      std::printf("%-22s %16.2f %16.2f %8.2f %10.1f %8.2f   %.1f, %.1f\n", Side(paced), last_to_out,
                  run.output - run.writing, run.wall, Mb(written), run.longest_gap, waiting(run.on_medium_at_last),
                  waiting(run.on_medium_at_sync));
      std::fflush(stdout);
    }
  }
  const double worst = *std::max_element(tail[1].begin(), tail[1].end());
  std::printf("last progress line -> output path: paced median %.2f s (worst %.2f s), reference median %.2f s; "
              "goal for the paced side <= 2 s: %s\n",
              Median(tail[1]), worst, Median(tail[0]), worst <= 2.0 ? "met" : "missed");
  return 0;
}

// The local disk: what pacing costs where the medium keeps up.
int LocalDisk(const std::string& clip, int rounds) {
  fixtures::TTempFolder player("bench-medium-player");
  fs::create_directory(player.Path() / "Video");
  struct statfs sfs {};
  ::statfs(player.Path().c_str(), &sfs);
  const char* type = sfs.f_type == 0xEF53 ? "ext4" : sfs.f_type == 0x01021994 ? "tmpfs"
                     : sfs.f_type == 0x58465342 ? "xfs" : sfs.f_type == 0x9123683E ? "btrfs" : "another";
  std::printf("\nlocal folder: %s (%s file system), %d rounds, paired, the order turning\n", player.Path().c_str(),
              type, rounds);
  std::printf("%-6s %10s %8s %14s %8s %10s\n", "round", "paced s", "cpu", "reference s", "cpu", "written MB");
  std::vector<double> wall_ratio, cpu_ratio, paced_wall, ref_wall;
  for (int r = 0; r < rounds; ++r) {
    TTimedRun runs[2];  // [1]: paced
    int64_t written = 0;
    for (int k = 0; k < 2; ++k) {
      const bool paced = (k + r) % 2 == 0;
      runs[paced] = RunConvert(player.Path().string(), clip, paced);
      written = TakeOutput(player.Path() / "Video");
      if (!runs[paced].ok) {
        std::fprintf(stderr, "local disk: the %s run of round %d failed:\n%s", Side(paced), r + 1,
                     runs[paced].errors.c_str());
        return 1;
      }
    }
    wall_ratio.push_back(runs[1].wall / runs[0].wall);
    cpu_ratio.push_back(runs[1].cpu / runs[0].cpu);
    paced_wall.push_back(runs[1].wall);
    ref_wall.push_back(runs[0].wall);
    std::printf("%-6d %10.2f %8.2f %14.2f %8.2f %10.1f\n", r + 1, runs[1].wall, runs[1].cpu, runs[0].wall,
                runs[0].cpu, Mb(written));
    std::fflush(stdout);
  }
  std::printf("paced / reference: wall %.3f, cpu %.3f (medians of the rounds' ratios; wall medians %.2f s and %.2f s)\n",
              Median(wall_ratio), Median(cpu_ratio), Median(paced_wall), Median(ref_wall));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make-clip") == 0) {
    std::string error;
    if (!fixtures::MakeClip(ClipSpec(argv[2]), error)) {
      std::fprintf(stderr, "cannot make %s: %s\n", argv[2], error.c_str());
      return 1;
    }
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int slow_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string clip = MediumClip();
  if (clip.empty()) return 1;
  if (const int rc = SlowMedium(clip, slow_rounds)) return rc;
  return LocalDisk(clip, rounds);
}
