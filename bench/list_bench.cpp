// The player's video list over a folder of N 1080p one-second H.264/AAC clips (made once, kept in
// the fixture folder): `qarv-convert --device DIR --list` as whole processes (wall time and peak
// memory from wait4), the lister in a process of its own (the time from the start of the scan to
// its first row, and the memory its rows hold: RSS once every row arrived minus RSS before the
// scan) at the window's thumbnail sizes and at the decoded size, and the window itself on that
// folder (its memory once the list is complete). With --reference, another qarv-convert (a build
// of an older tree) lists the same folder in the same rounds, interleaved, and the ratios of the
// rounds are printed.
//
//   qarv_bench_list [N] [ROUNDS] [--reference QARV_CONVERT]    (defaults: 200 clips, 3 rounds)
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/video_library.h"
#include "bench/bench_support.h"
#include "tests/fixtures/media_fixtures.h"
#include "ui/main_form.h"

using namespace qarv;
using namespace qarv::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// VmRSS and VmHWM of this process, in kB.
struct TMemory {
  long rss_kb = 0, peak_kb = 0;
};
TMemory OwnMemory() {
  TMemory m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kb = std::atol(line.c_str() + 6);
  }
  return m;
}

std::string ClipName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "clip%03d.mp4", i);
  return name;
}

// The child's side of the clip store: writes the clips of the first `n` that are missing, each
// under a temporary name first so that an interrupted run leaves no half-written clip.
int MakeClips(const fs::path& store, int n) {
  fs::create_directories(store);
  for (int i = 0; i < n; ++i) {
    const fs::path path = store / ClipName(i);
    if (fs::exists(path) && fs::file_size(path) > 0) continue;
    const fs::path part = store / (ClipName(i) + ".part.mp4");
    if (MakeBenchClip(part.string(), 1.0) != 0) return 1;
    fs::rename(part, path);
  }
  return 0;
}

// A player folder holding the first `n` clips of the store (hard links, copies where the file
// system has none). The clips are made in a child, so that this process stays small.
std::string PlayerWithClips(int n) {
  const fs::path base = fixtures::FixtureDirectory();
  const fs::path store = base / "bench_list_clips";
  bool missing = false;
  for (int i = 0; i < n && !missing; ++i) missing = !fs::exists(store / ClipName(i));
  if (missing) {
    std::printf("making %d clips of 1080p in %s ...\n", n, store.c_str());
    std::fflush(stdout);
    if (!Spawn({SelfPath(), "--make-clips", store.string(), std::to_string(n)}).ok) return "";
  }
  const fs::path player = base / ("bench_list_player_" + std::to_string(n));
  fs::remove_all(player);
  fs::create_directories(player / "Video");
  for (int i = 0; i < n; ++i) {
    std::error_code ec;
    fs::create_hard_link(store / ClipName(i), player / "Video" / ClipName(i), ec);
    if (ec) fs::copy_file(store / ClipName(i), player / "Video" / ClipName(i));
  }
  return player.string();
}

// The child's side of the in-process figures: lists `root` with the lister at `box` and prints
// "rows first_row_s all_rows_s rss_before_kb rss_after_kb peak_kb pixel_bytes".
int ListInProcess(const std::string& root, TThumbnailBox box) {
  TFFDecoder loader;
  if (!loader.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
    return 1;
  }
  const TMemory before = OwnMemory();
  std::mutex m;
  std::vector<std::unique_ptr<TQarvVEVideoInfoRec>> rows;
  size_t pixel_bytes = 0;
  bool done = false;
  Clock::time_point first{};
  TVideoLister lister;
  const Clock::time_point start = Clock::now();
  lister.Start(
      root, TListOptions{box, {}},
      [&](std::unique_ptr<TQarvVEVideoInfoRec> rec) {
        std::lock_guard lock(m);
        if (rows.empty()) first = Clock::now();
        pixel_bytes += static_cast<size_t>(rec->VideoImage.Stride()) * rec->VideoImage.Height();
        rows.push_back(std::move(rec));
      },
      [&] {
        std::lock_guard lock(m);
        done = true;
      });
  // The rows come through the main thread's queue, which this thread serves meanwhile.
  for (;;) {
    {
      std::lock_guard lock(m);
      if (done) break;
    }
    WaitPendingMessages(std::chrono::milliseconds(5));
  }
  const double all = std::chrono::duration<double>(Clock::now() - start).count();
  const TMemory after = OwnMemory();
  std::printf("%zu %.4f %.4f %ld %ld %ld %zu\n", rows.size(), std::chrono::duration<double>(first - start).count(),
              all, before.rss_kb, after.rss_kb, after.peak_kb, pixel_bytes);
  return 0;
}

