#include "app/size_estimate.h"

#include "app/picture_plan.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "app/conversion_job.h"
#include "avlib/main_thread.h"
#include "avlib/utils.h"

namespace qarv {

namespace fs = std::filesystem;

namespace {

// The MPEG-4 encoder's picture group when none is asked for: one intra picture, then predicted
// ones up to the next.
constexpr int kGroupOfPictures = 12;
// Pictures per stretch: a whole picture group, as the predicted pictures right after an intra one
// take more bytes than the later ones (a fifth more on a busy picture).
constexpr int kSampleFrames = kGroupOfPictures;
// At most this share of the input, and this much of it, is decoded only to reach stretches far
// from any key picture (a clip with one key picture): stretches all at its start would miss what
// comes later.
constexpr double kLeadInShare = 0.5;
constexpr int64_t kLeadInMost = 20000000;  // microseconds of the input
// Where the input's clock cannot be trusted for its length: byte positions read, pictures at each.
constexpr int kWindows = 16;
constexpr int kWindowPictures = 12;
// What one read of packets takes at most; and how much of a file is read through from its start
// for its length (a USB stick gives it in about two seconds).
constexpr int64_t kScanBytes = int64_t{64} << 20;
constexpr int64_t kLinearBytes = int64_t{64} << 20;

struct TPictureSizes {
  std::vector<int64_t> Intra, Predicted;
};

// Splits a raw MPEG-4 Part 2 stream at its picture starts (00 00 01 B6) and files each picture's
// bytes, up to the next one, by its coding type (the two bits after the start code).
void AddPictures(const std::string& path, TPictureSizes& sizes) {
  std::ifstream f(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < data.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB6) starts.push_back(i);
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : data.size();
    const int64_t size = static_cast<int64_t>(end - starts[n]);
    ((b[starts[n] + 4] >> 6) == 0 ? sizes.Intra : sizes.Predicted).push_back(size);
  }
}

double Mean(const std::vector<int64_t>& v) {
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// A private folder for the samples, gone with everything in it when the object goes.
struct TScratch {
  std::string path;
  TScratch() {
    std::string name = (fs::temp_directory_path() / "qarv-estimate-XXXXXX").string();
    if (::mkdtemp(name.data())) path = name + "/";
  }
  ~TScratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// A key picture: where it is shown, and where it is decoded (what demuxers that search their clock
// seek by), in microseconds on the file's clock. No time: the file's start.
struct TKey {
  int64_t Time = AV_NOPTS_VALUE, Decode = AV_NOPTS_VALUE;
  bool Found() const { return Time != AV_NOPTS_VALUE; }
};

// The open file's packets, read without decoding: where the key pictures are and how many bytes a
// picture takes cost a read of the file, not its decoding.
class TPackets {
public:
  TPackets(AVFormatContext* ic, int video) : ic_(ic), video_(video), pkt_(FF.av_packet_alloc()) {}
  ~TPackets() { FF.av_packet_free(&pkt_); }
  TPackets(const TPackets&) = delete;
  TPackets& operator=(const TPackets&) = delete;

  bool Next() {
    if (!pkt_) return false;
    FF.av_packet_unref(pkt_);
    return FF.av_read_frame(ic_, pkt_) >= 0;
  }
  bool Video() const { return pkt_->stream_index == video_; }
  bool Key() const { return Video() && (pkt_->flags & AV_PKT_FLAG_KEY); }
  int64_t Size() const { return pkt_->size; }
  int64_t Pos() const { return pkt_->pos; }
  // Microseconds on the file's clock: the decoding time, the order packets come in, else the
  // presentation time.
  int64_t Time() const { return Microseconds(pkt_->dts != AV_NOPTS_VALUE ? pkt_->dts : pkt_->pts); }
  TKey AsKey() const { return {Microseconds(pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts), Time()}; }
  // The engine's own seek for a start time: to where the demuxer can start at or before `us`.
  bool SeekBefore(int64_t us) { return FF.av_seek_frame(ic_, -1, us, AVSEEK_FLAG_BACKWARD) >= 0; }
  bool SeekByte(int64_t pos) { return FF.av_seek_frame(ic_, -1, pos, AVSEEK_FLAG_BYTE) >= 0; }

private:
  int64_t Microseconds(int64_t t) const {
    return t == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : FF.av_rescale_q(t, ic_->streams[video_]->time_base, kMicroseconds);
  }

  AVFormatContext* ic_;
  int video_;
  AVPacket* pkt_;
};

// Pictures read on from where the file was sought to.
struct TWindow {
  int Pictures = 0;
  double BytesPerPicture = 0;     // of the file, other streams and the container's own included
  int64_t Time = AV_NOPTS_VALUE;  // of its first picture that has one
  TKey Key;                       // its first key picture that has a time
  bool End = false;               // the file ended in it
};

TWindow ReadWindow(TPackets& p, int pictures, int64_t max_bytes) {
  TWindow w;
  int64_t read = 0, first_pos = -1, last_pos = -1;
  int first_at = 0, last_at = 0;
  double bytes = 0;  // every packet from the first picture on
  for (;;) {
    if (w.Pictures >= pictures || read >= max_bytes) break;
    if (!p.Next()) {
      w.End = true;
      break;
    }
    read += p.Size();
    if (!p.Video()) {
      if (w.Pictures > 0) bytes += static_cast<double>(p.Size());
      continue;
    }
    // Not from the first picture: after a jump into the middle it is a piece of one.
    if (p.Pos() >= 0 && first_pos < 0 && w.Pictures > 0) first_pos = p.Pos(), first_at = w.Pictures;
    else if (p.Pos() > first_pos && first_pos >= 0) last_pos = p.Pos(), last_at = w.Pictures;
    const int64_t t = p.Time();
    if (w.Time == AV_NOPTS_VALUE) w.Time = t;
    if (!w.Key.Found() && p.Key()) w.Key = p.AsKey();
    bytes += static_cast<double>(p.Size());
    ++w.Pictures;
  }
  // Positions count the container's own bytes too; some demuxers give none that move on.
  if (last_at > first_at) w.BytesPerPicture = static_cast<double>(last_pos - first_pos) / (last_at - first_at);
  else if (w.Pictures > 0) w.BytesPerPicture = bytes / w.Pictures;
  return w;
}

// How long the conversion runs, and how its stretches can be placed.
struct TTimeline {
  double Seconds = 0;
  // The file's clock runs on from Origin (microseconds) without jumps: stretches go at times ...
  bool Clock = true;
  int64_t Origin = 0;
  // ... which the engine's seek reaches; else they are decoded to from the start.
  bool Seek = true;
  // Without such a clock: key pictures met at spread byte positions, at their times.
  std::vector<TKey> Keys;
};

bool Reopen(TFFDecoder& decoder, const TProbedInput& input, std::string& error) {
  decoder.CloseFile();
  if (decoder.LoadFile(input.Path, input.ForceFormat)) return true;
  error = input.Path + " cannot be read: " + decoder.LastErrMsg();
  return false;
}

// The input's length as the conversion will see it. A stated length is taken, except where the
// container's clock may jump (program and transport streams joined from pieces restart theirs,
// and the libraries then give the last piece's length). There, and in a large file that states no
// length, the file is read at spread byte positions, and the stretch between two is timed by the
// clock where it runs on plausibly, else by its bytes at the pictures' size there; a smaller file
// without a length, or one that cannot be read at byte positions, is read through from its start
// (up to a limit, the rest taken at the same bytes per picture). The file is left open afresh.
bool ReadTimeline(TFFDecoder& decoder, const TProbedInput& input, double in_fps, TTimeline& tl, std::string& error) {
  AVFormatContext* ic = decoder.FileHandle();
  tl.Origin = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  tl.Seconds = static_cast<double>(input.Duration) / 1e6;
  const bool jumps = ic->iformat->flags & AVFMT_TS_DISCONT;
  if (input.Duration > 0 && !jumps) return true;
  const int64_t size = ic->pb ? FF.avio_size(ic->pb) : -1;
  if (size <= 0 || !(in_fps > 0)) {
    if (input.Duration > 0) return true;
    error = input.Path + " does not say how long it lasts, and its size or picture rate is unknown";
    return false;
  }
  std::vector<TWindow> windows;
  if (input.Duration > 0 || size > kLinearBytes) {
    TPackets p(ic, decoder.FirstVideoStreamIndex());
    for (int j = 0; j < kWindows; ++j) {
      if (!p.SeekByte(size * j / kWindows)) break;
      const TWindow w = ReadWindow(p, kWindowPictures, kScanBytes);
      // Demuxers that lose their way after a jump into the middle (SWF's tags) give nothing.
      if (w.Pictures == 0 || !(w.BytesPerPicture > 0)) break;
      windows.push_back(w);
    }
    // Opened again: an index built from clocks read after byte jumps would send seeks astray.
    if (!Reopen(decoder, input, error)) return false;
  }
  if (windows.size() < kWindows) {
    TWindow w;
    {
      TPackets p(decoder.FileHandle(), decoder.FirstVideoStreamIndex());
      w = ReadWindow(p, std::numeric_limits<int>::max(), kLinearBytes);
    }
    if (!Reopen(decoder, input, error)) return false;
    if (w.Pictures == 0 || !(w.BytesPerPicture > 0)) {
      if (input.Duration > 0) return true;
      error = input.Path + " does not say how long it lasts, and no picture of it can be read";
      return false;
    }
    if (input.Duration <= 0) tl.Seconds = (w.End ? w.Pictures : static_cast<double>(size) / w.BytesPerPicture) / in_fps;
    tl.Clock = w.Time != AV_NOPTS_VALUE;
  } else {
    // A clock read after a jump into the middle is the container's only where its clock may jump
    // (elementary streams count pictures on from wherever reading began).
    double seconds = 0;
    bool steady = jumps;
    for (int j = 0; j < kWindows; ++j) {
      const double by_bytes = static_cast<double>(size) / kWindows / windows[j].BytesPerPicture / in_fps;
      if (j + 1 < kWindows && jumps) {
        const int64_t a = windows[j].Time, b = windows[j + 1].Time;
        const double by_clock = a != AV_NOPTS_VALUE && b != AV_NOPTS_VALUE ? static_cast<double>(b - a) / 1e6 : -1;
        if (by_clock > by_bytes / 3 && by_clock < by_bytes * 3) {
          seconds += by_clock;
          continue;
        }
        steady = false;
      }
      seconds += by_bytes;
    }
    if (!steady || input.Duration <= 0) tl.Seconds = seconds;
    tl.Clock = jumps ? steady : windows[0].Time != AV_NOPTS_VALUE;
    if (!tl.Clock)
      for (const TWindow& w : windows)
        if (w.Key.Found()) tl.Keys.push_back(w.Key);
  }
  if (input.Duration <= 0 && tl.Clock) {
    // Streams without a length seek by an index built as they are read, which some demuxers
    // cannot do (a JPEG pipe): tried once on the file opened afresh, as each sample task opens it.
    {
      TPackets p(decoder.FileHandle(), decoder.FirstVideoStreamIndex());
      tl.Seek = p.SeekBefore(tl.Origin + static_cast<int64_t>(tl.Seconds * 5e5));
    }
    if (!Reopen(decoder, input, error)) return false;
  }
  return true;
}

// The key pictures around `at`: the last one at or before it, looked for back to `reach` before it
// (in steps from `step` on, not before `origin`), and the first one after it, up to `ahead` later.
struct TNearKeys {
  TKey Before, After;
};

TNearKeys FindKeys(TPackets& p, int64_t origin, int64_t at, int64_t ahead, int64_t step, int64_t reach) {
  TNearKeys k;
  // Reads from `from` on: indexed containers start at a key picture, clocked streams (program and
  // transport streams) anywhere before it.
  auto scan = [&](int64_t from, int64_t until, bool forward) {
    if (!p.SeekBefore(from)) return;
    int64_t read = 0;
    while (read < kScanBytes && p.Next()) {
      read += p.Size();
      const int64_t t = p.Video() ? p.Time() : AV_NOPTS_VALUE;
      if (t == AV_NOPTS_VALUE) continue;
      if (t > until) break;
      if (!p.Key()) continue;
      if (t <= at) k.Before = p.AsKey();
      else if (forward) {
        k.After = p.AsKey();
        break;
      }
    }
  };
  scan(at, at + ahead, true);
  for (int64_t back = step; !k.Before.Found() && back <= reach && at - back / 2 > origin; back *= 2)
    scan(at - back, at, false);
  return k;
}

// One sample task: it starts at a key picture (or the file's start) and encodes a stretch at each
// of `At` (microseconds on the file's clock), the first perhaps the key picture itself.
struct TRun {
  TKey Key;
  std::vector<int64_t> At;
  int64_t Reach() const { return At.empty() ? Key.Time : *std::max_element(At.begin(), At.end()); }
};

// Where the stretches go. Each of `count` evenly spread points takes the key picture nearest it
// that no other point took (decoding starts there, nothing is decoded in vain). Where the key
// pictures are too few for two stretches (one for the whole clip), the points left are decoded to
// from the key picture before them; a stretch at a key picture that such a decoding passes anyway
// moves to its point.
std::vector<TRun> PlanRuns(TFFDecoder& decoder, const TTimeline& tl, double in_fps, int count,
                           const std::function<bool()>& cancelled) {
  std::vector<TRun> runs;
  auto run_at = [&](const TKey& key) -> TRun& {
    for (TRun& r : runs)
      if (r.Key.Time == key.Time) return r;
    runs.push_back(TRun{key, {}});
    return runs.back();
  };
  auto at_key = [&](const TKey& key) {
    TRun& r = run_at(key);
    if (std::find(r.At.begin(), r.At.end(), key.Time) == r.At.end()) r.At.push_back(key.Time);
  };
  if (!tl.Clock && !tl.Keys.empty()) {
    // A clock that jumps places nothing: the key pictures met across the file.
    for (int i = 0; i < count; ++i) at_key(tl.Keys[tl.Keys.size() * (2 * i + 1) / (2 * count)]);
    return runs;
  }
  // Without a clock to seek by, every stretch is decoded to from the start.
  const bool seek = tl.Clock && tl.Seek;
  const int64_t length = static_cast<int64_t>(tl.Seconds * 1e6);
  const int64_t half = length / (2 * count);
  const int64_t picture = static_cast<int64_t>(1e6 / in_fps);
  int64_t budget = std::min<int64_t>(kLeadInMost, static_cast<int64_t>(kLeadInShare * static_cast<double>(length)));
  TPackets p(decoder.FileHandle(), decoder.FirstVideoStreamIndex());
  std::vector<std::pair<TKey, int64_t>> at_keys;      // stretches at key pictures, and their points
  std::vector<std::pair<TKey, int64_t>> lead_ins;     // points left, and the key pictures before them
  for (int i = 0; i < count && !cancelled(); ++i) {
    const int64_t at = tl.Origin + half * (2 * i + 1);
    const TNearKeys k = seek ? FindKeys(p, tl.Origin, at, 2 * half, half, budget) : TNearKeys{};
    auto taken = [&](const TKey& key) {
      return std::any_of(at_keys.begin(), at_keys.end(), [&](const auto& a) { return a.first.Time == key.Time; });
    };
    const bool before = k.Before.Found() && !taken(k.Before);
    const bool after = k.After.Found() && !taken(k.After) && k.After.Time < tl.Origin + length;
    if (before || after) {
      const TKey& key = !after || (before && at - k.Before.Time <= k.After.Time - at) ? k.Before : k.After;
      at_keys.emplace_back(key, at);
      at_key(key);
    } else {
      lead_ins.emplace_back(k.Before, at);
    }
  }
  // Key pictures too few for two stretches: the rest are decoded to, from the key picture before
  // them (or the start), as far as the input's share for that lasts.
  if (at_keys.size() < 2) {
    for (const auto& [key, at] : lead_ins) {
      TRun& r = run_at(key);
      const int64_t from = r.At.empty() ? std::max(key.Found() ? key.Time : tl.Origin, tl.Origin) : r.Reach();
      const int64_t to = std::min(at, from + std::max<int64_t>(budget, 0));
      if (to - from < kSampleFrames * picture && !r.At.empty()) continue;
      budget -= to - from;
      r.At.push_back(to);
    }
  }
  for (const auto& [key, at] : at_keys) {
    TRun& r = run_at(key);
    if (at > key.Time && r.Reach() >= at && std::find(r.At.begin(), r.At.end(), at) == r.At.end())
      std::replace(r.At.begin(), r.At.end(), key.Time, at);
  }
  for (TRun& r : runs) std::sort(r.At.begin(), r.At.end());
  std::erase_if(runs, [](const TRun& r) { return r.At.empty(); });
  // The longest decoding first: the short ones share the other core meanwhile.
  auto decoded = [&](const TRun& r) { return r.Reach() - (r.Key.Found() ? r.Key.Time : tl.Origin); };
  std::sort(runs.begin(), runs.end(), [&](const TRun& a, const TRun& b) { return decoded(a) > decoded(b); });
  return runs;
}

}  // namespace

TSizeEstimate EstimateOutputSize(TFFDecoder& decoder, const TProbedInput& input, const std::atomic<bool>* cancel) {
  TSizeEstimate est;
  auto cancelled = [&] { return cancel && cancel->load(); };
  TScratch scratch;
  if (scratch.path.empty()) {
    est.Error = "no temporary folder for the samples";
    return est;
  }
  const TConversionJob job = DeriveJob(input, scratch.path);
  const double fps = static_cast<double>(job.Picture.Rate.num) / job.Picture.Rate.den;
  if (!(fps > 0)) {
    est.Error = "no frame rate for " + input.Path;
    return est;
  }
  const AVRational rate = input.Video.FrameRate;
  const double in_fps = rate.num > 0 && rate.den > 0 ? static_cast<double>(rate.num) / rate.den : fps;

  if (!decoder.LoadFile(input.Path, input.ForceFormat)) {
    est.Error = input.Path + " cannot be read: " + decoder.LastErrMsg();
    return est;
  }
  TTimeline tl;
  if (!ReadTimeline(decoder, input, in_fps, tl, est.Error)) {
    decoder.CloseFile();
    return est;
  }
  const double seconds = tl.Seconds;
  // Stretches: one per eight seconds, two to four, and one more per five minutes of a film, whose
  // conversion takes so long that they cost next to nothing.
  const int count = std::min(16, std::clamp(static_cast<int>(seconds / 8), 2, 4) + static_cast<int>(seconds / 300));
  const std::vector<TRun> runs = PlanRuns(decoder, tl, in_fps, count, cancelled);
  const int64_t origin = tl.Origin;
  const bool searched = decoder.FileHandle()->iformat->flags & AVFMT_TS_DISCONT;
  decoder.CloseFile();
  if (cancelled()) {
    est.Error = "cancelled";
    return est;
  }

  // The samples, two at a time (one per core), each as a raw MPEG-4 stream whose pictures can
  // be told apart; without audio, which is known exactly.
  TFFEncoder encoder;
  if (!encoder.AVLibLoaded() && !encoder.LoadAVLib(ApplicationFolder() + "LibAV")) {
    est.Error = encoder.LastErrMsg();
    return est;
  }
  encoder.SetVerbose(-1);
  encoder.SetThreads(1);
  encoder.SetAutoRotate(job.AutoRotate);
  std::mutex m;
  std::condition_variable cv;
  bool over = false;
  encoder.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) return;
    std::lock_guard lock(m);
    over = true;
    cv.notify_all();
  };
  const double picture = 1 / in_fps;
  const AVRational in_rate = rate.num > 0 && rate.den > 0 ? rate : job.Picture.Rate;
  // Input pictures per output picture where the output takes every second (third...) one.
  const size_t step = static_cast<size_t>(std::max(1.0, std::round(in_fps / fps)));
  // Without the subtitles the job burns in (job.Subtitles): their filter reads the whole file for
  // its cues when it starts, once per sample, and a few lines of text change the size little.
  const std::string filters = job.Picture.Filters();
  std::vector<std::string> outputs;
  for (size_t i = 0; i < runs.size(); ++i) {
    const TRun& run = runs[i];
    TInputOptions in = job.Input;
    // Where the engine seeks to. An indexed container goes to the key picture at or before the
    // time: half a picture after it, as time stamps rounded to microseconds must not send it to
    // the one before, a whole picture group earlier. Program and transport streams search their
    // clock for the last packet decoded at or before the time, which need not be the key
    // picture's: a little before its decoding time (the pictures met first cannot be decoded and
    // are skipped).
    int64_t zero = !run.Key.Found() ? origin
                   : searched       ? run.Key.Decode - static_cast<int64_t>(1.5 * picture * 1e6)
                                    : run.Key.Time + static_cast<int64_t>(0.5 * picture * 1e6);
    if (zero <= origin) zero = origin;
    in.TimeStart = zero - origin;
    TOutputOptions out = PicturesOnly(job);
    out.FileName = scratch.path + Format("sample%zu.m4v", i);
    out.ForceFormat = "m4v";
    std::string chain, keys;
    double last = 0;
    if (run.At.size() > 1 || run.At[0] != run.Key.Time) {
      // Stretches further on in the same decoding: the pictures from each point on (as many as
      // give a stretch at the output's rate), each stretch beginning with an intra picture.
      // Counted in pictures decoded: a clock may be missing (raw H.264) or off after the seek.
      const int64_t base = run.Key.Found() ? run.Key.Time : origin;
      std::string select = "0";
      for (size_t n = 0; n < run.At.size(); ++n) {
        const double from = static_cast<double>(run.At[n] - base) / 1e6;
        last = std::max(0.0, static_cast<double>(run.At[n] - zero) / 1e6);
        select = Format("if(gte(n,%lld),lt(selected_n,%zu),%s)", std::llround(from * in_fps),
                        kSampleFrames * step * (n + 1), select.c_str());
        if (n > 0) keys += Format("%s%.6f", keys.empty() ? "" : ",", (kSampleFrames * n - 0.1) / fps);
      }
      chain = "select='" + select + "',";
      // That decoding is the longest: it takes the decoding threads the conversion would.
      in.ExtOptions += "threads=0\r\n";
    }
    // The pictures timed by their count from the first one decoded: the engine's clock for the
    // first pictures after a seek may be off by a few (a program stream's key picture has only
    // its decoding time), and the encoder would fill the gap with copies.
    chain += Format("setpts=N*%d/%d/TB", in_rate.den, in_rate.num);
    if (!filters.empty()) chain += "," + filters;
    // Named in the record, the chain takes the place of the job's own "vf" line.
    out.VideoFilters = chain;
    if (!keys.empty()) out.ExtOptions += "force_key_frames=" + keys + "\r\n";
    out.ExtOptions += Format("vframes=%zu\r\n", kSampleFrames * run.At.size());
    // A stretch that cannot be decoded (a damaged file, a seek that missed) ends its run soon.
    out.ExtOptions += Format("t=%.6f\r\n", last + std::max(2.0, 3 * kSampleFrames * picture));
    const int task = encoder.AddTask(in.FileName, &in);
    if (task < 0) continue;
    if (encoder.SetOutputFile(task, out.FileName, &out)) outputs.push_back(out.FileName);
  }
  if (outputs.empty()) {
    est.Error = "the samples could not be set up: " + encoder.LastErrMsg();
    return est;
  }
  encoder.Start(2);
  {
    // Worker threads may wait for the main thread (log lines): serve it when this is it.
    std::unique_lock lock(m);
    bool stopping = false;
    while (!over) {
      if (!stopping && cancelled()) {
        stopping = true;
        lock.unlock();
        encoder.Stop(false);
        lock.lock();
      }
      WaitServingMainThread(lock, cv, std::chrono::milliseconds(10), std::chrono::milliseconds(50));
    }
  }
  encoder.ClearTasks();
  if (cancelled()) {
    est.Error = "cancelled";
    return est;
  }
  TPictureSizes sizes;
  for (const std::string& path : outputs) AddPictures(path, sizes);
  if (sizes.Intra.empty()) {
    est.Error = "no picture of " + input.Path + " could be encoded";
    return est;
  }
  est.Samples = static_cast<int>(sizes.Intra.size());
  // Without a predicted picture (a one-picture input) every picture counts as intra.
  const double intra = Mean(sizes.Intra);
  const double predicted = sizes.Predicted.empty() ? intra : Mean(sizes.Predicted);
  const double pictures = std::max(1.0, std::round(seconds * fps));
  const double groups = std::ceil(pictures / kGroupOfPictures);
  est.VideoBytes = static_cast<int64_t>(groups * intra + (pictures - groups) * predicted);
  if (input.HasAudio) est.AudioBytes = static_cast<int64_t>(64000.0 / 8 * seconds);
  // The MP4 index: a size per picture and per audio frame (1024 samples), a key-frame entry per
  // group, chunk offsets, and the fixed boxes.
  const double audio_frames = input.HasAudio ? seconds * (job.Audio.Rate > 0 ? job.Audio.Rate : 48000) / 1024 : 0;
  est.ContainerBytes = static_cast<int64_t>(2048 + 4 * pictures + 4 * groups + 4 * audio_frames + 16 * seconds);
  est.Bytes = est.VideoBytes + est.AudioBytes + est.ContainerBytes;
  return est;
}

