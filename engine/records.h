// The engine's per-file and per-stream conversion records, the map records of the option state
// and the lists of open codecs.
//
// The library generation these records follow kept a codec context inside every stream. Now a
// stream only carries its parameters, so the records hold the contexts: an output stream record
// owns its encoder context, and an input stream record refers to the decoder context that the
// engine made for that stream when the input was opened.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "avlib/ffmpeg.h"

namespace qarv {

// A chain of bitstream filters, owning its contexts. A filter is initialised on its first
// packet, when the parameters of the stream it works on are known.
class TBitstreamFilterChain {
public:
  struct TItem {
    AVBSFContext* ctx = nullptr;
    bool initialized = false;
  };

  TBitstreamFilterChain() = default;
  ~TBitstreamFilterChain() { Clear(); }
  TBitstreamFilterChain(TBitstreamFilterChain&& other) noexcept : items(std::move(other.items)) {
    other.items.clear();
  }
  TBitstreamFilterChain& operator=(TBitstreamFilterChain&& other) noexcept;
  TBitstreamFilterChain(const TBitstreamFilterChain&) = delete;
  TBitstreamFilterChain& operator=(const TBitstreamFilterChain&) = delete;

  void Append(AVBSFContext* ctx) { items.push_back(TItem{ctx, false}); }
  bool Empty() const { return items.empty(); }
  size_t Size() const { return items.size(); }
  void Clear();

  std::vector<TItem> items;
};

struct TPtsCorrectionContext {
  int64_t num_faulty_pts = 0;
  int64_t num_faulty_dts = 0;
  int64_t last_pts = INT64_MIN;
  int64_t last_dts = INT64_MIN;

  void Reset() { *this = TPtsCorrectionContext{}; }
};

struct TAVInputFile {
  int eof_reached = 0;
  int ist_index = 0;
  int nb_streams = 0;
};

class TFilterWorker;

struct TAVInputStream {
  TAVInputStream();
  ~TAVInputStream();
  TAVInputStream(const TAVInputStream&) = delete;
  TAVInputStream& operator=(const TAVInputStream&) = delete;

  int file_index = 0;
  int index = 0;
  AVStream* st = nullptr;
  int discard = 0;
  int decoding_needed = 0;
  int frame_number = 0;
  int64_t start = 0;
  int64_t next_pts = 0;
  int64_t pts = 0;
  TPtsCorrectionContext pts_ctx;
  int is_start = 0;
  int showed_multi_packet_warning = 0;
  int is_past_recording_time = 0;
  int decoder_flushed = 0;
  AVFilterContext* output_video_filter = nullptr;
  AVFilterContext* input_video_filter = nullptr;
  AVFilterContext* overlay_filter = nullptr;  // the graph's "[subtitles]" source, if it has one
  AVFrame* picref = nullptr;  // owned
  // The stream's decoder context; owned by the engine (input_codec_contexts).
  AVCodecContext* dec_ctx = nullptr;
  // The quality of the picture last decoded (the old stream kept it).
  float quality = 0;
  // Clockwise degrees the filter graph turns the pictures by (autorotate): 0, 90, 180 or 270.
  int turn = 0;
  // Runs the stream's filter graph beside the loop where the conversion has threads.
  std::unique_ptr<TFilterWorker> filter_worker;
};

struct TAVOutputStream {
  TAVOutputStream() = default;
  ~TAVOutputStream();
  TAVOutputStream(const TAVOutputStream&) = delete;
  TAVOutputStream& operator=(const TAVOutputStream&) = delete;

  int file_index = 0;
  int index = 0;
  int source_index = 0;
  AVStream* st = nullptr;
  int encoding_needed = 0;
  int frame_number = 0;
  TAVInputStream* sync_ist = nullptr;
  int64_t sync_opts = 0;
  TBitstreamFilterChain bitstream_filters;
  int video_resample = 0;
  AVFrame* pict_tmp = nullptr;  // owned
  // The picture encoded last where no scaler of the loop or the encoder's threads keeps it: a gap
  // before the next picture is filled with it.
  AVFrame* last_picture = nullptr;  // owned
  // Where the picture encoded last is kept: 0 nowhere yet, 1 the encoder's threads (they scaled
  // it), 2 pict_tmp (the loop scaled it), 3 last_picture.
  int last_kept = 0;
  SwsContext* img_resample_ctx = nullptr;  // owned
  int resample_height = 0;
  int resample_width = 0;
  int resample_pix_fmt = 0;
  std::vector<int64_t> forced_kf_pts;  // in encoder time-base units
  int forced_kf_count = 0;
  int forced_kf_index = 0;
  int audio_resample = 0;
  SwrContext* resample = nullptr;      // owned
  int reformat_pair = 0;
  SwrContext* reformat_ctx = nullptr;  // owned
  // Converted samples waiting for a whole encoder frame, in the encoder's sample format (planar
  // formats need a sample FIFO rather than a byte FIFO).
  AVAudioFifo* fifo = nullptr;         // owned
  // The audio filters ("af") between the resampler and the FIFO, and the samples given to them.
  AVFilterGraph* afilter_graph = nullptr;  // owned
  AVFilterContext* afilter_src = nullptr;
  AVFilterContext* afilter_sink = nullptr;
  int64_t afilter_samples = 0, afilter_out = 0;  // samples given to them, and taken out
  FILE* logfile = nullptr;             // owned
  int show_fps = 0;

