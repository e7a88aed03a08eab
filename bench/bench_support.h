// What the benchmarks share: whole processes timed alike, the medians of paired rounds, and the
// 1080p H.264/AAC clips they run on (made once in the fixture folder).
#pragma once

#include <string>
#include <vector>

namespace qarv::bench {

struct TRun {
  bool ok = false;
  double seconds = 0;  // wall time
  double cpu = 0;      // user and system time
  long peak_kb = 0;
};

// Runs `args` (argv[0] looked up in PATH) as a process of its own and waits for it: wall time,
// CPU time and peak memory from wait4. ok: it exited with 0. `out` (when given) receives what it
// printed on standard output; `quiet` sends its standard error (and its standard output, when
// not captured) to /dev/null; `error_file` (when given) receives its standard error instead.
TRun Spawn(const std::vector<std::string>& args, std::string* out = nullptr, bool quiet = false,
           const std::string& error_file = "");

double Median(std::vector<double> v);

// The benchmark's own executable, for runs of itself as a child.
std::string SelfPath();

// The 1080p 30 fps H.264/AAC clip of `seconds` in the fixture folder, made by running
// `SelfPath() --make-clip PATH SECONDS` when it is not there yet. Empty when it cannot be made.
std::string BenchClip(int seconds);
// The child's side of BenchClip: writes the clip. 0 on success.
int MakeBenchClip(const std::string& path, double seconds);

}  // namespace qarv::bench
