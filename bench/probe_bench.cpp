// Listing-style work on the fixture set: open, first video information, seek to the middle,
// decode and convert to a bitmap, as the video list does for each file. Measured against the
// reference tools on the same files: `ffprobe` for the information plus
// `ffmpeg -ss MIDDLE -i FILE -frames:v 1` for the picture. Both sides run in this process's
// time, one after the other, and the result is their ratio.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "decoder/ff_decoder.h"
#include "tests/fixtures/media_fixtures.h"

extern char** environ;

using namespace qarv;
using Clock = std::chrono::steady_clock;

namespace {

bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One list entry: returns false when the file gives no picture.
bool Thumbnail(TFFDecoder& d, const std::string& path, TBitmap& bmp) {
  return d.LoadFile(path) && d.Seek(d.FirstVideoStreamInfo().DurationScaled / 2) && d.Decode(-1) &&
         d.CopyToBitmap(bmp);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<std::string> files;
  for (const auto& fx : fixtures::StandardFixtures())
    if (!fx.damaged && !fx.spec.video_codec.empty()) files.push_back(fixtures::FixturePath(fx.name));
  // A full-HD clip, where decoding dominates.
  fixtures::TClipSpec hd;
  hd.path = fixtures::FixtureDirectory() + "/bench_1080p.mp4";
  hd.video_codec = "libx264";
  hd.audio_codec = "aac";
  hd.width = 1920;
  hd.height = 1080;
  hd.duration = 10;
  hd.gop_size = 50;
  std::string error;
  if (!std::filesystem::exists(hd.path) && !fixtures::MakeClip(hd, error)) {
    std::fprintf(stderr, "cannot make %s: %s\n", hd.path.c_str(), error.c_str());
    return 1;
  }
  files.push_back(hd.path);

  TFFDecoder decoder;
  if (!decoder.LoadAVLib("")) {
    std::fprintf(stderr, "%s\n", decoder.LastErrMsg().c_str());
    return 1;
  }
  std::vector<double> middles;
  for (const auto& f : files) {
    decoder.LoadFile(f);
    middles.push_back(decoder.FirstVideoStreamInfo().DurationScaled / 2 / 1e6);
  }
  const std::string out = fixtures::FixtureDirectory() + "/bench_thumb.bmp";

  std::printf("%-28s %12s %12s %8s\n", "file", "qarv ms", "ffmpeg ms", "ratio");
  double total_ours = 0, total_ref = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    TBitmap bmp;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
      if (!Thumbnail(decoder, files[i], bmp)) std::fprintf(stderr, "no thumbnail: %s\n", files[i].c_str());
    auto t1 = Clock::now();
    char ss[32];
    std::snprintf(ss, sizeof ss, "%.3f", middles[i]);
    for (int r = 0; r < rounds; ++r) {
      Run({"ffprobe", "-v", "error", "-show_format", "-show_streams", "-o", "/dev/null", files[i]});
      Run({"ffmpeg", "-v", "error", "-y", "-ss", ss, "-i", files[i], "-frames:v", "1", "-f", "image2", out});
    }
    auto t2 = Clock::now();
    double ours = std::chrono::duration<double, std::milli>(t1 - t0).count() / rounds;
    double ref = std::chrono::duration<double, std::milli>(t2 - t1).count() / rounds;
    total_ours += ours;
    total_ref += ref;
    std::printf("%-28s %12.2f %12.2f %8.3f\n", std::filesystem::path(files[i]).filename().c_str(), ours, ref,
                ours / ref);
  }
  std::printf("%-28s %12.2f %12.2f %8.3f\n", "all", total_ours, total_ref, total_ours / total_ref);
  std::filesystem::remove(out);
  return 0;
}
