// Creation and destruction of the engine, the defaults of the option state, the option templates
// and the hook settings. (Closing the files is the demuxer's and the muxer's.)
#include <climits>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "engine/ffmpeg.h"

namespace qarv {

// Brings the engine's option state to its defaults and releases what the engine holds. The
// constructor sizes the per-file tables and calls InitOptionState, which sets the fields and then
// has InitOptionTemplates build the library contexts that carry default settings. The destructor
// ends a running conversion before it frees streams, buffers, codecs, files and templates. The
// post-hook set is changed under the one recursive lock returned here, shared by all engines and
// created at the first call.
std::recursive_mutex& PostHookLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The comma expression runs the range check inside the initializer list, because a check in the
// body would come after the tables had been sized.
TCustomFFmpeg::TCustomFFmpeg(int AMaxFiles)
    : MaxFiles((Assert(AMaxFiles >= 1 && AMaxFiles <= 512, "MaxFiles must be 1 to 512"), AMaxFiles)),
      input_files(AMaxFiles, nullptr),
      input_files_ts_offset(AMaxFiles, 0),
      input_files_ts_scale(AMaxFiles),
      input_codec_contexts(AMaxFiles),
      output_files(AMaxFiles, nullptr),
      output_streams_for_file(AMaxFiles) {
  InitOptionState();
}

TCustomFFmpeg::~TCustomFFmpeg() {
  // A running conversion ends first, and no thread of the engine is left inside it.
  EndRunControl();
  // Every library object below was made through the bound entry points; an engine whose
  // libraries never loaded holds none.
  ist_table.clear();
  ost_table.clear();
  FreeConversionBuffers();
  EncoderList.CloseAll();
  DecoderList.CloseAll();
  ReleaseOutputFiles();
  ReleaseInputFiles();
  FreeOptionTemplates();
  video_bitstream_filters.Clear();
  audio_bitstream_filters.Clear();
  subtitle_bitstream_filters.Clear();
  if (metadata) FF.av_dict_free(&metadata);
  if (vstats_file) std::fclose(vstats_file);
  for (uint8_t** buf : {&audio_buf, &input_tmp, &samples})
    if (*buf) FF.av_freep(buf);
  if (graph) FF.avfilter_graph_free(&graph);
  InputVideoHook.Free();
  OutputVideoHook.Context.Free();
}

// InitOptionState and ParseOption both depend on this test, so without the libraries no template
// is built and no option is taken.
bool TCustomFFmpeg::LibrariesLoaded() { return FFLoader().Loaded(EncoderLibraries); }

// Can run again on a used engine: lists are emptied and owned objects freed before new ones are
// made. The tables of open files are left alone.
void TCustomFFmpeg::InitOptionState() {
  if (!LibrariesLoaded()) return;

  // Empties the inner lists only, so the outer vector keeps the one entry per input file that the
  // constructor made.
  for (auto& scale : input_files_ts_scale) scale.clear();
  std::fill(input_files_ts_offset.begin(), input_files_ts_offset.end(), 0);
  stream_maps.clear();
  meta_data_maps.clear();
  metadata_streams_autocopy = 1;
  metadata_chapters_autocopy = 1;
  chapter_maps.clear();
  streamid_map.clear();
  nb_streamid_map = 0;

  frame_width = 0;
  frame_height = 0;
  frame_aspect_ratio = 0;
  frame_pix_fmt = -1;
  // A denominator of 0 is no usable rate, so test for it before dividing: 25/0 as a double is
  // infinity.
  frame_rate = AVRational{25, 0};
  video_qscale = 0;
  intra_matrix.clear();
  inter_matrix.clear();
  video_rc_override_string.clear();
  video_disable = false;
  video_discard = 0;
  video_codec_name.clear();
  video_stream_copy = 0;
  video_codec_tag = 0;
  video_language.clear();
  same_quality = false;
  do_deinterlace = false;
  top_field_first = -1;
  me_threshold = 0;
  // Equals 0 in the codec's own field, which lies 8 below this value.
  intra_dc_precision = 8;
  intra_only = false;
  qp_hist = false;
  vfilters.clear();
  overlay_file = overlay_stream = -1;
  overlay_width = overlay_height = 0;
  overlay_area = {};
  overlay_ist = nullptr;
  EnableFilter = false;
  video_global_header = 0;
  force_fps = false;
  forced_key_frames.clear();
  video_channel = 0;
  video_standard.clear();
  video_bitstream_filters.Clear();
  do_psnr = false;
  do_pass = 0;
  pass_logfilename_prefix.clear();

  audio_sample_rate = 44100;
  audio_channels = 2;
  channel_layout = 0;
  audio_sample_fmt = -1;
  // Lies outside the -1000 to 1000000 that the aq option passes as its range, so it can stand for
  // "not set".
  audio_qscale = -99999;
  audio_disable = false;
  audio_codec_name.clear();
  afilters.clear();
  audio_stream_copy = 0;
  audio_codec_tag = 0;
  audio_language.clear();
  audio_volume = 256;
  audio_bitstream_filters.Clear();

  subtitle_disable = false;
  subtitle_codec_name.clear();
  subtitle_stream_copy = 0;
  subtitle_codec_tag = 0;
  subtitle_language.clear();
  subtitle_bitstream_filters.Clear();

  last_asked_format.clear();
  max_frames.fill(INT_MAX);
  recording_time = INT64_MAX;
  start_time = 0;
  recording_timestamp = 0;
  input_ts_offset = 0;
  // av_dict_free also nulls the pointer, so the destructor does not free the same dictionary
  // twice.
  if (metadata) FF.av_dict_free(&metadata);
  mux_preload = 0.5f;
  mux_max_delay = 0.7f;
  loop_output = -1;
  opt_programid = 0;
  limit_filesize = 0;
  copy_ts = false;
  opt_shortest = false;
  copy_initial_nonkeyframes = 0;
  rate_emu = false;
  input_sync = false;
  video_sync_method = -1;
  audio_sync_method = 0;
  audio_drift_threshold = 0.1f;
  dts_delta_threshold = 10;
  exit_on_error = false;
  do_hex_dump = false;
  do_pkt_dump = false;
  vstats_filename.clear();
  verbose = 1;
  thread_count = 1;
  scaler_threads_ = 1;
  sws_flags = SWS_BICUBIC;
  JoinMode = false;
  TotalOutputDuration = -1;
  LastErrMsg.clear();

  // Must follow the sws_flags assignment, since the scaler template is created with those flags.
  InitOptionTemplates(sws_flags);
}

void TCustomFFmpeg::InitOptionTemplates(unsigned flags) {
  FreeOptionTemplates();
  Options.opt_names.clear();
  Options.opt_values.clear();
  Options.opt_name_count = 0;
  for (int type = 0; type < AVMEDIA_TYPE_NB; ++type) {
    // A context made for no codec carries every codec setting at its default; the media type
    // marks which kind of stream the template is for.
    AVCodecContext* ctx = FF.avcodec_alloc_context3(nullptr);
    // A failed allocation is stored as null, so a user of the templates has to check the entry
    // first.
    if (ctx) ctx->codec_type = static_cast<AVMediaType>(type);
    Options.avcodec_opts[type] = ctx;
  }
  Options.avformat_opts = FF.avformat_alloc_context();
  // The 16x16 size and equal formats only satisfy the call; the flags are what matters here.
  Options.sws_opts = FF.sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P,
                                       static_cast<int>(flags), nullptr, nullptr, nullptr);
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // The pointer has to be null on entry for a new context to be allocated, which
  // FreeOptionTemplates above ensures.
  if (FF.swr_alloc_set_opts2(&Options.swr_opts, &stereo, AV_SAMPLE_FMT_S16, 44100, &stereo, AV_SAMPLE_FMT_S16, 44100,
                             0, nullptr) < 0)
    Options.swr_opts = nullptr;
}

