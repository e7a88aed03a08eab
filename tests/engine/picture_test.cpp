// What the player shows, judged as a viewer would: the job converts sources made by the ffmpeg
// program (circles in every shape of frame and pixel, turned, boxed in black, fading; HD colour
// bars; HDR; an interlaced moving bar; a 50 fps clip) and the pictures it wrote are measured.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/input_probe.h"
#include "app/picture_plan.h"
#include "avlib/entry_points.h"
#include "decoder/rotation.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
using namespace qarv::testing_support;

namespace {

class PictureTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the ffmpeg program is not installed: it makes these sources";
  }

  std::string Path(const std::string& name) const { return (temp_.Path() / name).string(); }

  // Runs the ffmpeg program with `args` (quoted by the caller) writing `name`; its path.
  std::string Make(const std::string& name, const std::string& args) {
    const std::string out = Path(name);
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // The job's conversion of `input`; the output's path.
  std::string Convert(const std::string& input) {
    const std::string output = input + ".player.mp4";
    auto e = std::make_unique<TCustomFFmpeg>(20);
    EXPECT_TRUE(ConfigureJob(*e, input, output)) << e->LastErrMsg;
    e->StartConvert(false);
    EXPECT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_TRUE(e->Finished);
    return output;
  }

  // The output's picture at `seconds` as BGR rows, decoded as the player decodes: BT.601.
  std::vector<uint8_t> Picture(const std::string& output, double seconds, int& width, int& height) {
    const TFileFacts facts = ReadBack(output);
    const TStreamFacts* v = facts.First(AVMEDIA_TYPE_VIDEO);
    std::vector<uint8_t> bgr;
    if (!v) {
      ADD_FAILURE() << output << " has no video";
      return bgr;
    }
    width = v->width;
    height = v->height;
    EXPECT_TRUE(PictureAt(output, seconds, width, height, bgr)) << output;
    return bgr;
  }

  fixtures::TTempFolder temp_;
};

// The bounding box of the bright pixels (all three channels above 170).
struct TBox {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

TBox BrightBox(const std::vector<uint8_t>& bgr, int w, int h) {
  TBox b;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &bgr[(static_cast<size_t>(y) * w + x) * 3];
      if (p[0] > 170 && p[1] > 170 && p[2] > 170) {
        b.left = std::min(b.left, x);
        b.right = std::max(b.right, x);
        b.top = std::min(b.top, y);
        b.bottom = std::max(b.bottom, y);
      }
    }
  return b;
}

// Writes `path` (Matroska) holding one DVD subtitle stream for a `width` x `height` video: for
// each cue (start, end in seconds) a white box of `box_w` x `box_h` pixels with a black edge at
// (x, y).
bool WriteDvdSubtitles(const std::string& path, int width, int height,
                       const std::vector<std::pair<double, double>>& cues, int x, int y, int box_w, int box_h) {
  const AVCodec* codec = FF.avcodec_find_encoder_by_name("dvdsub");
  AVCodecContext* enc = codec ? FF.avcodec_alloc_context3(codec) : nullptr;
  AVFormatContext* oc = nullptr;
  AVPacket* pkt = FF.av_packet_alloc();
  bool ok = enc && pkt;
  if (ok) {
    enc->width = width;
    enc->height = height;
    enc->time_base = {1, 1000};
    ok = FF.avcodec_open2(enc, codec, nullptr) >= 0 &&
         FF.avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) >= 0;
  }
  AVStream* st = ok ? FF.avformat_new_stream(oc, nullptr) : nullptr;
  ok = st && FF.avcodec_parameters_from_context(st->codecpar, enc) >= 0 &&
       FF.avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) >= 0 &&
       FF.avformat_write_header(oc, nullptr) >= 0;
  std::vector<uint8_t> indices(static_cast<size_t>(box_w) * box_h, 1);
  for (int r = 0; r < box_h; ++r)
    for (int c = 0; c < box_w; ++c)
      if (r < 3 || r >= box_h - 3 || c < 3 || c >= box_w - 3) indices[static_cast<size_t>(r) * box_w + c] = 2;
  uint32_t palette[4] = {0x00000000, 0xffffffff, 0xff000000, 0xff808080};
  std::vector<uint8_t> buf(1 << 20);
  for (const auto& [from, to] : cues) {
    if (!ok) break;
    AVSubtitleRect rect{};
    rect.x = x;
    rect.y = y;
    rect.w = box_w;
    rect.h = box_h;
    rect.nb_colors = 4;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = indices.data();
    rect.linesize[0] = box_w;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    rect.linesize[1] = 4 * 4;
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle sub{};
    sub.num_rects = 1;
    sub.rects = rects;
    sub.pts = static_cast<int64_t>(from * AV_TIME_BASE);
    sub.end_display_time = static_cast<uint32_t>((to - from) * 1000);
    const int size = FF.avcodec_encode_subtitle(enc, buf.data(), static_cast<int>(buf.size()), &sub);
    ok = size > 0 && FF.av_new_packet(pkt, size) >= 0;
    if (!ok) break;
    std::memcpy(pkt->data, buf.data(), size);
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = static_cast<int64_t>(from * 1000);
    pkt->duration = static_cast<int64_t>((to - from) * 1000);
    FF.av_packet_rescale_ts(pkt, {1, 1000}, st->time_base);
    ok = FF.av_interleaved_write_frame(oc, pkt) >= 0;
  }
  if (ok) ok = FF.av_write_trailer(oc) >= 0;
  if (oc) {
    FF.avio_closep(&oc->pb);
    FF.avformat_free_context(oc);
  }
  FF.av_packet_free(&pkt);
  FF.avcodec_free_context(&enc);
  return ok;
}

