// The player's job as people run it: whole `qarv-convert --device PLAYER CLIP` processes (the
// default path: the fit check, the conversion, the sync and read-back) against whole `ffmpeg`
// processes with the job's settings (the picture plan's filters and rate, aspect
// 1.5, MPEG-4 at quantiser 4, AAC at 64000 bit/s), ffmpeg once with its own choice of threads and
// once with one thread, on five kinds of input:
//
//   1  30 s 1080p30 H.264 (libx264 veryfast) + AAC
//   2   8 s 2160p30 HEVC 10-bit (libx265 ultrafast, yuv420p10le) + AAC
//   3  15 s 720p60 VP9 (libvpx-vp9 realtime, cpu-used 8, row-mt) + Opus
//   4   6 s 1080p60 H.264 (libx264 veryfast) + AAC
//   5  10 s 1080p30 H.264 (libx264 veryfast, 17 Mbit/s) with grain + AAC: decodes as camera
//      footage does, where the flat pattern of the others decodes cheaply
//   6  kind 2's clip with its stream's colour description rewritten to HLG (BT.2020, ARIB
//      STD-B67): the same pictures, tone-mapped; its qarv-convert also runs on kind 2's clip in
//      each round (a fourth side), and the tone mapping's cost is that side's wall time against it
//
// The clips are made once in the fixture folder, each by a child process (the 4K HEVC one takes
// minutes), and reused. Paired and interleaved: a round runs every side once, in an order that
// turns each round, and the ratios are medians of each round's own ratios, as the machine is
// shared. Every output is probed (ffprobe) for an MP4 with MPEG-4 video of the expected size and
// frame count and AAC audio; anything else ends the run with status 1.
//
//   qarv_bench_process [ROUNDS] [KINDS]    (default 5 rounds and every kind; KINDS like 1,3)
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fixtures/media_fixtures.h"

using namespace qarv;
using namespace qarv::bench;
namespace fs = std::filesystem;

