// The player's conversion job on a 1080p 30-second H.264/AAC clip: through the engine (with the
// job's threads, and with one thread), and through the `ffmpeg` command line of the same libraries
// with the same settings (with its own choice of threads, and with one). Each run is a process of
// its own, started the same way, so that its wall time, CPU time and peak memory (from wait4) are
// measured alike. Prints the figures, the ratios (below 1: the engine is faster or leaner), the
// threaded engine's output against the one-thread engine's (PSNR of every picture, size), and the
// engine's peak memory on a 120-second clip beside the 30-second one (nothing may grow with the
// duration).
//
//   qarv_bench_convert [ROUNDS]    (default 3; each round runs every side once, in turn and prints
//                                   its figures; then the best times, and the ratios as medians of
//                                   each round's own)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/job_settings.h"
#include "bench/bench_support.h"
#include "avlib/entry_points.h"
#include "avlib/loader.h"
#include "engine/ffmpeg.h"
#include "tests/fixtures/media_fixtures.h"


using namespace qarv;
using namespace qarv::bench;
namespace fs = std::filesystem;

namespace {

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

// Decodes the first video stream of `path` picture by picture.
class TPictureReader {
public:
  explicit TPictureReader(const std::string& path) {
    if (FF.avformat_open_input(&ic_, path.c_str(), nullptr, nullptr) < 0 ||
        FF.avformat_find_stream_info(ic_, nullptr) < 0)
      return;
    for (unsigned i = 0; i < ic_->nb_streams && stream_ < 0; ++i)
      if (ic_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream_ = static_cast<int>(i);
    const AVCodec* codec = stream_ < 0 ? nullptr : FF.avcodec_find_decoder(ic_->streams[stream_]->codecpar->codec_id);
    if (!codec || !(dec_ = FF.avcodec_alloc_context3(codec)) ||
        FF.avcodec_parameters_to_context(dec_, ic_->streams[stream_]->codecpar) < 0 ||
        FF.avcodec_open2(dec_, codec, nullptr) < 0)
      stream_ = -1;
    pkt_ = FF.av_packet_alloc();
    frame_ = FF.av_frame_alloc();
  }
  ~TPictureReader() {
    FF.av_frame_free(&frame_);
    FF.av_packet_free(&pkt_);
    FF.avcodec_free_context(&dec_);
    FF.avformat_close_input(&ic_);
  }
  // The next picture, or nullptr at the end.
  const AVFrame* Next() {
    if (stream_ < 0) return nullptr;
    for (;;) {
      const int ret = FF.avcodec_receive_frame(dec_, frame_);
      if (ret >= 0) return frame_;
      if (ret != AVERROR(EAGAIN)) return nullptr;
      if (flushed_) return nullptr;
      if (FF.av_read_frame(ic_, pkt_) < 0) {
        flushed_ = true;
        FF.avcodec_send_packet(dec_, nullptr);
        continue;
      }
      if (pkt_->stream_index == stream_) FF.avcodec_send_packet(dec_, pkt_);
      FF.av_packet_unref(pkt_);
    }
  }

private:
  AVFormatContext* ic_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  bool flushed_ = false;
};

struct TComparison {
  long pictures = 0;
  bool same_count = false;
  double psnr = 0;  // over every plane of every picture; infinite when they are equal
};

// PSNR of `path`'s 8-bit 4:2:0 pictures against `reference`'s, picture by picture.
TComparison Compare(const std::string& path, const std::string& reference) {
  TPictureReader a(path), b(reference);
  TComparison c;
  double squared = 0, samples = 0;
  for (;;) {
    const AVFrame* fa = a.Next();
    const AVFrame* fb = b.Next();
    if (!fa || !fb) {
      c.same_count = !fa && !fb;
      break;
    }
    if (fa->width != fb->width || fa->height != fb->height || fa->format != AV_PIX_FMT_YUV420P ||
        fb->format != AV_PIX_FMT_YUV420P)
      return c;
    c.pictures += 1;
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane ? (fa->width + 1) / 2 : fa->width, h = plane ? (fa->height + 1) / 2 : fa->height;
      for (int y = 0; y < h; ++y) {
        const uint8_t* ra = fa->data[plane] + static_cast<ptrdiff_t>(y) * fa->linesize[plane];
        const uint8_t* rb = fb->data[plane] + static_cast<ptrdiff_t>(y) * fb->linesize[plane];
        for (int x = 0; x < w; ++x) {
          const int d = ra[x] - rb[x];
          squared += d * d;
        }
      }
      samples += static_cast<double>(w) * h;
    }
  }
  c.psnr = squared == 0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 * samples / squared);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-clip") == 0) return MakeBenchClip(argv[2], std::atof(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "--engine") == 0) return EngineRun(argv[2], argv[3], std::atoi(argv[4]));

  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = fixtures::FixtureDirectory();
  const std::string clip = BenchClip(30), long_clip = BenchClip(120);
  if (clip.empty() || long_clip.empty()) return 1;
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
  std::vector<double> versus_ffmpeg, versus_ffmpeg1, cpu_versus_ffmpeg;

