// Video decoders' pictures from our own memory: the same pictures in the same layout as
// libavcodec's pool gives them, with frame threads too; pictures that outlive their decoder; the
// memory bounded by what the pictures take, and returned with the last of them.
#include "avlib/frame_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "avlib/entry_points.h"
#include "avlib/loader.h"
#include "tests/engine/conversion_support.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

namespace qarv {
namespace {

using fixtures::FixturePath;

class FrameMemoryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(DecoderLibraries)) << FFLoader().LastErrMsg(); }
};

// FNV-1a over the visible pixels, plane by plane.
uint64_t PictureHash(const AVFrame* f) {
  const auto format = static_cast<AVPixelFormat>(f->format);
  const AVPixFmtDescriptor* desc = FF.av_pix_fmt_desc_get(format);
  int row_bytes[4] = {};
  FF.av_image_fill_linesizes(row_bytes, format, f->width);
  uint64_t h = 14695981039346656037ull;
  for (int p = 0; p < 4 && f->data[p]; ++p) {
    const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h) : f->height;
    for (int y = 0; y < rows; ++y) {
      const uint8_t* row = f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p];
      for (int x = 0; x < row_bytes[p]; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
  }
  return h;
}

struct TDecoded {
  std::vector<uint64_t> hashes;
  std::vector<std::array<int, 4>> linesizes;
  int layouts = 0;
  bool decoded = false;
};

// Decodes the first video stream of `path` whole, with libavcodec's pool or with ours.
TDecoded DecodeAll(const std::string& path, bool ours, int threads) {
  TDecoded out;
  TDecoderFrameMemory memory;  // outlives the decoder
  out.decoded = testing_support::DecodeFirstStream(
      path, AVMEDIA_TYPE_VIDEO, nullptr,
      [&](const AVFrame* frame) {
        out.hashes.push_back(PictureHash(frame));
        out.linesizes.push_back({frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3]});
        return true;
      },
      [&](AVCodecContext* dec, const AVCodec* codec) {
        dec->thread_count = threads;
        dec->thread_type = FF_THREAD_FRAME;
        if (ours) memory.Attach(dec, codec);
      });
  out.layouts = memory.Layouts();
  return out;
}

TEST_F(FrameMemoryTest, DecodesTheSamePicturesInTheSameLayoutAsTheLibrarysPool) {
  fixtures::TTempFolder dir;
  // Formats the standard set lacks: 10-bit 4:2:0 (HEVC), VP9, and 4:4:4.
  struct TMade {
    const char* name;
    const char* codec;
    const char* pixel_format;
  };
  std::vector<std::string> paths;
  for (const TMade& m : {TMade{"hevc10.mkv", "libx265", "yuv420p10le"}, TMade{"vp9.webm", "libvpx-vp9", ""},
                         TMade{"h264_444.mkv", "libx264", "yuv444p"}}) {
    fixtures::TClipSpec spec;
    spec.path = dir / m.name;
    spec.video_codec = m.codec;
    spec.pixel_format = m.pixel_format;
    spec.width = 200;
    spec.height = 120;
    spec.duration = 1.0;
    std::string error;
    ASSERT_TRUE(fixtures::MakeClip(spec, error)) << m.name << ": " << error;
    paths.push_back(spec.path);
  }
  for (const char* name : {"mp4_h264_aac", "avi_mpeg4_mp3", "flv_flv1_mp3", "3gp_h263_aac", "wmv_wmv2_wmav2",
                           "mpg_mpeg2_mp2", "mkv_ffv1_odd_size", "damaged_ts"})
    paths.push_back(FixturePath(name));

  const std::string damaged = FixturePath("damaged_ts");
  for (const std::string& path : paths) {
    for (int threads : {1, 2}) {
      // What frame threads make of a damaged stream depends on their timing, with any memory.
      if (threads > 1 && path == damaged) continue;
      SCOPED_TRACE(path + ", " + std::to_string(threads) + " thread(s)");
      const TDecoded theirs = DecodeAll(path, false, threads);
      const TDecoded mine = DecodeAll(path, true, threads);
      ASSERT_TRUE(theirs.decoded);
      ASSERT_TRUE(mine.decoded);
      ASSERT_GT(theirs.hashes.size(), 3u);
      EXPECT_EQ(mine.hashes, theirs.hashes);
      EXPECT_EQ(mine.linesizes, theirs.linesizes);
      EXPECT_EQ(mine.layouts, 1) << "the pictures did not come from our memory";
    }
  }
}

// An opened decoder of `codec_id` with our memory, to ask for pictures of any size directly.
struct TAskingDecoder {
  explicit TAskingDecoder(AVCodecID codec_id) {
    const AVCodec* codec = FF.avcodec_find_decoder(codec_id);
    dec = FF.avcodec_alloc_context3(codec);
    memory = std::make_unique<TDecoderFrameMemory>();
    memory->Attach(dec, codec);
    opened = LockedCodecOpen(dec, codec, nullptr) >= 0;
  }
  ~TAskingDecoder() {
    LockedCodecFree(&dec);
    memory.reset();
  }
  // A picture as the decoder would get one; nullptr when refused.
  AVFrame* Ask(AVPixelFormat format, int width, int height, bool ours = true) {
    // As a decoder sets them before it asks: the library's pool and its alignment read them.
    dec->pix_fmt = format;
    dec->width = width;
    dec->height = height;
    AVFrame* f = FF.av_frame_alloc();
    f->format = format;
    f->width = width;
    f->height = height;
    const int ret = ours ? dec->get_buffer2(dec, f, 0) : FF.avcodec_default_get_buffer2(dec, f, 0);
    if (ret < 0) FF.av_frame_free(&f);
    return f;
  }
  AVCodecContext* dec = nullptr;
  std::unique_ptr<TDecoderFrameMemory> memory;
  bool opened = false;
};