TEST_F(PictureTest, CirclesStayRoundWhateverTheFrameThePixelsOrTheTurn) {
  // A white disc of radius R (rows) on grey, round as shown: in stored pixels its width is
  // divided by the pixels' aspect.
  auto disc = [](const char* size, const char* sar, int r, const std::string& outside = "") {
    std::string lum = "if(lte(hypot((X-W/2)*" + std::string(sar) + ",Y-H/2)," + std::to_string(r) + "),235,100)";
    if (!outside.empty()) lum = "if(" + outside + ",16," + lum + ")";
    return std::string("-f lavfi -i \"color=c=gray:s=") + size + ":r=1:d=2,format=gray,geq=lum='" + lum +
           "',fps=10,format=yuv420p,setsar=" + sar + "\"";
  };
  const std::string x264 = " -c:v libx264 -preset ultrafast -g 5 -an";
  const struct {
    const char* name;
    std::string args;
    int diameter;       // on the player, in its square pixels
    double matrix = 0;  // a display matrix to give the stream (the libraries' degrees)
  } cases[] = {
      {"16:9 HD", disc("1920x1080", "1", 300) + x264, 226},
      {"2.39:1 film", disc("1920x800", "1", 300) + x264, 225},
      {"4:3 VGA", disc("640x480", "1", 150) + x264, 301},
      {"PAL 16:9", disc("720x576", "64/45", 200) + x264, 282},
      {"PAL 4:3", disc("720x576", "16/15", 200) + x264, 334},
      {"portrait phone", disc("1080x1920", "1", 400) + x264, 200},
      {"landscape stored, turned by its matrix", disc("1280x720", "1", 300) + x264, 225, -90},
      // A 4:3 picture boxed in black inside 1920x1080: the bars go, the picture fills the height.
      {"pillarboxed", disc("1920x1080", "1", 360, "gt(abs(X-W/2),720)") + x264, 321},
      // Fading to black: the dark pictures say nothing of bars, nothing is cut.
      {"fading", disc("640x480", "1", 150) + ",fade=t=out:st=1:d=1" + x264, 301},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    // The fade belongs to the filter chain, inside the quoted source.
    if (const size_t fade = args.find(",fade="); fade != std::string::npos) {
      const size_t end = args.find(' ', fade);
      const std::string f = args.substr(fade, end - fade);
      args.erase(fade, end - fade);
      args.insert(args.rfind('"'), f);
    }
    std::string source = Make("circle" + std::to_string(n) + ".mp4", args);
    if (c.matrix != 0) {
      const std::string turned = Path("circle" + std::to_string(n) + "_turned.mp4");
      ASSERT_TRUE(Remux(source, turned, "mp4", nullptr, [&](AVFormatContext*, AVFormatContext* oc) {
        return WriteDisplayRotation(oc->streams[0], c.matrix);
      }));
      source = turned;
    }
    ++n;
    const std::string output = Convert(source);
    const TFileFacts facts = ReadBack(output);
    const TStreamFacts* v = facts.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->width, 720);
    EXPECT_EQ(v->height, 480);
    EXPECT_EQ(v->sar.num, v->sar.den) << "square pixels";
    int w = 0, h = 0;
    const auto bgr = Picture(output, 0.5, w, h);
    ASSERT_FALSE(bgr.empty());
    const TBox box = BrightBox(bgr, w, h);
    ASSERT_GT(box.height(), 0);
    EXPECT_NEAR(static_cast<double>(box.width()) / box.height(), 1.0, 0.03) << box.width() << "x" << box.height();
    EXPECT_NEAR(box.height(), c.diameter, 4);
    // Centred.
    EXPECT_NEAR(box.left + box.right, w, 6);
    EXPECT_NEAR(box.top + box.bottom, h, 6);
  }
}

