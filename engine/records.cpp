/*
 * Frees the FFmpeg objects that the stream records own, keeps a linked list of open codecs, and
 * picks a picture's time stamp from two candidates. A list item holds the address of a context
 * slot, not the context itself, so an item whose slot is already empty is only unlinked.
 */
#include "engine/records.h"

#include "avlib/entry_points.h"
#include "avlib/loader.h"
#include "engine/filter_worker.h"

namespace qarv {

TBitstreamFilterChain& TBitstreamFilterChain::operator=(TBitstreamFilterChain&& other) noexcept {
  // Without this test a self-assignment would free the very contexts it is about to take over.
  if (this != &other) {
    Clear();
    items = std::move(other.items);
    // A moved-from vector need not be empty by rule; a context left in it would be freed by both
    // chains.
    other.items.clear();
  }
  return *this;
}

void TBitstreamFilterChain::Clear() {
  for (TItem& item : items)
    if (item.ctx) FF.av_bsf_free(&item.ctx);
  items.clear();
}

TAVInputStream::TAVInputStream() = default;

TAVInputStream::~TAVInputStream() {
  if (picref) FF.av_frame_free(&picref);
}

TAVOutputStream::~TAVOutputStream() {
  if (enc_ctx) {
    FF.av_freep(&enc_ctx->stats_in);  // two-pass statistics belong to the caller, not the context
    LockedCodecFree(&enc_ctx);
  }
  if (pict_tmp) FF.av_frame_free(&pict_tmp);
  if (last_picture) FF.av_frame_free(&last_picture);
  if (img_resample_ctx) FF.sws_freeContext(img_resample_ctx);
  if (resample) FF.swr_free(&resample);
  if (reformat_ctx) FF.swr_free(&reformat_ctx);
  if (fifo) FF.av_audio_fifo_free(fifo);
  if (afilter_graph) FF.avfilter_graph_free(&afilter_graph);
  if (logfile) std::fclose(logfile);
}

void TCodecList::Add(void* st, AVCodecContext** ctx) {
  auto* item = new TCodecItem{st, ctx, nullptr, head_};
  if (head_) head_->Prev = item;
  head_ = item;
}

TCodecItem* TCodecList::Find(const void* st) const {
  for (TCodecItem* i = head_; i; i = i->Next)
    if (i->st == st) return i;
  return nullptr;
}

void TCodecList::Unlink(TCodecItem* item) {
  if (item->Prev) item->Prev->Next = item->Next;
  else head_ = item->Next;
  if (item->Next) item->Next->Prev = item->Prev;
  delete item;
}

void TCodecList::CloseItem(TCodecItem* item) {
  if (item->ctx && *item->ctx) {
    FF.av_freep(&(*item->ctx)->stats_in);  // two-pass statistics belong to the caller
    LockedCodecFree(item->ctx);
  }
  Unlink(item);
}

// Find starts at the head, where Add puts new items, so if `st` was added twice only the newer
// item is closed.
bool TCodecList::Close(void* st) {
  TCodecItem* item = Find(st);
  if (!item) return false;
  CloseItem(item);
  return true;
}

bool TCodecList::Remove(void* st) {
  TCodecItem* item = Find(st);
  if (!item) return false;
  Unlink(item);
  return true;
}

void TCodecList::CloseSlot(AVCodecContext** slot) {
  for (TCodecItem* i = head_; i;) {
    // Read first, because CloseItem deletes `i`.
    TCodecItem* next = i->Next;
    if (i->ctx == slot) CloseItem(i);
    i = next;
  }
}

void TCodecList::CloseAll() {
  while (head_) CloseItem(head_);
}

bool TCodecList::Contains(const void* st) const { return Find(st) != nullptr; }

int TCodecList::Count() const {
  int n = 0;
  for (TCodecItem* i = head_; i; i = i->Next) ++n;
  return n;
}

const char* MediaTypeName(int type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return "Video";
    case AVMEDIA_TYPE_AUDIO: return "Audio";
    case AVMEDIA_TYPE_DATA: return "Data";
    case AVMEDIA_TYPE_SUBTITLE: return "Subtitle";
    case AVMEDIA_TYPE_ATTACHMENT: return "Attachment";
    default: return "Unknown";
  }
}

int64_t CorrectPts(TPtsCorrectionContext& ctx, int64_t reordered_pts, int64_t dts) {
  if (dts != AV_NOPTS_VALUE) {
    // A repeated stamp counts as faulty too. The last value is stored even after a step back, so
    // 100, 50, 60 counts one fault.
    if (ctx.last_dts >= dts) ctx.num_faulty_dts += 1;
    ctx.last_dts = dts;
  }
  if (reordered_pts != AV_NOPTS_VALUE) {
    if (ctx.last_pts >= reordered_pts) ctx.num_faulty_pts += 1;
    ctx.last_pts = reordered_pts;
  }
  // Needs strictly fewer faults; a tie goes to the presentation stamp. With pts 0, 40, 40 and dts
  // 0, 40, 80 the third call has one pts fault against none and returns 80.
  if (ctx.num_faulty_dts < ctx.num_faulty_pts && dts != AV_NOPTS_VALUE) return dts;
  if (reordered_pts != AV_NOPTS_VALUE) return reordered_pts;
  // Still AV_NOPTS_VALUE when both stamps are missing.
  return dts;
}

}  // namespace qarv