int64_t OutputSizeBound(const TProbedInput& input) {
  if (input.Duration <= 0 || input.ClockMayJump) return -1;
  const TPicturePlan plan = PlanPicture(input);
  if (plan.Width <= 0 || plan.Height <= 0 || plan.Rate.num <= 0 || plan.Rate.den <= 0) return -1;
  // Uniform noise in all three planes, the worst the encoder meets, took 10.3 bits a pixel at the
  // job's quantiser; a scaled picture is smoother than that.
  constexpr double kMostBitsPerPixel = 16;
  const double seconds = static_cast<double>(input.Duration) / 1e6;
  const double pictures = std::ceil(seconds * plan.Rate.num / plan.Rate.den) + 2;
  const double picture_bytes = static_cast<double>(plan.Width) * plan.Height * kMostBitsPerPixel / 8;
  // The audio encoder keeps to its rate over a second or so; the index takes a few bytes a picture
  // and audio frame.
  const double audio = input.HasAudio ? 64000.0 / 8 * (seconds + 2) * 1.1 : 0;
  const double container = 4096 + 16 * pictures + 64 * seconds;
  return static_cast<int64_t>(pictures * picture_bytes + audio + container);
}

int64_t FreeSpace(const std::string& folder) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

TFitCheck CheckFits(int64_t predicted, int64_t free, int64_t cluster, bool fat32) {
  TFitCheck fit;
  fit.Free = free;
  if (predicted < 0) return fit;
  const int64_t with_margin = predicted + predicted * 15 / 100;
  fit.Needed = with_margin + 2 * std::max<int64_t>(cluster, 4096);
  if (fat32 && with_margin > kFat32MaxFile) {
    fit.TooLargeForOneFile = true;
    fit.Parts = static_cast<int>((with_margin + kPartBytes - 1) / kPartBytes);
    fit.Needed += 2 * (fit.Parts - 1) * std::max<int64_t>(cluster, 4096);
  }
  if (free >= 0 && fit.Needed > free) {
    fit.Fits = false;
    fit.Why = Format("needs about %lld MB, the player has %lld MB free",
                     static_cast<long long>((fit.Needed + 999999) / 1000000), static_cast<long long>(free / 1000000));
  }
  return fit;
}