// Mean absolute difference of two BGR pictures of the same size.
double MeanError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - b[i]);
  return a.empty() ? 1e9 : sum / static_cast<double>(a.size());
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The rows of the picture area (720 wide, `rows` high, `top` from the top) of a 720-wide BGR frame.
std::vector<uint8_t> Rows(const std::vector<uint8_t>& bgr, int top, int rows) {
  const size_t line = 720 * 3;
  if (bgr.size() < (top + rows) * line) return {};
  return std::vector<uint8_t>(bgr.begin() + top * line, bgr.begin() + (top + rows) * line);
}

TEST_F(PictureTest, HdColoursLookRightOnAPlayerThatDecodesBt601) {
  const std::string src =
      Make("bars709.mp4",
           "-f lavfi -i smptehdbars=s=1920x1080:r=10:d=1 -vf format=yuv420p -c:v libx264 -preset ultrafast -g 5 "
           "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv");
  // The bars as they are meant to be seen, at the player's picture size.
  const std::string ref = Path("bars709.bgr");
  Make("bars709.bgr", "-i '" + src + "' -frames:v 1 -vf scale=720:406:flags=bicubic:in_color_matrix=bt709,format=bgr24 -f rawvideo");
  const std::string output = Convert(src);
  int w = 0, h = 0;
  const auto bgr = Picture(output, 0.5, w, h);
  ASSERT_EQ(w, 720);
  ASSERT_EQ(h, 480);
  const double error = MeanError(Rows(bgr, 36, 406), ReadAll(ref));
  EXPECT_LE(error, 3.0);
  // The output says what it is.
  bool tagged = false;
  DecodeFirstStream(
      output, AVMEDIA_TYPE_VIDEO,
      [&](const AVStream* st, const AVCodecContext*) {
        tagged = st->codecpar->color_space == AVCOL_SPC_SMPTE170M && st->codecpar->color_range == AVCOL_RANGE_MPEG;
      },
      [](const AVFrame*) { return false; });
  EXPECT_TRUE(tagged) << "BT.601 limited range in the MP4";
  // And in the MPEG-4 stream itself, for players that read no MP4 colour box: a decoder told
  // nothing by the container finds it in the headers.
  int primaries = -1, transfer = -1, matrix = -1, range = -1;
  DecodeFirstStream(
      output, AVMEDIA_TYPE_VIDEO, nullptr,
      [&](const AVFrame* frame) {
        primaries = frame->color_primaries;
        transfer = frame->color_trc;
        matrix = frame->colorspace;
        range = frame->color_range;
        return false;
      },
      [](AVCodecContext* dec, const AVCodec*) {
        dec->color_primaries = AVCOL_PRI_UNSPECIFIED;
        dec->color_trc = AVCOL_TRC_UNSPECIFIED;
        dec->colorspace = AVCOL_SPC_UNSPECIFIED;
        dec->color_range = AVCOL_RANGE_UNSPECIFIED;
      });
  EXPECT_EQ(primaries, AVCOL_PRI_SMPTE170M);
  EXPECT_EQ(transfer, AVCOL_TRC_SMPTE170M);
  EXPECT_EQ(matrix, AVCOL_SPC_SMPTE170M);
  EXPECT_EQ(range, AVCOL_RANGE_MPEG);
}

