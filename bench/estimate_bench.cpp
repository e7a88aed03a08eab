// What the size prediction costs beside the conversion it predicts, as people run both: whole
// `qarv-convert --estimate CLIP` processes against whole `qarv-convert --force CLIP` conversions
// onto a player folder, on the 1080p 30-second H.264/AAC clip, paired and interleaved (each round
// runs both, in turns of order), with the medians of each round's ratios. Also prints the
// prediction against the size of the file the conversion wrote.
//
//   qarv_bench_estimate [ROUNDS]    (default 5)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fixtures/media_fixtures.h"

using namespace qarv;
using namespace qarv::bench;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-clip") == 0) return MakeBenchClip(argv[2], std::atof(argv[3]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string clip = BenchClip(30);
  if (clip.empty()) return 1;
  const fs::path player = fs::path(fixtures::FixtureDirectory()) / "bench_estimate_player";
  fs::remove_all(player);
  fs::create_directories(player / "Video");
  const std::vector<std::string> estimate = {QARV_CONVERT, "--estimate", clip};
  const std::vector<std::string> convert = {QARV_CONVERT, "--device", player.string(), "--force", clip};

  std::vector<double> wall_ratio, cpu_ratio;
  double predicted = 0, written = 0;
  std::printf("%-6s %12s %12s %12s %12s\n", "round", "estimate s", "cpu s", "convert s", "cpu s");
  for (int r = 0; r < rounds; ++r) {
    TRun est, conv;
    std::string printed;
    for (int k = 0; k < 2; ++k) {
      if ((k + r) % 2 == 0) {
        printed.clear();
        est = Spawn(estimate, &printed);
      } else {
        conv = Spawn(convert);
        for (const auto& e : fs::directory_iterator(player / "Video")) {
          written = static_cast<double>(fs::file_size(e.path()));
          fs::remove(e.path());
        }
      }
    }
    if (!est.ok || !conv.ok) {
      std::fprintf(stderr, "%s failed\n", est.ok ? "the conversion" : "the estimate");
      return 1;
    }
    predicted = std::atof(printed.c_str());
    wall_ratio.push_back(est.seconds / conv.seconds);
    cpu_ratio.push_back(est.cpu / conv.cpu);
    std::printf("%-6d %12.3f %12.3f %12.2f %12.2f\n", r + 1, est.seconds, est.cpu, conv.seconds, conv.cpu);
    std::fflush(stdout);
  }
  std::printf("estimate/conversion: wall %.3f, cpu %.3f (medians of the rounds' ratios)\n", Median(wall_ratio),
              Median(cpu_ratio));
  std::printf("prediction %.0f bytes, written %.0f bytes (%+.1f %%)\n", predicted, written,
              (predicted / written - 1) * 100);
  fs::remove_all(player);
  return 0;
}