namespace {

struct TKind {
  int id;
  const char* label;
  fixtures::TClipSpec clip;  // its path is a file name in the fixture folder
  // What the job is meant to reach against ffmpeg on this input (wall time with ffmpeg's own
  // threads); the first kind is also held to ffmpeg with one thread.
  double wall_goal;
  bool one_thread_goals;
  // The kind whose clip this one's is, with only its colour description changed (0: none), and
  // the most qarv-convert may take on this clip against that one.
  int retags = 0;
  double retagged_goal = 0;
};

fixtures::TClipSpec Clip(const char* file, const char* video, const char* audio, int width, int height, int rate,
                         double seconds, std::map<std::string, std::string> options) {
  fixtures::TClipSpec s;
  s.path = file;
  s.video_codec = video;
  s.audio_codec = audio;
  s.width = width;
  s.height = height;
  s.frame_rate = AVRational{rate, 1};
  s.duration = seconds;
  s.gop_size = 2 * rate;  // a key picture every two seconds, as cameras and streaming sites do
  s.sample_rate = 48000;  // what video carries; Opus takes nothing else
  s.video_options = std::move(options);
  return s;
}

std::vector<TKind> Kinds() {
  std::vector<TKind> kinds = {
      {1, "1080p30 H.264 + AAC, 30 s",
       Clip("process_h264_1080p30_30s.mp4", "libx264", "aac", 1920, 1080, 30, 30, {{"preset", "veryfast"}}), 0.85,
       true},
      {2, "2160p30 HEVC 10-bit + AAC, 8 s",
       Clip("process_hevc10_2160p30_8s.mp4", "libx265", "aac", 3840, 2160, 30, 8,
            {{"preset", "ultrafast"}, {"x265-params", "log-level=error"}}),
       0.85, false},
      {3, "720p60 VP9 + Opus, 15 s",
       Clip("process_vp9_720p60_15s.webm", "libvpx-vp9", "libopus", 1280, 720, 60, 15,
            {{"deadline", "realtime"}, {"cpu-used", "8"}, {"row-mt", "1"}, {"b", "2500000"}}),
       0.75, false},
      {4, "1080p60 H.264 + AAC, 6 s",
       Clip("process_h264_1080p60_6s.mp4", "libx264", "aac", 1920, 1080, 60, 6, {{"preset", "veryfast"}}), 0.75,
       false},
      // Decoding is the slow stage here, and ffmpeg runs the same decoder: the job is to keep up
      // with it (one decoding thread would take about 1.4 times as long).
      {5, "1080p30 H.264 grain+AAC, 10 s",
       Clip("process_h264_grain_1080p30_10s.mp4", "libx264", "aac", 1920, 1080, 30, 10,
            {{"preset", "veryfast"}, {"b", "17000000"}}),
       1.00, false},
  };
  kinds[1].clip.pixel_format = "yuv420p10le";
  kinds[4].clip.grain = 6;
  TKind hlg = kinds[1];
  hlg.id = 6;
  hlg.label = "2160p30 HEVC 10-bit HLG + AAC, 8 s";
  hlg.clip.path = "process_hevc10_hlg_2160p30_8s.mp4";
  hlg.retags = 2;
  hlg.retagged_goal = 1.2;
  kinds.push_back(hlg);
  return kinds;
}

const TKind* FindKind(int id) {
  static const std::vector<TKind> kinds = Kinds();
  for (const TKind& k : kinds)
    if (k.id == id) return &k;
  return nullptr;
}

// The child's side: writes kind `id`'s clip to `path`.
int MakeKindClip(int id, const std::string& path) {
  const TKind* kind = FindKind(id);
  if (!kind) return 2;
  fixtures::TClipSpec spec = kind->clip;
  spec.path = path;
  std::string error;
  if (!fixtures::MakeClip(spec, error)) {
    std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

// The kind's clip in the fixture folder, made by a child when it is not there yet. It is written
// under another name and put in place once whole, so that an interrupted run leaves nothing to reuse.
std::string KindClip(const TKind& kind) {
  const fs::path dir = fixtures::FixtureDirectory();
  fs::create_directories(dir);
  const fs::path path = dir / kind.clip.path;
  if (fs::exists(path) && fs::file_size(path) > 0) return path.string();
  std::string base;
  if (kind.retags && (base = KindClip(*FindKind(kind.retags))).empty()) return "";
  const fs::path part = dir / ("partial-" + std::to_string(::getpid()) + "-" + kind.clip.path);
  std::printf("making %s ...\n", path.c_str());
  std::fflush(stdout);
  // A retagged clip: the same coded pictures, their stream's colour description rewritten (the
  // decoder reads it from there).
  const TRun made =
      kind.retags ? Spawn({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", base, "-c", "copy", "-bsf:v",
                           "hevc_metadata=colour_primaries=9:transfer_characteristics=18:matrix_coefficients=9",
                           part.string()})
                  : Spawn({SelfPath(), "--make-clip", std::to_string(kind.id), part.string()});
  if (!made.ok) {
    fs::remove(part);
    return "";
  }
  fs::rename(part, path);
  std::printf("made in %.0f s\n", made.seconds);
  return path.string();
}

// qarv-convert asks for the highest priority (nice -20) for its conversion threads. A desktop user
// is refused that; root is not, and on a shared machine the job would then take the cores from
// everything else, ffmpeg included. The children lose the right to raise their priority, so that
// every side runs as a user's would. False when a child could still raise it.
bool ChildrenAsAUser() {
  if (prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0) == 1) prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  bool capable = geteuid() == 0 && prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0) == 1;
  // Inherited and ambient capabilities pass to a child whatever the bounding set says.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapInh:", 0) == 0 || line.rfind("CapAmb:", 0) == 0)
      capable |= (std::strtoull(line.c_str() + 7, nullptr, 16) >> CAP_SYS_NICE) & 1;
  rlimit nice_limit{};
  getrlimit(RLIMIT_NICE, &nice_limit);  // 20 - limit is the lowest nice value allowed
  return !capable && nice_limit.rlim_cur <= 20;
}

int Cores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

struct TExpected {
  int width = 0, height = 0;
  long frames = 0;
};

// Checks that `path` is an MP4 with one MPEG-4 video stream of the expected size and frame count
// (one packet per picture: the encoder makes no B-pictures) and AAC audio. Empty when it is; else
// what is wrong.
std::string CheckOutput(const std::string& path, const TExpected& want, std::string& summary) {
  std::string text;
  if (!Spawn({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
              "format=format_name,duration:stream=codec_type,codec_name,width,height,nb_read_packets", "-of",
              "compact", path},
             &text)
           .ok)
    return "ffprobe cannot read it";
  bool mp4 = false, aac = false;
  int videos = 0;
  long frames = -1;
  int width = 0, height = 0;
  std::string video_codec, duration;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> field;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');)
      if (const size_t eq = part.find('='); eq != std::string::npos) field[part.substr(0, eq)] = part.substr(eq + 1);
    if (line.rfind("format|", 0) == 0) {
      mp4 = field["format_name"].find("mp4") != std::string::npos;
      duration = field["duration"];
    } else if (field["codec_type"] == "video") {
      ++videos;
      video_codec = field["codec_name"];
      width = std::atoi(field["width"].c_str());
      height = std::atoi(field["height"].c_str());
      frames = std::atol(field["nb_read_packets"].c_str());
    } else if (field["codec_type"] == "audio") {
      aac |= field["codec_name"] == "aac";
    }
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s %dx%d, %ld frames, %s s", video_codec.c_str(), width, height, frames,
                duration.c_str());
  summary = buf;
  if (!mp4) return "not an MP4";
  if (videos != 1 || video_codec != "mpeg4") return "not one MPEG-4 video stream: " + summary;
  if (width != want.width || height != want.height) return "another size: " + summary;
  // ffmpeg's frame-rate conversion may keep two more pictures at the end than the duration holds.
  if (std::labs(frames - want.frames) > 2)
    return "not " + std::to_string(want.frames) + " frames: " + summary;
  if (!aac) return "no AAC audio: " + summary;
  return "";
}

