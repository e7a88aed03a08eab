// What the size prediction costs beside the conversion it predicts, as people run them, on the
// 1080p 30-second H.264/AAC clip (or on the files given): whole `qarv-convert --estimate CLIP`
// processes against whole `qarv-convert --force CLIP` conversions onto a player folder (--force
// skips the prediction), and the conversion as it runs by default (predicted first, to refuse what
// cannot fit) against the forced one. Paired and interleaved (each round runs all three, in turns
// of order), with the medians of each round's ratios. Also prints the prediction against the size
// written.
//
//   qarv_bench_estimate [ROUNDS] [FILE...]    (default 5 rounds, the 1080p clip)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fixtures/media_fixtures.h"

using namespace qarv;
using namespace qarv::bench;
namespace fs = std::filesystem;

namespace {

// The rounds on one clip; false when a run failed.
bool Measure(const std::string& clip, int rounds, const fs::path& player) {
  fs::remove_all(player);
  fs::create_directories(player / "Video");
  const std::vector<std::string> estimate = {QARV_CONVERT, "--estimate", clip};
  const std::vector<std::string> forced = {QARV_CONVERT, "--device", player.string(), "--force", clip};
  const std::vector<std::string> predicted_first = {QARV_CONVERT, "--device", player.string(), clip};

  // Three processes a round, in turns of order: the prediction alone, the conversion alone
  // (--force skips the prediction), and the conversion as people run it (predicted first).
  std::vector<double> wall_ratio, cpu_ratio, added_wall, added_cpu;
  double predicted = 0, written = 0;
  const fs::path said = player / "stderr.txt";  // what the last process said, for a failure
  std::printf("%s\n%-6s %12s %8s %12s %8s %14s %8s\n", clip.c_str(), "round", "estimate s", "cpu", "convert s", "cpu",
              "predicted+ s", "cpu");
  for (int r = 0; r < rounds; ++r) {
    TRun runs[3];
    std::string printed;
    for (int k = 0; k < 3; ++k) {
      const int i = (k + r) % 3;
      std::string* out = i == 0 ? &printed : nullptr;
      runs[i] = Spawn(i == 0 ? estimate : i == 1 ? forced : predicted_first, out, /*quiet=*/true, said.string());
      for (const auto& e : fs::directory_iterator(player / "Video")) {
        written = static_cast<double>(fs::file_size(e.path()));
        fs::remove(e.path());
      }
      if (!runs[i].ok) {
        std::ifstream f(said);
        std::fprintf(stderr, "run %d of round %d failed: %s\n", i, r + 1,
                     std::string(std::istreambuf_iterator<char>(f), {}).c_str());
        return false;
      }
    }
    predicted = std::atof(printed.c_str());
    wall_ratio.push_back(runs[0].seconds / runs[1].seconds);
    cpu_ratio.push_back(runs[0].cpu / runs[1].cpu);
    added_wall.push_back(runs[2].seconds / runs[1].seconds - 1);
    added_cpu.push_back(runs[2].cpu / runs[1].cpu - 1);
    std::printf("%-6d %12.3f %8.3f %12.2f %8.2f %14.2f %8.2f\n", r + 1, runs[0].seconds, runs[0].cpu, runs[1].seconds,
                runs[1].cpu, runs[2].seconds, runs[2].cpu);
    std::fflush(stdout);
  }
  std::printf("estimate process / conversion process: wall %.3f, cpu %.3f (medians of the rounds' ratios)\n",
              Median(wall_ratio), Median(cpu_ratio));
  std::printf("conversion predicted first / conversion alone - 1: wall %+.3f, cpu %+.3f (medians)\n",
              Median(added_wall), Median(added_cpu));
  std::printf("prediction %.0f bytes, written %.0f bytes (%+.1f %%)\n", predicted, written,
              (predicted / written - 1) * 100);
  fs::remove_all(player);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-clip") == 0) return MakeBenchClip(argv[2], std::atof(argv[3]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> clips(argv + std::min(argc, 2), argv + argc);
  if (clips.empty()) {
    const std::string clip = BenchClip(30);
    if (clip.empty()) return 1;
    clips.push_back(clip);
  }
  const fs::path player = fs::path(fixtures::FixtureDirectory()) / "bench_estimate_player";
  for (const std::string& clip : clips)
    if (!Measure(clip, rounds, player)) return 1;
  return 0;
}
