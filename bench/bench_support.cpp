/*
 * Times child processes and supplies the clips they work on. Spawn starts a child, drains its
 * output when asked to, and reaps it with wait4, which reports the usage of that one child.
 * BenchClip uses Spawn to run the current executable again with --make-clip; the benchmark's main
 * passes this to MakeBenchClip, whose result becomes the exit code that BenchClip sees as `ok`.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tests/fixtures/media_fixtures.h"

extern char** environ;

namespace qarv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TRun Spawn(const std::vector<std::string>& args, std::string* out, bool quiet, const std::string& error_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  TRun run;
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!out) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so this open replaces the /dev/null that
  // `quiet` put on descriptor 2.
  if (!error_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out) {
    if (::pipe(pipe_fds) != 0) return run;
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
  }
  const auto t0 = Clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to be closed first, or read would never reach the end of the
  // output. Draining comes before wait4 because a child blocked on a full pipe would never exit.
  if (out) {
    ::close(pipe_fds[1]);
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out->append(buf, n);
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Linux gives ru_maxrss in KiB.
  run.peak_kb = usage.ru_maxrss;
  run.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  // A child killed by a signal counts as failed too.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count averages the middle two: 4, 1, 3, 2 gives 2.5. No values give 0.
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

std::string BenchClip(int seconds) {
  const std::string dir = fixtures::FixtureDirectory();
  fs::create_directories(dir);
  const std::string path = dir + "/bench_1080p_" + std::to_string(seconds) + "s.mp4";
  // An empty file does not count as a clip and is made again.
  if (fs::exists(path) && fs::file_size(path) > 0) return path;
  std::printf("making %s ...\n", path.c_str());
  std::fflush(stdout);
  return Spawn({SelfPath(), "--make-clip", path, std::to_string(seconds)}).ok ? path : "";
}

int MakeBenchClip(const std::string& path, double seconds) {
  fixtures::TClipSpec hd;
  hd.path = path;
  hd.video_codec = "libx264";
  hd.audio_codec = "aac";
  hd.width = 1920;
  hd.height = 1080;
  hd.frame_rate = AVRational{30, 1};
  hd.duration = seconds;
  // At 30 pictures per second, 60 span two seconds.
  hd.gop_size = 60;
  std::string error;
  if (!fixtures::MakeClip(hd, error)) {
    std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace qarv::bench
