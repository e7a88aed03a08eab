// The video path: frame-rate synchronisation (duplicates and drops), frame limits, forced key
// frames, a picture size that changes in mid-stream, the hooks and preview pictures, the
// statistics file and deinterlacing.
#include <algorithm>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

#include "avlib/entry_points.h"
#include "decoder/rotation.h"
#include "engine/deinterlace.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace fs = std::filesystem;

namespace {

class VideoPathTest : public EngineTest {
protected:

  std::string Clip(const std::string& name, AVRational rate, double duration, int width = 160, int height = 120,
                   const std::string& audio = "") {
    TClipSpec spec;
    spec.video_codec = "mpeg4";
    spec.audio_codec = audio;
    spec.width = width;
    spec.height = height;
    spec.frame_rate = rate;
    spec.duration = duration;
    spec.gop_size = 5;
    return MakeClip(name, spec);
  }
  // Two MPEG-2 transport streams one after the other, 25 pictures each: the second one's are
  // smaller. The second one alone is in `second`.
  std::string ChangingClip(std::string* second = nullptr) {
    TClipSpec spec;
    spec.format = "mpegts";
    spec.video_codec = "mpeg2video";
    spec.duration = 1.0;
    spec.width = 320;
    spec.height = 240;
    const std::string first = MakeClip("first.ts", spec);
    spec.width = 160;
    spec.height = 120;
    const std::string small = MakeClip("second.ts", spec);
    if (second) *second = small;
    const std::string joined = Out("changing.ts");
    std::ofstream out(joined, std::ios::binary);
    out << std::ifstream(first, std::ios::binary).rdbuf() << std::ifstream(small, std::ios::binary).rdbuf();
    return joined;
  }
};

// The lines telling that an input's pictures changed their size.
std::vector<std::string> SizeChangeLines(const TLogCapture& log) {
  std::vector<std::string> found;
  for (const auto& line : log.lines)
    if (line.find("frame size changed") != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace

// Each output frame is either an input picture or a duplicate of one, and the counters say how
// many of each: out = in + dup - drop.
TEST_F(VideoPathTest, DuplicatesAndDropsFollowTheRateMethod) {
  const struct {
    const char* name;
    int in_fps;
    const char* out_rate;
    const char* vsync;  // empty: automatic
    const char* container;
    bool dups, drops;
    double out_fps;  // 0: the input's pictures as they come
  } cases[] = {
      {"constant up", 10, "30", "", "mp4", true, false, 30},
      {"constant down", 50, "25", "", "mp4", false, true, 25},
      {"constant forced", 10, "30", "1", "mkv", true, false, 30},
      {"variable by format", 10, "30", "", "mkv", false, false, 0},
      {"variable", 10, "30", "2", "mp4", false, false, 0},
      {"passthrough", 10, "30", "0", "mkv", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = Clip(std::string("in") + std::to_string(c.in_fps) + ".mkv", AVRational{c.in_fps, 1}, 1.0);
    const std::string output = Out(std::string("sync.") + c.container);
    TOptions options = {{"vcodec", "mpeg4"}, {"r", c.out_rate}};
    if (*c.vsync) options.push_back({"vsync", c.vsync});
    auto e = Engine(input, output, options);
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    const int dup = e->nb_frames_dup, drop = e->nb_frames_drop;
    e.reset();
    const TFileFacts in = ReadBack(input), out = ReadBack(output);
    const TStreamFacts* vi = in.First(AVMEDIA_TYPE_VIDEO);
    const TStreamFacts* vo = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(vi && vo);
    EXPECT_EQ(out.decode_errors, 0);
    EXPECT_EQ(dup > 0, c.dups) << dup;
    EXPECT_EQ(drop > 0, c.drops) << drop;
    EXPECT_EQ(vo->frames, vi->frames + dup - drop);
    ASSERT_FALSE(vo->pts.empty());
    if (c.out_fps > 0) {
      // A constant rate from the first picture to the last one.
      const int64_t period = std::llround(1000000 / c.out_fps);
      for (size_t i = 1; i < vo->pts.size(); ++i) EXPECT_NEAR(vo->pts[i] - vo->pts[i - 1], period, 1000) << i;
      EXPECT_NEAR(vo->pts.back(), vi->pts.back(), period * 1.1);
    } else {
      // The input's times are kept: one picture every 1/in_fps seconds.
      ASSERT_EQ(vo->pts.size(), vi->pts.size());
      for (size_t i = 1; i < vo->pts.size(); ++i)
        EXPECT_NEAR(vo->pts[i] - vo->pts[0], vi->pts[i] - vi->pts[0], 1000000 / 30 / 2) << i;
    }
  }
}

TEST_F(VideoPathTest, TheVideoFrameLimitEndsTheConversion) {
  const std::string input = Clip("long.mkv", AVRational{25, 1}, 2.0, 160, 120, "aac");
  const std::string output = Out("limited.mp4");
  auto e = Engine(input, output, {{"vcodec", "mpeg4"}, {"acodec", "aac"}, {"vframes", "10"}});
  e->StartConvert(false);
  EXPECT_FALSE(e->FatalException) << e->FatalMessage;
  EXPECT_TRUE(e->Finished);
  e.reset();
  const TFileFacts out = ReadBack(output);
  ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->frames, 10);
  EXPECT_EQ(ShownFrameNumbers(output), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The audio stops with the video, long before the input's two seconds.
  ASSERT_NE(out.First(AVMEDIA_TYPE_AUDIO), nullptr);
  EXPECT_LT(out.First(AVMEDIA_TYPE_AUDIO)->duration, 1.0);
}

// A damaged program stream (kept from a fuzz run): its first pictures carry no presentation time,
// so the time limit on packets lets them in, and decode with times 11938 s ahead of the sound. The
// copies that would fill that gap stop at the limit instead of running to three hours.
TEST_F(VideoPathTest, ATimeLimitStopsTheCopiesOfAPictureTimedFarAhead) {
  const std::string input = std::string(QARV_FUZZ_REGRESSIONS) + "/convert/mpeg-ps-pictures-timed-hours-ahead";
  const std::string output = Out("far_ahead.mp4");
  auto e = Engine(input, output, {{"vcodec", "mpeg4"}, {"acodec", "aac"}, {"r", "25"}, {"t", "0.5"}});
  e->StartConvert(false);
  EXPECT_FALSE(e->FatalException) << e->FatalMessage;
  const int dup = e->nb_frames_dup;
  e.reset();
  EXPECT_LE(dup, 12);
  const TFileFacts out = ReadBack(output);
  const TStreamFacts* video = out.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_LE(video->frames, 13);  // the pictures that start within 0.5 s at 25 a second
  ASSERT_FALSE(video->pts.empty());
  EXPECT_LT(video->pts.back(), 500000);
}

TEST_F(VideoPathTest, AStopDuringDuplicationEndsBeforeTheNextCopy) {
  // 5 pictures a second made into 30: each picture becomes six frames.
  const std::string input = Clip("slow.mkv", AVRational{5, 1}, 1.0);
  const std::string output = Out("dup_stop.mp4");
  auto e = Engine(input, output, {{"vcodec", "mpeg4"}, {"r", "30"}});
  std::vector<int> hooked;
  e->OnOutputVideoHook = [&](TCustomFFmpeg* sender, TBitmap&, int frame, int64_t, bool& update, bool&) {
    update = false;
    hooked.push_back(frame);
    if (frame == 4) sender->Stop(false);  // the 3rd copy of the second picture
  };
  e->StartConvert(false);
  EXPECT_FALSE(e->FatalException) << e->FatalMessage;
  EXPECT_FALSE(e->Finished);
  EXPECT_EQ(hooked, (std::vector<int>{1, 2, 3, 4}));
  e.reset();
  const TFileFacts out = ReadBack(output);
  ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->frames, 4);
  EXPECT_EQ(out.decode_errors, 0);
}

TEST_F(VideoPathTest, ForcedKeyFramesAreIntraFrames) {
  const std::string input = Clip("kf.mkv", AVRational{25, 1}, 2.0);
  const std::string output = Out("kf.mkv");
  auto e = Engine(input, output, {{"vcodec", "mpeg4"}, {"g", "1000"}, {"sc_threshold", "1000000000"}, {"force_key_frames", "0.5,1.2"}});
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  e.reset();
  // The key frames of the output, in frame numbers.
  std::vector<int> keys;
  AVFormatContext* ic = nullptr;
  ASSERT_GE(FF.avformat_open_input(&ic, output.c_str(), nullptr, nullptr), 0);
  AVPacket* pkt = FF.av_packet_alloc();
  for (int n = 0; FF.av_read_frame(ic, pkt) >= 0; ++n) {
    if (pkt->flags & AV_PKT_FLAG_KEY) keys.push_back(n);
    FF.av_packet_unref(pkt);
  }
  FF.av_packet_free(&pkt);
  FF.avformat_close_input(&ic);
  EXPECT_EQ(keys, (std::vector<int>{0, 13, 30}));  // 0.5 s is 12.5 frames in, 1.2 s is 30
}

TEST_F(VideoPathTest, APictureSizeChangeInMidStreamIsScaledToTheOutputSize) {
  std::string second;
  const std::string joined = ChangingClip(&second);
  // Through a filter graph the change is still one of the decoded pictures, not of the graph's.
  const struct {
    const char* size;
    const char* filter;  // empty: none
  } cases[] = {{"320x240", ""}, {"640x480", ""}, {"640x480", "null"}};
  for (const auto& [size, filter] : cases) {
    SCOPED_TRACE(std::string(size) + " " + filter);
    const std::string output = Out(std::string("resized") + size + filter + ".mp4");
    TLogCapture log;
    TOptions options = {{"vcodec", "mpeg4"}, {"s", size}};
    if (*filter) options.push_back({"vf", filter});
    auto e = Engine(joined, output, options);
    e->StartConvert(false);
    EXPECT_FALSE(e->FatalException) << e->FatalMessage;
    e.reset();
    EXPECT_EQ(SizeChangeLines(log), (std::vector<std::string>{"Input Stream #0.0 frame size changed to 160x120, yuv420p"}));
    const TFileFacts out = ReadBack(output);
    const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->width, std::stoi(size));
    EXPECT_EQ(out.decode_errors, 0);
    EXPECT_GE(v->frames, 48);  // both parts
    // Half a second into the second part: its picture, scaled up to the output size. (The band
    // with the frame number is read at the part's own size.)
    std::vector<uint8_t> small, got, ref;
    double shown = 0;
    ASSERT_TRUE(PictureAt(output, 1.5, 160, 120, small, &shown));
    const int n = FrameIndexFromBGR24(small.data(), 160, 120, 160 * 3);
    EXPECT_NEAR(n, 12, 2);
    ASSERT_TRUE(PictureAt(output, shown, v->width, v->height, got));
    ASSERT_TRUE(PictureAt(second, n / 25.0, v->width, v->height, ref));
    EXPECT_GE(Psnr(got, ref), 25.0);
  }
}

// A filter graph is made for the size of the pictures going into it. When the decoded pictures
// change their size it is made anew, and the encoder still gets every picture at its own size:
// also when the graph had no scaling stage because the first pictures already had that size.
TEST_F(VideoPathTest, AFilterGraphFollowsAPictureSizeChangeInMidStream) {
  std::string second;
  const std::string joined = ChangingClip(&second);
  const TFileFacts in = ReadBack(joined);
  ASSERT_NE(in.First(AVMEDIA_TYPE_VIDEO), nullptr);
  const int pictures = in.First(AVMEDIA_TYPE_VIDEO)->frames;
  const struct {
    const char* size;
    const char* filter;
    bool flipped;
  } cases[] = {{"320x240", "hflip", true}, {"320x240", "null", false}, {"640x480", "hflip", true}};
  // BGR24 rows mirrored left to right, as hflip shows them.
  auto mirror = [](std::vector<uint8_t>& bgr, int width, int height) {
    for (int y = 0; y < height; ++y)
      for (int l = 0, r = width - 1; l < r; ++l, --r)
        std::swap_ranges(bgr.begin() + (y * width + l) * 3, bgr.begin() + (y * width + l + 1) * 3,
                         bgr.begin() + (y * width + r) * 3);
  };
  for (const auto& [size, filter, flipped] : cases) {
    SCOPED_TRACE(std::string(size) + " " + filter);
    const int width = std::stoi(size), height = width * 3 / 4;
    const std::string output = Out(std::string("refiltered") + size + filter + ".mp4");
    TLogCapture log;
    auto e = Engine(joined, output, {{"vcodec", "mpeg4"}, {"s", size}, {"vf", filter}});
    std::vector<std::pair<int, int>> sizes;  // of each picture handed to the encoder
    e->OnOutputVideoHook = [&](TCustomFFmpeg*, TBitmap& bmp, int, int64_t, bool& update, bool&) {
      sizes.emplace_back(bmp.Width(), bmp.Height());
      update = false;
    };
    e->StartConvert(false);
    EXPECT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_TRUE(e->Finished);
    const int dup = e->nb_frames_dup, drop = e->nb_frames_drop;
    e.reset();
    EXPECT_EQ(SizeChangeLines(log), (std::vector<std::string>{"Input Stream #0.0 frame size changed to 160x120, yuv420p"}));
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>(sizes.size(), {width, height})));
    const TFileFacts out = ReadBack(output);
    const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->width, width);
    EXPECT_EQ(v->height, height);
    EXPECT_EQ(out.decode_errors, 0);
    // Every picture of both parts, none lost with the old graph.
    EXPECT_EQ(v->frames, static_cast<int>(sizes.size()));
    EXPECT_EQ(v->frames, pictures + dup - drop);
    EXPECT_GE(pictures, 48);
    // Half a second into the second part: its picture, through the filter and at the output size.
    std::vector<uint8_t> small, got, ref;
    double shown = 0;
    ASSERT_TRUE(PictureAt(output, 1.5, 160, 120, small, &shown));
    if (flipped) mirror(small, 160, 120);
    const int n = FrameIndexFromBGR24(small.data(), 160, 120, 160 * 3);
    EXPECT_NEAR(n, 12, 2);
    ASSERT_TRUE(PictureAt(output, shown, width, height, got));
    ASSERT_TRUE(PictureAt(second, n / 25.0, width, height, ref));
    if (flipped) mirror(ref, width, height);
    EXPECT_GE(Psnr(got, ref), 25.0);
  }
}

