#include "avlib/frame_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>

#include "avlib/entry_points.h"

namespace qarv {

namespace {

// libavcodec's widest SIMD alignment (AVX-512), for the start of every buffer and its padding.
constexpr size_t kBufferAlign = 64;
size_t RoundUp(size_t n, size_t step) { return (n + step - 1) / step * step; }

AVBufferRef* ArenaAlloc(void* opaque, size_t size) {
  uint8_t* data = static_cast<TFrameArena*>(opaque)->Take(size);
  if (!data) return nullptr;
  // Pooled buffers are released only with their pool, and the arena's memory with the arena.
  return FF.av_buffer_create(data, size, [](void*, uint8_t*) {}, nullptr, 0);
}

void ArenaPoolFree(void* opaque) { static_cast<TFrameArena*>(opaque)->Unref(); }

}  // namespace

TFrameArena::~TFrameArena() {
  for (const TRegion& r : regions_) ::munmap(r.base, kReservation);
}

void TFrameArena::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

uint8_t* TFrameArena::Take(size_t size) {
  if (size > kReservation) return nullptr;
  size = RoundUp(size, kBufferAlign);
  std::lock_guard lock(lock_);
  if (regions_.empty() || regions_.back().used + size > kReservation) {
    // Reserved without access, so that only what is taken counts against the system's commit
    // limit.
    void* mapping = ::mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    regions_.push_back({static_cast<uint8_t*>(mapping), 0, 0});
  }
  TRegion& r = regions_.back();
  if (r.used + size > r.committed) {
    const size_t want = std::min(RoundUp(r.used + size, kCommitStep), kReservation);
    if (::mprotect(r.base + r.committed, want - r.committed, PROT_READ | PROT_WRITE) != 0) return nullptr;
    r.committed = want;
  }
  uint8_t* data = r.base + r.used;
  r.used += size;
  return data;
}

size_t TFrameArena::Committed() {
  std::lock_guard lock(lock_);
  size_t total = 0;
  for (const TRegion& r : regions_) total += r.committed;
  return total;
}

TDecoderFrameMemory::~TDecoderFrameMemory() {
  std::lock_guard lock(lock_);
  Release();
}

void TDecoderFrameMemory::Attach(AVCodecContext* dec, const AVCodec* codec) {
  if (!dec || !codec || codec->type != AVMEDIA_TYPE_VIDEO || !(codec->capabilities & AV_CODEC_CAP_DR1)) return;
  dec->opaque = this;
  dec->get_buffer2 = &TDecoderFrameMemory::GetBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
  // Without it, frame threads ask the caller's thread for every picture and hold released ones
  // back (a 4K picture more at a time). GetBuffer may be called from any thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  dec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

int TDecoderFrameMemory::Layouts() {
  std::lock_guard lock(lock_);
  return layouts_;
}

size_t TDecoderFrameMemory::Committed() {
  std::lock_guard lock(lock_);
  return layout_.arena ? layout_.arena->Committed() : 0;
}

void TDecoderFrameMemory::Release() {
  // Each pool goes once its last picture does; the arena with the last pool.
  for (AVBufferPool*& pool : layout_.pools)
    if (pool) FF.av_buffer_pool_uninit(&pool);
  if (layout_.arena) layout_.arena->Unref();
  layout_ = {};
}

bool TDecoderFrameMemory::Prepare(AVCodecContext* dec, const AVFrame* frame) {
  if (layout_.arena && layout_.format == frame->format && layout_.width == frame->width &&
      layout_.height == frame->height)
    return true;
  Release();
  const auto format = static_cast<AVPixelFormat>(frame->format);
  // The line sizes libavcodec's own pool would give: the coded size aligned as the codec needs,
  // then the width widened until every line size meets its alignment (line sizes are not aligned
  // one by one: some codecs rely on the chroma lines being exactly half the luma line).
  int width = frame->width, height = frame->height;
  int align[AV_NUM_DATA_POINTERS] = {};
  FF.avcodec_align_dimensions2(dec, &width, &height, align);
  int linesize[4] = {};
  for (;;) {
    if (FF.av_image_fill_linesizes(linesize, format, width) < 0) return false;
    bool aligned = true;
    for (int i = 0; i < 4; ++i)
      if (align[i] > 0 && linesize[i] % align[i] != 0) aligned = false;
    if (aligned) break;
    if (width > INT_MAX / 2) return false;
    width += width & ~(width - 1);
  }
  ptrdiff_t lines[4];
  for (int i = 0; i < 4; ++i) lines[i] = linesize[i];
  size_t sizes[4] = {};
  if (FF.av_image_fill_plane_sizes(sizes, format, height, lines) < 0) return false;
  for (size_t s : sizes)
    if (s > INT_MAX - (16 + kBufferAlign)) return false;
  auto* arena = new TFrameArena();
  layout_.arena = arena;
  layout_.format = frame->format;
  layout_.width = frame->width;
  layout_.height = frame->height;
  for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
    layout_.linesize[i] = linesize[i];
    arena->Ref();  // the pool's
    // The same room past the end as libavcodec's pool leaves, for SIMD reads beyond the last line.
    layout_.pools[i] = FF.av_buffer_pool_init2(sizes[i] + 16 + kBufferAlign - 1, arena, ArenaAlloc, ArenaPoolFree);
    if (!layout_.pools[i]) {
      arena->Unref();
      Release();
      return false;
    }
  }
  ++layouts_;
  return true;
}

int TDecoderFrameMemory::GetBuffer(AVCodecContext* dec, AVFrame* frame, int flags) {
  auto* self = static_cast<TDecoderFrameMemory*>(dec->opaque);
  const AVPixFmtDescriptor* desc = FF.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // Palettes and hardware pictures are libavcodec's business.
  if (!self || !desc || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) || !dec->codec ||
      !(dec->codec->capabilities & AV_CODEC_CAP_DR1) || frame->width <= 0 || frame->height <= 0)
    return FF.avcodec_default_get_buffer2(dec, frame, flags);
  std::lock_guard lock(self->lock_);
  if (!self->Prepare(dec, frame)) return FF.avcodec_default_get_buffer2(dec, frame, flags);
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = nullptr;
    frame->linesize[i] = 0;
  }
  for (int i = 0; i < 4 && self->layout_.pools[i]; ++i) {
    frame->buf[i] = FF.av_buffer_pool_get(self->layout_.pools[i]);
    if (!frame->buf[i]) {
      for (int j = 0; j < i; ++j) FF.av_buffer_unref(&frame->buf[j]);
      for (int j = 0; j < AV_NUM_DATA_POINTERS; ++j) frame->data[j] = nullptr;
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = self->layout_.linesize[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

}  // namespace qarv