// Mean HSV saturation and the 99th percentile of the brightest channel, 0..255.
struct TLook {
  double saturation = 0, peak = 0;
};

TLook Look(const std::vector<uint8_t>& bgr) {
  TLook look;
  std::vector<int> brightest;
  const size_t n = bgr.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &bgr[i * 3];
    const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
    look.saturation += hi ? 255.0 * (hi - lo) / hi : 0;
    brightest.push_back(hi);
  }
  if (!n) return look;
  look.saturation /= static_cast<double>(n);
  std::nth_element(brightest.begin(), brightest.begin() + n * 99 / 100, brightest.end());
  look.peak = brightest[n * 99 / 100];
  return look;
}

TEST_F(PictureTest, HdrIsToneMappedNotWashedOut) {
  const struct {
    const char* name;
    const char* transfer;
  } cases[] = {{"PQ", "smpte2084"}, {"HLG", "arib-std-b67"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Colourful test pictures graded for HDR, BT.2020, ten bits.
    const std::string src = Make(
        std::string("hdr_") + c.name + ".mkv",
        std::string("-f lavfi -i testsrc2=s=1280x720:r=10:d=1 -vf zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=") +
            c.transfer + ":m=bt2020nc:p=bt2020:r=tv:npl=100,format=yuv420p10le -c:v libx265 -preset ultrafast " +
            "-x265-params log-level=none -color_trc " + c.transfer +
            " -color_primaries bt2020 -colorspace bt2020nc -color_range tv");
    // A tone-mapped reference at the player's picture size.
    const std::string ref = Path(std::string("hdr_") + c.name + ".bgr");
    Make(std::string("hdr_") + c.name + ".bgr",
         "-i '" + src + "' -frames:v 1 -vf zscale=w=720:h=406:tin=" + c.transfer +
             ":min=bt2020nc:pin=bt2020:rin=tv:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
             "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,"
             "scale=in_color_matrix=bt709,format=bgr24 -f rawvideo");
    const std::string output = Convert(src);
    int w = 0, h = 0;
    const auto bgr = Picture(output, 0.0, w, h);
    ASSERT_EQ(w, 720);
    const TLook ours = Look(Rows(bgr, 36, 406)), want = Look(ReadAll(ref));
    EXPECT_NEAR(ours.saturation, want.saturation, want.saturation * 0.15);
    EXPECT_NEAR(ours.peak, want.peak, want.peak * 0.15);
  }
}

TEST_F(PictureTest, InterlacedPicturesCarryNoDoubleImage) {
  // A white bar crossing grey quickly (30 pixels a field: overlay moves it, where drawbox would
  // not), filmed at 50 fields a second and stored as 25 interlaced
  // pictures, top field first: once said so, once stored as if progressive (a capture that does
  // not know, which only the pictures' combs give away).
  const struct {
    const char* what;
    const char* field_flags;
    const char* encoder_flags;
  } cases[] = {
      {"flagged", "setfield=tff", "-flags +ildct+ilme -x264-params tff=1"},
      {"unflagged", "setfield=prog", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = Make(
        std::string("interlaced_") + c.what + ".mkv",
        std::string("-f lavfi -i \"color=c=gray:s=1920x1080:r=50:d=2[bg];color=c=white:s=160x1080:r=50:d=2[bar];"
                    "[bg][bar]overlay=x='mod(t*1500\\,1600)':y=0,tinterlace=mode=interleave_top,") +
            c.field_flags + ",format=yuv420p\" -c:v libx264 -preset ultrafast " + c.encoder_flags + " -g 5");
    const std::string output = Convert(src);
    const TFileFacts facts = ReadBack(output);
    const TStreamFacts* v = facts.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_NEAR(av_q2d(v->rate), 25.0, 1e-6);
    // Half-transparent columns on a middle row: neither grey nor white. A double image gives the
    // width the bar moves between two fields; one picture only the edges' few scaled pixels.
    double ghost = 0;
    int pictures = 0;
    for (double t : {0.3, 0.5, 0.7, 0.9}) {
      int w = 0, h = 0;
      const auto bgr = Picture(output, t, w, h);
      if (bgr.empty()) continue;
      const uint8_t* row = &bgr[static_cast<size_t>(h / 2) * w * 3];
      int columns = 0;
      for (int x = 0; x < w; ++x) {
        const int g = row[x * 3 + 1];
        columns += g > 150 && g < 205;
      }
      ghost += columns;
      ++pictures;
    }
    ASSERT_GT(pictures, 0);
    EXPECT_LE(ghost / pictures, 5.0);
  }
}

// Fine detail, sharp edges and grain are no woven fields: such pictures are left alone.
TEST_F(PictureTest, ProgressivePicturesAreNotDeinterlaced) {
  const char* sources[] = {"testsrc2=size=1920x1080:rate=30", "mandelbrot=size=1280x720:rate=25",
                           "cellauto=size=640x480:rate=25", "smptehdbars=size=1920x1080:rate=25"};
  TFFDecoder decoder;
  ASSERT_TRUE(decoder.LoadAVLib(""));
  int n = 0;
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    const std::string src = Make("progressive" + std::to_string(n++) + ".mkv",
                                 std::string("-f lavfi -i ") + source +
                                     " -t 2 -vf noise=alls=25:allf=t,format=yuv420p -c:v libx264 -preset ultrafast");
    const TProbeResult probe = ProbeInput(decoder, src);
    ASSERT_TRUE(probe) << probe.Message;
    EXPECT_FALSE(probe.Input->FieldsFlagged);
    EXPECT_FALSE(probe.Input->Combed);
    EXPECT_EQ(PlanPicture(*probe.Input).Filters().find("bwdif"), std::string::npos);
  }
}

// A fast rate becomes every n-th picture, the last ones too (the rate is changed in the filters,
// which must be told where the last picture ends: 60 and 59.94 are not whole microseconds).
TEST_F(PictureTest, FastRatesBecomeEveryNthPicture) {
  const struct {
    AVRational in;
    double seconds;
    int every;
  } cases[] = {{{50, 1}, 1.0, 2}, {{60, 1}, 1.0, 2}, {{60000, 1001}, 1.001, 2}, {{120, 1}, 0.5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.num) + "/" + std::to_string(c.in.den));
    // The generator's pictures carry their number.
    fixtures::TClipSpec spec;
    spec.video_codec = "libx264";
    spec.width = 320;
    spec.height = 240;
    spec.frame_rate = c.in;
    spec.duration = c.seconds;
    const std::string output = Convert(MakeClip("fast" + std::to_string(c.in.num) + ".mp4", spec));
    const TFileFacts facts = ReadBack(output);
    const TStreamFacts* v = facts.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(av_cmp_q(v->rate, AVRational{c.in.num, c.in.den * c.every}), 0) << v->rate.num << "/" << v->rate.den;
    const int pictures = static_cast<int>(std::lround(c.seconds * c.in.num / c.in.den));
    std::vector<int> taken;
    for (int i = 0; i < pictures; i += c.every) taken.push_back(i);
    EXPECT_EQ(ShownFrameNumbers(output), taken);
  }
}