// The child's side of the window's figure: the window on `root` as the player, off-screen, until
// its list is complete; prints "rows rss_kb peak_kb".
int WindowInProcess(int argc, char** argv, const std::string& root) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ui::TfrmQarvVideoEncodeMain form(root);
  int rows = -1;
  QObject::connect(&form, &ui::TfrmQarvVideoEncodeMain::ListingDone, &app, [&] {
    rows = form.VideoList().rowCount();
    // The rows are painted once before the figures are taken, as the window shows them.
    form.repaint();
    QTimer::singleShot(200, &app, &QApplication::quit);
  });
  QTimer::singleShot(std::chrono::minutes(10), &app, &QApplication::quit);
  form.show();
  app.exec();
  const TMemory mem = OwnMemory();
  std::printf("%d %ld %ld\n", rows, mem.rss_kb, mem.peak_kb);
  return rows >= 0 ? 0 : 1;
}

struct TListerFigures {
  bool ok = false;
  size_t rows = 0;
  double first_s = 0, all_s = 0;
  double rows_mb = 0, pixels_mb = 0, peak_mb = 0;
};

TListerFigures RunLister(const std::string& player, TThumbnailBox box) {
  std::string out;
  TListerFigures f;
  if (!Spawn({SelfPath(), "--lister", player, std::to_string(box.Width), std::to_string(box.Height)}, &out).ok)
    return f;
  long before = 0, after = 0, peak = 0;
  size_t pixels = 0;
  f.ok = std::sscanf(out.c_str(), "%zu %lf %lf %ld %ld %ld %zu", &f.rows, &f.first_s, &f.all_s, &before, &after, &peak,
                     &pixels) == 7;
  f.rows_mb = (after - before) / 1024.0;
  f.pixels_mb = pixels / 1048576.0;
  f.peak_mb = peak / 1024.0;
  return f;
}