  std::printf("%-6s", "round");
  for (const auto& side : sides) std::printf(" %10s s %8s cpu %7s MiB", side.name, "", "");
  std::printf("\n");
  for (int r = 0; r < rounds; ++r) {
    std::printf("%-6d", r + 1);
    // Each round in another order, so that no side always runs on a warmer machine.
    std::vector<TRun> round(sides.size());
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t i = (k + r) % sides.size();
      TSide& side = sides[i];
      const TRun run = round[i] = Spawn(side.args);
      if (!run.ok) {
        std::fprintf(stderr, "\n%s failed\n", side.name);
        return 1;
      }
      side.best.seconds = std::min(side.best.seconds, run.seconds);
      side.best.cpu = std::min(side.best.cpu, run.cpu);
      side.peak_kb = std::max(side.peak_kb, run.peak_kb);
    }
    // The machine is shared: a round's sides ran close together, so their ratio is fairer than
    // one of bests taken from different rounds.
    versus_ffmpeg.push_back(round[0].seconds / round[2].seconds);
    versus_ffmpeg1.push_back(round[0].seconds / round[3].seconds);
    cpu_versus_ffmpeg.push_back(round[0].cpu / round[2].cpu);
    for (const TRun& run : round) std::printf(" %12.2f %12.2f %11.1f", run.seconds, run.cpu, run.peak_kb / 1024.0);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("%-6s", "best");
  for (const auto& side : sides)
    std::printf(" %12.2f %12.2f %11.1f", side.best.seconds, side.best.cpu, side.peak_kb / 1024.0);
  std::printf("\n");
  if (!FFLoader().Load(EncoderLibraries)) return 1;
  for (const auto& side : sides) std::printf("%-10s %s\n", side.name, Summary(side.output).c_str());
  const TSide &ours = sides[0], &ours1 = sides[1], &theirs = sides[2], &theirs1 = sides[3];
  std::printf("time    engine/ffmpeg %.3f, engine/ffmpeg 1t %.3f (medians of the rounds); best times: "
              "engine/ffmpeg %.3f, engine 1t/ffmpeg 1t %.3f\n",
              Median(versus_ffmpeg), Median(versus_ffmpeg1), ours.best.seconds / theirs.best.seconds,
              ours1.best.seconds / theirs1.best.seconds);
  std::printf("cpu     engine/ffmpeg %.3f\n", Median(cpu_versus_ffmpeg));
  std::printf("memory  engine/ffmpeg %.3f\n", static_cast<double>(ours.peak_kb) / static_cast<double>(theirs.peak_kb));
  const TComparison c = Compare(ours.output, ours1.output);
  const double size_change =
      100.0 * (static_cast<double>(fs::file_size(ours.output)) / static_cast<double>(fs::file_size(ours1.output)) - 1);
  std::printf("output  engine against engine 1t: %ld pictures%s, PSNR %.2f dB, size %+.2f%%\n", c.pictures,
              c.same_count ? "" : " (the counts differ)", c.psnr, size_change);

  // The same job on a clip four times as long: the peak must not follow the duration.
  const std::string long_out = dir + "/bench_engine_120s.mp4";
  const TRun long_run = Spawn({SelfPath(), "--engine", long_clip, long_out, "0"});
  if (!long_run.ok) {
    std::fprintf(stderr, "engine on the 120 s clip failed\n");
    return 1;
  }
  std::printf("memory  engine peak: 30 s clip %.1f MiB, 120 s clip %.1f MiB (ratio %.3f); 120 s in %.2f s\n",
              ours.peak_kb / 1024.0, long_run.peak_kb / 1024.0,
              static_cast<double>(long_run.peak_kb) / static_cast<double>(ours.peak_kb), long_run.seconds);
  fs::remove(long_out);
  for (const auto& side : sides) fs::remove(side.output);
  return 0;
}