// A phone's variable rate: 5 s at 30 pictures a second, then 5 s at 15 (the light fell), with
// 10 s of sound. The player gets a steady 30, and at every moment the picture the phone took
// then: at most one output picture off, at the end too.
TEST_F(PictureTest, VariableRateKeepsThePicturesWithTheirSound) {
  fixtures::TClipSpec spec;  // pictures that carry their number, in the player's frame: no bars
  spec.video_codec = "libx264";
  spec.width = 360;
  spec.height = 240;
  spec.frame_rate = {30, 1};
  spec.duration = 10.0;
  spec.gop_size = 1;
  const std::string numbered = MakeClip("numbered.mkv", spec);
  // Every picture of the first 5 s, every second one after, each at the time it was taken.
  const std::string src = Make(
      "phone.mp4", "-i '" + numbered + "' -f lavfi -i sine=frequency=440:duration=10 -map 0:v -map 1:a "
                   "-vf \"select='lt(n\\,150)+not(mod(n\\,2))'\" -fps_mode passthrough -c:v libx264 -preset ultrafast "
                   "-qp 4 -bf 0 -c:a aac");
  const std::string output = Convert(src);

  const TFileFacts facts = ReadBack(output);
  const TStreamFacts* v = facts.First(AVMEDIA_TYPE_VIDEO);
  const TStreamFacts* a = facts.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(av_cmp_q(v->rate, AVRational{30, 1}), 0) << v->rate.num << "/" << v->rate.den;
  const double step = 1 / 30.0;
  const std::vector<std::pair<double, int>> shown = ShownFrames(output);  // output time, input picture
  ASSERT_GE(shown.size(), 298u);
  for (size_t i = 1; i < shown.size(); ++i) ASSERT_NEAR(shown[i].first - shown[i - 1].first, step, 0.002) << i;
  // The picture shown is the last one taken by then, or one output picture from it: after 5 s
  // only even numbers were taken.
  const auto taken_last = [](double t) {
    const int n = static_cast<int>(std::floor(t * 30 + 1e-6));
    return n < 150 ? n : n - n % 2;
  };
  int off = 0;
  for (const auto& [t, n] : shown) {
    const int want = taken_last(t);
    off += n != want && n != taken_last(t - step) && n != taken_last(t + step);
  }
  EXPECT_EQ(off, 0);
  EXPECT_GE(shown.back().second, 296);
  EXPECT_NEAR(v->duration, 10.0, 2 * step);
  EXPECT_NEAR(a->duration, 10.0, 0.05);
  EXPECT_NEAR(v->duration, a->duration, 2 * step);
}