// The fourth side runs only on a retagged kind: qarv-convert on the clip it was retagged from.
enum { kQarv, kFFmpeg, kFFmpeg1, kSides, kQarvBase = kSides };
const char* const kSideNames[kSides + 1] = {"qarv-convert", "ffmpeg", "ffmpeg 1t", "qarv on base"};

struct TKindResult {
  const TKind* kind;
  double wall[kSides], cpu[kSides], peak_mib[kSides], share[kSides];
  double wall_ratio, cpu_ratio, peak_ratio, wall_ratio1, cpu_ratio1, peak_ratio1;
  double base_ratio;  // qarv-convert's wall time against its own on the base clip; 0: no base
};

// Runs one kind for `rounds` rounds and prints its figures. False when a run or a check failed.
bool RunKind(const TKind& kind, int rounds, int cores, const fs::path& player, TKindResult& result) {
  const std::string clip = KindClip(kind);
  if (clip.empty()) return false;
  const std::string base_clip = kind.retags ? KindClip(*FindKind(kind.retags)) : "";
  if (kind.retags && base_clip.empty()) return false;
  const int sides = kind.retags ? kSides + 1 : kSides;
  const fixtures::TClipSpec& spec = kind.clip;
  // The job's own plan for the clip, as `qarv-convert --probe` prints it (a process of its own:
  // probing here would raise this process's memory, which its children's peaks start from):
  // ffmpeg gets the same filters and rate.
  std::string probed;
  if (!Spawn({QARV_CONVERT, "--probe", clip}, &probed, true).ok) {
    std::fprintf(stderr, "cannot probe %s\n", clip.c_str());
    return false;
  }
  std::string filters, rate;
  TExpected want;
  {
    std::istringstream lines(probed);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Filters: ", 0) == 0) filters = line.substr(9);
      if (line.rfind("Player picture: ", 0) != 0) continue;
      const size_t to = line.find(" -> "), fps = line.rfind(" fps"), comma = line.rfind(", ", fps);
      if (to != std::string::npos) std::sscanf(line.c_str() + to + 4, "%dx%d", &want.width, &want.height);
      if (fps != std::string::npos && comma != std::string::npos) rate = line.substr(comma + 2, fps - comma - 2);
    }
  }
  int rate_num = 0, rate_den = 1;
  if (std::sscanf(rate.c_str(), "%d/%d", &rate_num, &rate_den) < 1 || rate_num <= 0 || rate_den <= 0 || want.width <= 0) {
    std::fprintf(stderr, "cannot read the picture plan of %s from:\n%s", clip.c_str(), probed.c_str());
    return false;
  }
  const std::string size = std::to_string(want.width) + "x" + std::to_string(want.height);
  want.frames = std::lround(spec.duration * rate_num / rate_den);

  const fs::path video = player / "Video";
  const std::string ffmpeg_out = (video / "ffmpeg.mp4").string();
  const fs::path said = player / "stderr.txt";
  // ffmpeg as the job's settings read on its command line; with one thread, the decoder's
  // threads are an input option and the encoders' and the scaler's filter graph's output options.
  auto ffmpeg = [&](bool one_thread) {
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    if (one_thread) a.insert(a.end(), {"-threads", "1"});
    a.insert(a.end(), {"-i", clip});
    if (one_thread) a.insert(a.end(), {"-threads", "1", "-filter_threads", "1"});
    if (!filters.empty()) a.insert(a.end(), {"-vf", filters});
    a.insert(a.end(), {"-r", rate, "-aspect", "1.5", "-c:v", "mpeg4", "-q:v", "4", "-colorspace", "smpte170m",
                       "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-color_range", "tv", "-c:a",
                       "aac", "-b:a", "64000", ffmpeg_out});
    return a;
  };
  const std::vector<std::string> args[kSides + 1] = {{QARV_CONVERT, "--device", player.string(), clip},
                                                     ffmpeg(false), ffmpeg(true),
                                                     {QARV_CONVERT, "--device", player.string(), base_clip}};

  std::printf("\n== %d: %s -> %s at %s fps, %ld frames\n   %s\n", kind.id, kind.label, size.c_str(), rate.c_str(),
              want.frames, clip.c_str());
  std::printf("%-6s", "round");
  for (int s = 0; s < sides; ++s) std::printf(" | %-12s %7s %7s %7s", kSideNames[s], "wall s", "cpu s", "MiB");
  std::printf("\n");
  std::fflush(stdout);
  std::vector<double> wall[kSides], cpu[kSides], peak[kSides], share[kSides];
  std::vector<double> wall_ratio, cpu_ratio, peak_ratio, wall_ratio1, cpu_ratio1, peak_ratio1, base_ratio;
  std::string summary[kSides + 1];
  for (int r = 0; r < rounds; ++r) {
    TRun run[kSides + 1];
    for (int k = 0; k < sides; ++k) {
      const int side = (k + r) % sides;  // each round in another order: no side always follows the same one
      std::string printed;
      // What a side says goes to a file (qarv-convert's progress lines, errors), read on a failure.
      run[side] = Spawn(args[side], side == kQarv || side == kQarvBase ? &printed : nullptr, false, said.string());
      if (!run[side].ok) {
        std::ifstream text(said);
        std::fprintf(stderr, "%s failed on %s (round %d):\n%s", kSideNames[side], clip.c_str(), r + 1,
                     std::string(std::istreambuf_iterator<char>(text), {}).c_str());
        return false;
      }
      const bool qarv = side == kQarv || side == kQarvBase;
      const std::string output = qarv ? printed.substr(0, printed.find('\n')) : ffmpeg_out;
      const std::string wrong = CheckOutput(output, want, summary[side]);
      if (!wrong.empty()) {
        std::fprintf(stderr, "%s wrote a wrong file on %s (round %d): %s: %s\n", kSideNames[side], clip.c_str(),
                     r + 1, output.c_str(), wrong.c_str());
        return false;
      }
      for (const auto& e : fs::directory_iterator(video)) fs::remove(e.path());
    }
    std::printf("%-6d", r + 1);
    for (int s = 0; s < sides; ++s) {
      if (s < kSides) {
        wall[s].push_back(run[s].seconds);
        cpu[s].push_back(run[s].cpu);
        peak[s].push_back(run[s].peak_kb / 1024.0);
        share[s].push_back(run[s].cpu / (cores * run[s].seconds));
      }
      std::printf(" | %-12s %7.2f %7.2f %7.1f", "", run[s].seconds, run[s].cpu, run[s].peak_kb / 1024.0);
    }
    std::printf("\n");
    std::fflush(stdout);
    // The sides of one round ran close together, on the same load: their ratios are fairer than
    // ratios of medians taken from different rounds.
    wall_ratio.push_back(run[kQarv].seconds / run[kFFmpeg].seconds);
    cpu_ratio.push_back(run[kQarv].cpu / run[kFFmpeg].cpu);
    peak_ratio.push_back(static_cast<double>(run[kQarv].peak_kb) / run[kFFmpeg].peak_kb);
    wall_ratio1.push_back(run[kQarv].seconds / run[kFFmpeg1].seconds);
    cpu_ratio1.push_back(run[kQarv].cpu / run[kFFmpeg1].cpu);
    peak_ratio1.push_back(static_cast<double>(run[kQarv].peak_kb) / run[kFFmpeg1].peak_kb);
    if (kind.retags) base_ratio.push_back(run[kQarv].seconds / run[kQarvBase].seconds);
  }
  result.kind = &kind;
  const std::string medians = "medians of " + std::to_string(rounds) + (rounds == 1 ? " round" : " rounds");
  std::printf("%-22s %7s %7s %9s %14s\n", medians.c_str(), "wall s", "cpu s", "peak MiB",
              ("cpu/(" + std::to_string(cores) + " x wall)").c_str());
  for (int s = 0; s < kSides; ++s) {
    result.wall[s] = Median(wall[s]);
    result.cpu[s] = Median(cpu[s]);
    result.peak_mib[s] = Median(peak[s]);
    result.share[s] = Median(share[s]);
    std::printf("  %-20s %7.2f %7.2f %9.1f %14.2f   %s\n", kSideNames[s], result.wall[s], result.cpu[s],
                result.peak_mib[s], result.share[s], summary[s].c_str());
  }
  result.wall_ratio = Median(wall_ratio);
  result.cpu_ratio = Median(cpu_ratio);
  result.peak_ratio = Median(peak_ratio);
  result.wall_ratio1 = Median(wall_ratio1);
  result.cpu_ratio1 = Median(cpu_ratio1);
  result.peak_ratio1 = Median(peak_ratio1);
  std::printf("qarv/ffmpeg     wall %.3f, cpu %.3f, peak %.3f (medians of the rounds' ratios)\n", result.wall_ratio,
              result.cpu_ratio, result.peak_ratio);
  std::printf("qarv/ffmpeg 1t  wall %.3f, cpu %.3f, peak %.3f\n", result.wall_ratio1, result.cpu_ratio1,
              result.peak_ratio1);
  result.base_ratio = kind.retags ? Median(base_ratio) : 0;
  if (kind.retags)
    std::printf("qarv/qarv on kind %d's clip  wall %.3f\n", kind.retags, result.base_ratio);
  auto goal = [](const char* what, double value, double limit) {
    std::printf(" %s %.3f (at most %.2f: %s);", what, value, limit, value <= limit ? "met" : "missed");
  };
  std::printf("goals          ");
  goal("wall/ffmpeg", result.wall_ratio, kind.wall_goal);
  if (kind.one_thread_goals) {
    goal("wall/ffmpeg 1t", result.wall_ratio1, 0.52);
    goal("cpu/ffmpeg 1t", result.cpu_ratio1, 1.0);
  }
  goal("peak/ffmpeg", result.peak_ratio, 1.0);
  if (kind.retags) goal("wall/qarv on base", result.base_ratio, kind.retagged_goal);
  std::printf("\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-clip") == 0) return MakeKindClip(std::atoi(argv[2]), argv[3]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<const TKind*> chosen;
  if (argc > 2) {
    std::istringstream list(argv[2]);
    for (std::string id; std::getline(list, id, ',');) {
      const TKind* kind = FindKind(std::atoi(id.c_str()));
      if (!kind) {
        std::fprintf(stderr, "usage: qarv_bench_process [ROUNDS] [KINDS, e.g. 1,3 of 1..6]\n");
        return 2;
      }
      chosen.push_back(kind);
    }
  } else {
    for (int id = 1; FindKind(id); ++id) chosen.push_back(FindKind(id));
  }

  const int cores = Cores();
  const bool as_user = ChildrenAsAUser();
  std::printf("%d cores; %s\n", cores,
              as_user ? "every process at the priority it started with (none may raise its own, as a user's)"
                      : "WARNING: qarv-convert may raise its conversion threads' priority here (nice -20), ffmpeg not");
  const fs::path player = fs::path(fixtures::FixtureDirectory()) / ("bench_process_player-" + std::to_string(::getpid()));
  fs::remove_all(player);
  fs::create_directories(player / "Video");
  std::vector<TKindResult> results;
  bool ok = true;
  for (const TKind* kind : chosen) {
    TKindResult result{};
    if (!(ok = RunKind(*kind, rounds, cores, player, result))) break;
    results.push_back(result);
  }
  fs::remove_all(player);
  if (!ok) return 1;

  std::printf("\n%-32s  %-21s  %-21s  %s\n", "", "qarv/ffmpeg", "qarv/ffmpeg 1t", "cpu/(cores x wall)");
  std::printf("%-32s %6s %6s %7s %6s %6s %7s %6s %6s %6s\n", "kind", "wall", "cpu", "peak", "wall", "cpu", "peak",
              "qarv", "ff", "ff 1t");
  for (const TKindResult& r : results)
    std::printf("%d %-30s %6.3f %6.3f %7.3f %6.3f %6.3f %7.3f %6.2f %6.2f %6.2f\n", r.kind->id, r.kind->label,
                r.wall_ratio, r.cpu_ratio, r.peak_ratio, r.wall_ratio1, r.cpu_ratio1, r.peak_ratio1, r.share[kQarv],
                r.share[kFFmpeg], r.share[kFFmpeg1]);
  return 0;
}