namespace {
constexpr long kMsdosMagic = 0x4d44;  // what the kernel's vfat and msdos drivers report
}  // namespace

bool OnFat32(const std::string& folder) {
  struct statfs fs;
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == kMsdosMagic;
}

TFitCheck CheckFits(const TSizeEstimate& est, const std::string& video_dir) {
  struct statfs fs;
  const bool known = ::statfs(video_dir.c_str(), &fs) == 0;
  return CheckFits(est.Bytes, FreeSpace(video_dir), known ? static_cast<int64_t>(fs.f_bsize) : 0,
                   known && fs.f_type == kMsdosMagic);
}

std::string SizeText(int64_t bytes) {
  if (bytes < 0) return "?";
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return Format("%.1f GB", b / 1e9);
  if (b >= 10e6) return Format("%.0f MB", b / 1e6);
  if (b >= 1e6) return Format("%.1f MB", b / 1e6);
  return Format("%.0f KB", std::max(1.0, std::ceil(b / 1e3)));
}

void TSizeEstimator::Start(const TProbedInput& input, TDone done) {
  Cancel();
  cancelled_ = false;
  finished_ = false;
  alive_ = TAlive();
  thread_ = std::thread([this, alive = alive_, input, done = std::move(done)] {
    TFFDecoder decoder;
    TSizeEstimate est;
    if (!decoder.LoadAVLib(ApplicationFolder() + "LibAV")) est.Error = decoder.LastErrMsg();
    else est = EstimateOutputSize(decoder, input, &cancelled_);
    if (!cancelled_ && done) alive.Post([done, est] { done(est); });
    finished_ = true;
  });
}

void TSizeEstimator::Cancel() {
  alive_.Cut();
  cancelled_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qarv