// A DVD subtitle placed in the black bar below a letterboxed film, whose bars are cut: it is
// drawn inside the fitted picture, at its scale, while its cue lasts, and nothing else is.
TEST_F(PictureTest, BitmapSubtitlesAreOverlaidInsideThePicture) {
  const std::string video =
      Make("boxed.mkv", "-f lavfi -i color=c=gray:s=1280x536:r=10:d=4,pad=1280:720:0:92:black -c:v mpeg4 -q:v 2");
  const std::string subs = Path("subs.mkv");
  ASSERT_TRUE(WriteDvdSubtitles(subs, 1280, 720, {{1, 2}, {3, 3.5}}, 440, 640, 400, 60));
  const std::string input =
      Make("subtitled.mkv", "-i '" + video + "' -i '" + subs + "' -map 0 -map 1 -c copy -disposition:s:0 forced");
  const std::string output = Convert(input);
  int w = 0, h = 0;
  // The picture: 1280x536 fitted into 720x480, 720x302 from row 88.
  const int top = 88, bottom = 88 + 302;
  for (double at : {0.5, 2.5, 3.8}) {
    SCOPED_TRACE(at);
    const std::vector<uint8_t> bgr = Picture(output, at, w, h);
    ASSERT_EQ(w, 720);
    ASSERT_EQ(h, 480);
    EXPECT_EQ(BrightBox(bgr, w, h).right, -1);
  }
  for (double at : {1.5, 3.2}) {
    SCOPED_TRACE(at);
    const std::vector<uint8_t> bgr = Picture(output, at, w, h);
    const TBox box = BrightBox(bgr, w, h);
    // 400x60 less its edge, scaled by 720/1280, and moved up from the bar to the picture's foot.
    EXPECT_NEAR(box.width(), 394 * 720.0 / 1280, 4);
    EXPECT_NEAR(box.height(), 54 * 302.0 / 536, 4);
    EXPECT_NEAR((box.left + box.right) / 2.0, 360, 3);
    EXPECT_GE(box.top, top);
    EXPECT_LT(box.bottom, bottom);
    EXPECT_GT(box.bottom, bottom - 8);
  }
}

}  // namespace