bool Mapped(const void* p) {
  auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
  return ::msync(reinterpret_cast<void*>(page), 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST_F(FrameMemoryTest, PicturesAskedForDirectlyMatchTheLibrarysAndStayWithinTheirSize) {
  struct TCase {
    AVCodecID codec;
    AVPixelFormat format;
    int width, height;
  };
  const TCase cases[] = {
      {AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920, 1080},     // the usual camera picture
      {AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE, 3840, 2160}, // 4K, 10 bits
      {AV_CODEC_ID_MPEG2VIDEO, AV_PIX_FMT_YUV420P, 33, 17},   // odd sizes
      {AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV422P, 720, 576},
      {AV_CODEC_ID_H264, AV_PIX_FMT_NV12, 1280, 720},         // two planes
      {AV_CODEC_ID_PNG, AV_PIX_FMT_GBRAP, 100, 50},           // four planes
      {AV_CODEC_ID_PNG, AV_PIX_FMT_RGB48BE, 641, 361},        // one packed plane
      {AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV410P, 100, 50},       // chroma a quarter wide: wider lines
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(FF.av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    TAskingDecoder d(c.codec);
    ASSERT_TRUE(d.opened);
    AVFrame* theirs = d.Ask(c.format, c.width, c.height, false);
    ASSERT_NE(theirs, nullptr);
    size_t picture = 0;
    for (int i = 0; i < 4; ++i) picture += theirs->buf[i] ? theirs->buf[i]->size : 0;
    std::vector<AVFrame*> mine;
    constexpr int kPictures = 6;
    for (int n = 0; n < kPictures; ++n) {
      mine.push_back(d.Ask(c.format, c.width, c.height));
      ASSERT_NE(mine.back(), nullptr);
      for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        EXPECT_EQ(mine.back()->linesize[i], theirs->linesize[i]) << "plane " << i;
        EXPECT_EQ(mine.back()->buf[i] != nullptr, theirs->buf[i] != nullptr) << "plane " << i;
        if (!theirs->buf[i]) continue;
        EXPECT_EQ(mine.back()->buf[i]->size, theirs->buf[i]->size) << "plane " << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mine.back()->data[i]) % 64, 0u) << "plane " << i;
        // Fresh memory comes zeroed, as the library's pool zeroes it.
        const uint8_t* b = mine.back()->buf[i]->data;
        EXPECT_EQ(b[0] | b[mine.back()->buf[i]->size - 1], 0) << "plane " << i;
        std::fill_n(mine.back()->buf[i]->data, mine.back()->buf[i]->size, uint8_t{0xA5});
      }
    }
    // Cut one after another: at most one commit step past the pictures.
    EXPECT_LE(d.memory->Committed(), kPictures * (picture + 4 * 64) + TFrameArena::kCommitStep);
    EXPECT_GE(d.memory->Committed(), kPictures * picture);
    // A picture given back is handed out again, not new memory.
    const uint8_t* first = mine.front()->data[0];
    const size_t committed = d.memory->Committed();
    FF.av_frame_free(&mine.front());
    AVFrame* again = d.Ask(c.format, c.width, c.height);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->data[0], first);
    EXPECT_EQ(d.memory->Committed(), committed);
    FF.av_frame_free(&again);
    for (AVFrame*& f : mine) FF.av_frame_free(&f);
    FF.av_frame_free(&theirs);
    EXPECT_EQ(d.memory->Layouts(), 1);
  }
}

TEST_F(FrameMemoryTest, PalettesAndHardwarePicturesStayWithTheLibrary) {
  TAskingDecoder d(AV_CODEC_ID_H264);
  ASSERT_TRUE(d.opened);
  AVFrame* pal = d.Ask(AV_PIX_FMT_PAL8, 64, 64);
  ASSERT_NE(pal, nullptr);
  EXPECT_NE(pal->data[1], nullptr);  // the palette the library adds
  EXPECT_EQ(d.memory->Layouts(), 0);
  FF.av_frame_free(&pal);
}

TEST_F(FrameMemoryTest, PicturesOutliveTheDecoderAndTheMemoryGoesWithTheLastOne) {
  auto d = std::make_unique<TAskingDecoder>(AV_CODEC_ID_H264);
  ASSERT_TRUE(d->opened);
  AVFrame* old_size = d->Ask(AV_PIX_FMT_YUV420P, 1920, 1080);
  ASSERT_NE(old_size, nullptr);
  // A new size makes a new layout; the old picture keeps its memory.
  AVFrame* new_size = d->Ask(AV_PIX_FMT_YUV420P, 1280, 720);
  ASSERT_NE(new_size, nullptr);
  EXPECT_EQ(d->memory->Layouts(), 2);
  const uint8_t* old_data = old_size->data[0];
  const uint8_t* new_data = new_size->data[0];
  d.reset();  // the decoder and its memory object go first
  std::fill_n(old_size->data[0], old_size->linesize[0] * 1080, uint8_t{1});
  std::fill_n(new_size->data[0], new_size->linesize[0] * 720, uint8_t{2});
  EXPECT_TRUE(Mapped(old_data));
  FF.av_frame_free(&old_size);
  EXPECT_FALSE(Mapped(old_data)) << "the old layout's memory outlived its last picture";
  EXPECT_TRUE(Mapped(new_data));
  FF.av_frame_free(&new_size);
  EXPECT_FALSE(Mapped(new_data));
}

}  // namespace
}  // namespace qarv