// With autorotate a quarter-turned input comes out upright, also after its pictures change size
// in mid-stream and the graph is made anew; without it the pictures stay as stored.
TEST_F(VideoPathTest, TurnedPicturesStayUprightAcrossAGraphRebuild) {
  std::string second;
  const std::string joined = ChangingClip(&second);
  // Quarter-turned pictures of `w`x`h` (BGR24) turned back a quarter counter-clockwise.
  auto turn_back = [](const std::vector<uint8_t>& bgr, int w, int h) {
    std::vector<uint8_t> out(bgr.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        std::copy_n(&bgr[(static_cast<size_t>(y) * w + x) * 3], 3, &out[(static_cast<size_t>(w - 1 - x) * h + y) * 3]);
    return out;
  };
  for (const bool autorotate : {true, false}) {
    SCOPED_TRACE(autorotate ? "autorotate" : "as stored");
    const std::string output = Out(autorotate ? "turned.mp4" : "stored.mp4");
    auto e = Engine(joined, output, {{"vcodec", "mpeg4"}, {"s", autorotate ? "240x320" : "320x240"}});
    e->autorotate = autorotate;
    // A transport stream carries no display matrix: the input is told it has one.
    ASSERT_TRUE(WriteDisplayRotation(e->input_files[0]->streams[0], -90));
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    e.reset();
    const TFileFacts out = ReadBack(output);
    ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->width, autorotate ? 240 : 320);
    EXPECT_GE(out.First(AVMEDIA_TYPE_VIDEO)->frames, 48);
    // One picture of each part, turned back and compared with its source at 320x240.
    const struct {
      double at;
      std::string source;
      double source_at;
    } parts[] = {{0.5, Out("first.ts"), 0.5}, {1.5, second, 0.5}};
    for (const auto& part : parts) {
      std::vector<uint8_t> got, ref;
      ASSERT_TRUE(PictureAt(output, part.at, autorotate ? 240 : 320, autorotate ? 320 : 240, got));
      if (autorotate) {
        EXPECT_STREQ(MarkerCorner(got.data(), 240, 320, 240 * 3), "top-left");
        got = turn_back(got, 240, 320);
      } else {
        EXPECT_STREQ(MarkerCorner(got.data(), 320, 240, 320 * 3), "bottom-left");
      }
      // The source picture shown at that time, give or take two frames of the join.
      double best = 0;
      for (int k = -2; k <= 2; ++k) {
        ASSERT_TRUE(PictureAt(part.source, part.source_at + k * 0.04, 320, 240, ref));
        best = std::max(best, Psnr(got, ref));
      }
      EXPECT_GE(best, 25.0) << part.at;
    }
  }
}