  // What the old library kept in the stream itself:
  AVCodecContext* enc_ctx = nullptr;  // owned: the encoder settings, opened at set-up
  int stream_copy = 0;                // 1 = the stream is copied, not re-encoded
  float quality = 0;                  // quantiser as lambda (118 x q) when a fixed one is asked for

  // Conversion state the old library kept for us:
  // where the packets handed to the muxer end, in the stream's time base (its current time);
  int64_t mux_time = 0;
  // the time stamp of the next sample given to the audio encoder (encoder time base), so that
  // audio time stamps run on without gaps or steps;
  int64_t audio_pts = AV_NOPTS_VALUE;
  // what the resampler was made for, so that a change of the decoded audio remakes it;
  int resample_in_fmt = -1;
  int resample_in_rate = 0;
  int resample_in_channels = 0;
  // the encoder's statistics of the picture it coded last (quality as lambda, picture type,
  // squared errors per plane), which the old library kept in the coded frame.
  int coded_quality = 0;
  int coded_pict_type = 0;
  uint64_t coded_error[4] = {};
};

struct TAVStreamMap {
  int file_index = 0;
  int stream_index = 0;
  int sync_file_index = 0;
  int sync_stream_index = 0;
};

struct TAVMetaDataMap {
  int file_idx = 0;
  char type_ = 'g';  // g global, s stream, c chapter, p program
  int index = 0;
};

struct TAVChapterMap {
  int in_file = 0;
  int out_file = 0;
};

// One open codec: `st` is the TAVOutputStream or TAVInputStream whose codec is open and `ctx`
// the slot that holds its context.
struct TCodecItem {
  void* st = nullptr;
  AVCodecContext** ctx = nullptr;
  TCodecItem* Prev = nullptr;
  TCodecItem* Next = nullptr;
};

// Records exactly the codecs that are open so that each is closed once, also when a conversion
// fails. Closing frees the context under the codec lock (the current library cannot reopen a
// closed context) and clears its slot.
class TCodecList {
public:
  TCodecList() = default;
  ~TCodecList() { CloseAll(); }
  TCodecList(const TCodecList&) = delete;
  TCodecList& operator=(const TCodecList&) = delete;

  // Puts a new item at the head.
  void Add(void* st, AVCodecContext** ctx);
  // Closes the codec of `st` and removes its item; false when `st` has none.
  bool Close(void* st);
  // Removes the item of `st` without closing its codec; false when there is none.
  bool Remove(void* st);
  // Closes every item whose context lives in `slot`.
  void CloseSlot(AVCodecContext** slot);
  void CloseAll();
  bool Contains(const void* st) const;
  int Count() const;
  TCodecItem* First() const { return head_; }

private:
  TCodecItem* Find(const void* st) const;
  void Unlink(TCodecItem* item);
  void CloseItem(TCodecItem* item);

  TCodecItem* head_ = nullptr;
};

// "Video", "Audio", "Data", "Subtitle", "Attachment", or "Unknown" for any other number.
const char* MediaTypeName(int type);
// The kind of a stream's contents.
inline AVMediaType TypeOf(const AVStream* st) { return st->codecpar->codec_type; }

// The sample aspect ratio that gives pictures of w x h the display aspect `ratio`, as the nearest
// fraction with terms up to 255.
AVRational SampleAspect(float ratio, int w, int h);

// The time stamp of a decoded picture: the decoder's time stamps while they increase, the
// reordered presentation ones once decoding time stamps went backwards more often.
int64_t CorrectPts(TPtsCorrectionContext& ctx, int64_t reordered_pts, int64_t dts);

}  // namespace qarv