double Mb(long kb) { return kb / 1024.0; }

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-clip") == 0) return MakeBenchClip(argv[2], std::atof(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--make-clips") == 0) return MakeClips(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "--lister") == 0)
    return ListInProcess(std::string(argv[2]) + "/", {std::atoi(argv[3]), std::atoi(argv[4])});
  if (argc == 3 && std::strcmp(argv[1], "--window") == 0) return WindowInProcess(argc, argv, argv[2]);

  int n = 200, rounds = 3;
  std::string reference;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reference") == 0 && i + 1 < argc) reference = argv[++i];
    else numbers.push_back(argv[i]);
  }
  if (!numbers.empty()) n = std::max(1, std::atoi(numbers[0].c_str()));
  if (numbers.size() > 1) rounds = std::max(1, std::atoi(numbers[1].c_str()));
  const std::string player = PlayerWithClips(n);
  if (player.empty()) return 1;
  std::printf("%d clips of 1920x1080, 1 s, H.264/AAC in %s/Video\n\n", n, player.c_str());

  // Whole processes. One untimed run first, so that every timed run finds the clips in the page
  // cache alike; with a reference, the two take turns in each round.
  const std::vector<std::string> ours = {QARV_CONVERT, "--device", player, "--list"};
  std::vector<std::string> theirs = {reference, "--device", player, "--list"};
  Spawn(ours, nullptr, true);
  std::vector<double> wall, peak, ref_wall, ref_peak, wall_ratio, peak_ratio;
  for (int r = 0; r < rounds; ++r) {
    TRun runs[2];
    for (int k = 0; k < (reference.empty() ? 1 : 2); ++k) {
      const int i = (k + r) % (reference.empty() ? 1 : 2);
      std::string out;
      runs[i] = Spawn(i == 0 ? ours : theirs, &out, true);
      if (!runs[i].ok || Lines(out) != static_cast<size_t>(n)) {
        std::fprintf(stderr, "%s --list failed or printed %zu lines for %d clips\n", i == 0 ? "qarv-convert" : "reference",
                     Lines(out), n);
        return 1;
      }
    }
    wall.push_back(runs[0].seconds);
    peak.push_back(Mb(runs[0].peak_kb));
    if (!reference.empty()) {
      ref_wall.push_back(runs[1].seconds);
      ref_peak.push_back(Mb(runs[1].peak_kb));
      wall_ratio.push_back(runs[0].seconds / runs[1].seconds);
      peak_ratio.push_back(static_cast<double>(runs[0].peak_kb) / runs[1].peak_kb);
    }
  }
  std::printf("%-44s %10s %10s\n", "whole processes (medians of the rounds)", "wall s", "peak MB");
  std::printf("%-44s %10.3f %10.1f\n", "qarv-convert --list", Median(wall), Median(peak));
  if (!reference.empty()) {
    std::printf("%-44s %10.3f %10.1f\n", "reference --list", Median(ref_wall), Median(ref_peak));
    std::printf("%-44s %10.3f %10.3f\n", "ratio (medians of the rounds' ratios)", Median(wall_ratio),
                Median(peak_ratio));
  }

  // The lister in a process of its own, at the window's thumbnail box for device pixel ratios 1
  // and 2, and at the decoded size (what a row held when it kept its picture as decoded); the
  // three take turns in each round. "rows MB" is RSS once every row arrived minus RSS before the
  // scan (the libraries' code the probes ran and what the allocator keeps count in it); "pixels
  // MB" is what the rows' pictures hold themselves.
  const int side = ui::TVideoListDelegate::kThumbnailSide;
  const struct {
    const char* what;
    TThumbnailBox box;
  } boxes[] = {{"thumbnails fitting 60x60 (ratio 1)", {side, side}},
               {"thumbnails fitting 120x120 (ratio 2)", {2 * side, 2 * side}},
               {"thumbnails at the decoded size", kFullSizeThumbnail}};
  constexpr size_t kBoxes = std::size(boxes);
  std::vector<double> first[kBoxes], first_share[kBoxes], all[kBoxes], rows_mb[kBoxes], pixels_mb[kBoxes],
      peak_mb[kBoxes];
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < kBoxes; ++k) {
      const size_t b = (k + r) % kBoxes;
      const TListerFigures f = RunLister(player, boxes[b].box);
      if (!f.ok || f.rows != static_cast<size_t>(n)) {
        std::fprintf(stderr, "the lister failed or made %zu rows for %d clips\n", f.rows, n);
        return 1;
      }
      first[b].push_back(f.first_s);
      first_share[b].push_back(f.first_s / f.all_s);
      all[b].push_back(f.all_s);
      rows_mb[b].push_back(f.rows_mb);
      pixels_mb[b].push_back(f.pixels_mb);
      peak_mb[b].push_back(f.peak_mb);
    }
  std::printf("\n%-38s %8s %9s %8s %8s %9s %8s\n", "lister (own process, medians)", "first s", "first/all", "all s",
              "rows MB", "pixels MB", "peak MB");
  for (size_t b = 0; b < kBoxes; ++b)
    std::printf("%-38s %8.3f %9.3f %8.3f %8.1f %9.1f %8.1f\n", boxes[b].what, Median(first[b]), Median(first_share[b]),
                Median(all[b]), Median(rows_mb[b]), Median(pixels_mb[b]), Median(peak_mb[b]));

  // The window, off-screen, once its list is complete.
  std::printf("\n%-44s %10s %10s\n", "window (own process, once listed)", "RSS MB", "peak MB");
  for (const char* scale : {"1", "2"}) {
    ::setenv("QT_SCALE_FACTOR", scale, 1);
    std::string out;
    const TRun run = Spawn({SelfPath(), "--window", player}, &out, true);
    int rows = 0;
    long rss = 0, hwm = 0;
    if (!run.ok || std::sscanf(out.c_str(), "%d %ld %ld", &rows, &rss, &hwm) != 3 || rows != n) {
      std::fprintf(stderr, "the window failed or listed %d rows for %d clips\n", rows, n);
      return 1;
    }
    std::printf("%-44s %10.1f %10.1f\n", (std::string("device pixel ratio ") + scale).c_str(), Mb(rss), Mb(hwm));
  }
  ::unsetenv("QT_SCALE_FACTOR");
  fs::remove_all(player);
  return 0;
}