// A filter graph that makes the pictures another size or format changes nothing in the input:
// no size change is reported.
TEST_F(VideoPathTest, AFilterGraphThatResizesReportsNoSizeChange) {
  const std::string input = Clip("steady.mkv", AVRational{25, 1}, 0.4);
  const struct {
    const char* name;
    TOptions options;
    int width, height;
  } cases[] = {
      {"output size", {{"vcodec", "mpeg4"}, {"s", "320x240"}, {"vf", "null"}}, 320, 240},
      {"scaling filter", {{"vcodec", "mpeg4"}, {"vf", "scale=80:60"}}, 80, 60},
      {"pixel format", {{"vcodec", "huffyuv"}, {"pix_fmt", "yuv422p"}, {"vf", "null"}}, 160, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = Out("reshaped.mkv");
    TLogCapture log;
    auto e = Engine(input, output, c.options);
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    e.reset();
    EXPECT_EQ(SizeChangeLines(log), std::vector<std::string>{});
    const TFileFacts out = ReadBack(output);
    const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->width, c.width);
    EXPECT_EQ(v->height, c.height);
    EXPECT_EQ(v->frames, 10);
  }
}

TEST_F(VideoPathTest, TheOutputHookMayEditFramesOrStopItself) {
  const std::string input = Clip("hook.mkv", AVRational{25, 1}, 0.4);
  const struct {
    const char* name;
    bool update, stop;
    int calls;
    bool black;
  } cases[] = {{"draws black", true, false, 10, true}, {"stops at once", false, true, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = Out("hooked.mkv");
    auto e = Engine(input, output, {{"vcodec", "mpeg4"}, {"qscale", "2"}});
    int calls = 0;
    e->OnOutputVideoHook = [&](TCustomFFmpeg*, TBitmap& bmp, int, int64_t, bool& update, bool& stop) {
      ++calls;
      if (c.update) bmp.Fill(0);
      update = c.update;
      stop = c.stop;
    };
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(static_cast<bool>(e->OnOutputVideoHook), !c.stop);
    e.reset();
    std::vector<uint8_t> got, ref;
    ASSERT_TRUE(PictureAt(output, 0.2, 160, 120, got));
    ASSERT_TRUE(PictureAt(input, 0.2, 160, 120, ref));
    const double mean = std::accumulate(got.begin(), got.end(), 0.0) / static_cast<double>(got.size());
    if (c.black) EXPECT_LT(mean, 20.0);
    else EXPECT_GE(Psnr(got, ref), 25.0);
  }
}

TEST_F(VideoPathTest, TheInputHookSeesEveryDecodedPictureWithItsNumberAndTime) {
  const std::string input = Clip("ihook.mkv", AVRational{25, 1}, 0.4);
  auto e = Engine(input, Out("ihook.mkv"), {{"vcodec", "mpeg4"}});
  std::vector<int> numbers, shown;
  std::vector<int64_t> times;
  e->OnInputVideoHook = [&](TCustomFFmpeg*, TBitmap& bmp, int frame, int64_t pts, bool& update, bool&) {
    numbers.push_back(frame);
    times.push_back(pts);
    shown.push_back(FrameIndexFromBGR24(bmp.Bits(), bmp.Width(), bmp.Height(), bmp.Stride()));
    update = false;
  };
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  ASSERT_EQ(numbers.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(numbers[i], i + 1);
    EXPECT_EQ(shown[i], i);
    EXPECT_NEAR(static_cast<double>(times[i]), i * 40000.0, 1000.0);
  }
}

namespace {

class TFakePreviewer : public TPreviewer {
public:
  explicit TFakePreviewer(int* paints, int open_for) : paints_(paints), open_for_(open_for) {}
  bool PaintFrame(const TBitmap&, int, int64_t) override { return ++*paints_ < open_for_; }

private:
  int* paints_;
  int open_for_;
};

}  // namespace

TEST_F(VideoPathTest, PreviewPicturesComeAtMostOncePerInterval) {
  const std::string input = Clip("preview.mkv", AVRational{25, 1}, 0.8);
  for (int64_t interval : {0, 100000}) {
    SCOPED_TRACE(interval);
    auto e = Engine(input, Out("preview.mkv"), {{"vcodec", "mpeg4"}});
    // A clock that moves 40 ms each time it is read: the preview interval is counted in reads.
    int64_t clock = 0;
    e->TimeSource = [&] { return clock += 40000; };
    e->PreviewInterval = interval;
    e->SetPostHooks(TPostHooks{phBitmap});
    std::vector<int> frames;
    e->OnPreviewBitmap = [&](TCustomFFmpeg*, TBitmap& bmp, int frame, int64_t) {
      frames.push_back(frame);
      EXPECT_EQ(bmp.Width(), 160);
    };
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    if (interval == 0) {
      EXPECT_EQ(frames.size(), 20u);
    } else {
      EXPECT_GT(frames.size(), 1u);
      EXPECT_LT(frames.size(), 20u);
    }
  }
}

TEST_F(VideoPathTest, AClosedPreviewWindowTurnsThePreviewOff) {
  const std::string input = Clip("window.mkv", AVRational{25, 1}, 0.4);
  auto e = Engine(input, Out("window.mkv"), {{"vcodec", "mpeg4"}});
  e->PreviewInterval = -1;
  e->SetPostHooks(TPostHooks{phPreview});
  int paints = 0;
  e->OutputVideoHook.Previewer = std::make_unique<TFakePreviewer>(&paints, 3);
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  EXPECT_EQ(paints, 3);
  EXPECT_FALSE(e->PostHooks.Contains(phPreview));
  EXPECT_EQ(e->OutputVideoHook.Previewer, nullptr);
}

// The post hooks may be changed from another thread while the preview handler or the preview
// window shows a picture (one that waits for that thread, say). The change is handed to a helper
// and waited for a bounded time, so that a change waiting for the picture shows as a failure.
TEST_F(VideoPathTest, PostHooksChangeWhileAPreviewPictureIsShown) {
  const std::string input = Clip("change.mkv", AVRational{25, 1}, 0.4);
  for (TPostHook hook : {phBitmap, phPreview}) {
    SCOPED_TRACE(hook);
    auto e = Engine(input, Out("change.mkv"), {{"vcodec", "mpeg4"}});
    e->PreviewInterval = -1;
    e->SetPostHooks(TPostHooks{hook});
    std::vector<std::thread> helpers;
    std::vector<bool> changed;
    auto turn_off = [&] {
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      helpers.emplace_back([&e, done] {
        e->SetPostHooks(TPostHooks{});
        done->set_value();
      });
      changed.push_back(finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    };
    class TWindow : public TPreviewer {
    public:
      explicit TWindow(std::function<void()> paint) : paint_(std::move(paint)) {}
      bool PaintFrame(const TBitmap&, int, int64_t) override {
        paint_();
        return true;
      }

    private:
      std::function<void()> paint_;
    };
    if (hook == phBitmap) {
      e->OnPreviewBitmap = [&](TCustomFFmpeg*, TBitmap& bmp, int, int64_t) {
        EXPECT_EQ(bmp.Width(), 160);
        turn_off();
      };
    } else {
      e->OutputVideoHook.Previewer = std::make_unique<TWindow>(turn_off);
    }
    e->StartConvert(false);
    for (auto& t : helpers) t.join();
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_EQ(changed, std::vector<bool>{true});  // one picture, and none after the change
    EXPECT_TRUE(e->PostHooks.Empty());
    EXPECT_EQ(e->OutputVideoHook.Previewer, nullptr);
  }
}

TEST_F(VideoPathTest, TheStatisticsFileHasALinePerEncodedFrame) {
  const std::string input = Clip("stats.mkv", AVRational{25, 1}, 0.4);
  const std::string stats = Out("vstats.log");
  auto e = Engine(input, Out("stats.mkv"), {{"vcodec", "mpeg4"}, {"qscale", "3"}, {"vstats_file", stats}});
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  e.reset();
  std::ifstream in(stats);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("frame= ", 0), 0u) << line;
    EXPECT_NE(line.find("q= 3.0 "), std::string::npos) << line;
    EXPECT_NE(line.find(" type= "), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 10);
}

TEST(Deinterlace, RebuildsTheBottomFieldFromTheTopField) {
  // A comb: even lines 100, odd lines 200 (a second field that does not belong to the first).
  const int w = 8, h = 8;
  std::vector<uint8_t> src(w * h), dst(w * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src[y * w + x] = y % 2 ? 200 : 100;
  uint8_t* d[4] = {dst.data()};
  const uint8_t* s[4] = {src.data()};
  const int ls[4] = {w};
  ASSERT_EQ(DeinterlacePicture(d, ls, s, ls, AV_PIX_FMT_GRAY8, w, h), 0);
  for (int y = 0; y < h; ++y) {
    if (y % 2 == 0 || (y >= 3 && y < h - 1)) {
      for (int x = 0; x < w; ++x) EXPECT_EQ(dst[y * w + x], 100) << y;  // the comb is gone
    }
  }
  // A picture without a second field stays as it is.
  std::fill(src.begin(), src.end(), 77);
  ASSERT_EQ(DeinterlacePicture(d, ls, s, ls, AV_PIX_FMT_GRAY8, w, h), 0);
  EXPECT_EQ(dst, src);
}

TEST(Deinterlace, RefusesFormatsAndSizesItCannotDo) {
  std::vector<uint8_t> buf(64 * 64 * 4);
  uint8_t* d[4] = {buf.data(), buf.data(), buf.data(), nullptr};
  const uint8_t* s[4] = {buf.data(), buf.data(), buf.data(), nullptr};
  const int ls[4] = {64, 64, 64, 0};
  EXPECT_EQ(DeinterlacePicture(d, ls, s, ls, AV_PIX_FMT_RGB24, 16, 16), -1);
  EXPECT_EQ(DeinterlacePicture(d, ls, s, ls, AV_PIX_FMT_YUV420P, 18, 16), -1);
  EXPECT_EQ(DeinterlacePicture(d, ls, s, ls, AV_PIX_FMT_YUV420P, 16, 14), -1);
  EXPECT_EQ(DeinterlacePicture(d, ls, s, ls, AV_PIX_FMT_YUV420P, 16, 16), 0);
}

TEST_F(VideoPathTest, DeinterlacingKeepsTheConversionGoing) {
  const std::string input = Clip("inter.mkv", AVRational{25, 1}, 0.4);
  const std::string output = Out("deint.mkv");
  auto e = Engine(input, output, {{"vcodec", "mpeg4"}, {"deinterlace", "1"}});
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  e.reset();
  std::vector<uint8_t> got, ref;
  ASSERT_TRUE(PictureAt(output, 0.2, 160, 120, got));
  ASSERT_TRUE(PictureAt(input, 0.2, 160, 120, ref));
  // Progressive pictures survive the field filter nearly unchanged.
  EXPECT_GE(Psnr(got, ref), 20.0);
}

// With threads, the encoder's own threads scale the pictures and the audio is encoded beside
// them; the loop scales itself while an output hook needs the scaled picture. Every path, and a
// switch between them in mid-stream, writes the same file as one thread.
TEST_F(VideoPathTest, ThreadsWriteTheSameFileAsOneThreadOnEveryPicturePath) {
  const std::string changing = ChangingClip();
  const std::string steady = Clip("steady.mkv", AVRational{25, 1}, 1.0, 160, 120, "aac");
  enum class THook { None, Throughout, OnThenOff };
  const struct {
    const char* name;
    const std::string& input;
    TOptions options;
    THook hook;
  } cases[] = {
      {"size change in mid-stream", changing, {{"vcodec", "mpeg4"}, {"s", "96x64"}}, THook::None},
      {"repeated pictures", steady, {{"vcodec", "mpeg4"}, {"s", "96x64"}, {"r", "60"}, {"vsync", "1"}}, THook::None},
      {"output hook", steady, {{"vcodec", "mpeg4"}, {"s", "96x64"}}, THook::Throughout},
      {"output hook on, then off", steady, {{"vcodec", "mpeg4"}, {"s", "96x64"}}, THook::OnThenOff},
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string files[2];
    int hook_calls[2] = {0, 0};
    for (const int threads : {1, 0}) {
      const std::string output = Out("paths-" + std::to_string(threads) + ".mp4");
      auto e = NewEngine();
      e->thread_count = threads;
      ASSERT_TRUE(e->OpenInputFile(c.input)) << e->LastErrMsg;
      for (const auto& [name, value] : c.options) e->ParseOption(name, value);
      ASSERT_GE(e->OpenOutputFile(output, false), 1) << e->LastErrMsg;
      int& calls = hook_calls[threads == 0];
      auto hook = [&calls, off = c.hook == THook::OnThenOff](TCustomFFmpeg*, TBitmap&, int, int64_t, bool& update,
                                                             bool& stop) {
        update = false;
        stop = off && ++calls == 8;
      };
      if (c.hook == THook::Throughout) e->OnOutputVideoHook = hook;
      if (c.hook == THook::OnThenOff) {
        // The output hook comes on at the tenth decoded picture and goes off eight pictures later.
        e->OnInputVideoHook = [&e, hook](TCustomFFmpeg*, TBitmap&, int frame, int64_t, bool& update, bool&) {
          update = false;
          if (frame == 10) e->OnOutputVideoHook = hook;
        };
      }
      e->StartConvert(false);
      ASSERT_FALSE(e->FatalException) << e->FatalMessage;
      ASSERT_TRUE(e->Finished);
      e.reset();
      files[threads == 0] = bytes(output);
    }
    ASSERT_GT(files[0].size(), 1000u);
    EXPECT_TRUE(files[1] == files[0]);
    if (c.hook == THook::OnThenOff) {
      EXPECT_EQ(hook_calls[1], 8);
    }
    const TFileFacts out = ReadBack(Out("paths-0.mp4"));
    const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->width, 96);
    if (c.options.size() > 2) {
      EXPECT_GE(v->frames, 58);  // every picture twice at 60 per second
    }
  }
}