// Harmless to call twice, as every pointer ends up null. The codec and resampler calls take the
// pointer's address and clear it themselves; the format and scaler calls take it by value, so it
// is cleared by hand.
void TCustomFFmpeg::FreeOptionTemplates() {
  for (AVCodecContext*& ctx : Options.avcodec_opts)
    if (ctx) FF.avcodec_free_context(&ctx);
  if (Options.avformat_opts) {
    FF.avformat_free_context(Options.avformat_opts);
    Options.avformat_opts = nullptr;
  }
  if (Options.sws_opts) {
    FF.sws_freeContext(Options.sws_opts);
    Options.sws_opts = nullptr;
  }
  if (Options.swr_opts) FF.swr_free(&Options.swr_opts);
  Options.opt_names.clear();
  Options.opt_values.clear();
  Options.opt_name_count = 0;
}

void TCustomFFmpeg::SetPostHooks(TPostHooks hooks) {
  std::lock_guard guard(PostHookLock());
  // Worked out before PostHooks is overwritten, as it needs the old set: going from {phPreview,
  // phBitmap} to {phBitmap} gives true, and the previewer is destroyed while the lock is still
  // held.
  bool previewRemoved = PostHooks.Contains(phPreview) && !hooks.Contains(phPreview);
  PostHooks = hooks;
  if (previewRemoved) OutputVideoHook.Previewer.reset();
}

void TCustomFFmpeg::SetVideoHookBitsPixel(int bits) {
  // An unchanged depth leaves both hook contexts as they are; a new one resets the input and
  // output contexts together, so they stay at the same depth.
  if (bits == VideoHookBitsPixel) return;
  VideoHookBitsPixel = bits;
  InputVideoHook.Reset(bits);
  OutputVideoHook.Context.Reset(bits);
}

}  // namespace qarv
