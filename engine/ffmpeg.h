// TCustomFFmpeg: the transcoding engine. One instance serves one conversion task.
//
// The engine works like a command-line transcoder: every setting such a tool keeps while it
// reads its command line is a field here, and settings are consumed in the order files are
// named. Options given before an input shape how it is opened, and opening it copies the input's
// own parameters back into the same fields; options given before an output shape its streams,
// after which the per-stream settings are reset for the next output. Nothing is process-wide, so
// several engines can be configured and run side by side.
//
// The fields are public on purpose: the option table, the file openers and the conversion stages
// all read and write the same state by the names below.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avlib/ffmpeg.h"
#include "engine/option_types.h"
#include "engine/records.h"

namespace qarv {

// The stream-index limit of the option itsscale (the old per-file stream table).
constexpr int MAX_STREAMS = 20;

// Serialises changes of any engine's post hooks against the video output paths that read them.
std::recursive_mutex& PostHookLock();

class TCustomFFmpeg {
public:
  // AMaxFiles: capacity of the per-file arrays, 1 to 512 (EAssertionFailed otherwise). The
  // libraries must be loaded first; otherwise the option state keeps zero values.
  explicit TCustomFFmpeg(int AMaxFiles);
  virtual ~TCustomFFmpeg();
  TCustomFFmpeg(const TCustomFFmpeg&) = delete;
  TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

  // ---- Option state (option_state.cpp) ----------------------------------------------------
  void InitOptionState();
  void InitOptionTemplates(unsigned flags);
  void FreeOptionTemplates();
  void SetPostHooks(TPostHooks hooks);
  void SetVideoHookBitsPixel(int bits);
  // Whether the libraries the engine needs are loaded.
  static bool LibrariesLoaded();

  // ---- Generic option store (generic_options.cpp) -----------------------------------------
  // Hands a setting to the libraries' own option system (codec, container and scaler settings,
  // then the private options of codecs and muxers) and records it. False when nothing takes it.
  bool SetDefaultOption(const std::string& name, const std::string& value);
  bool SetDefaultOptionInt(const std::string& name, int value);
  // Copies the recorded options into a newly made library context: from `tmpl` those whose
  // library flags include all of `flags`; recorded values of private options go to the
  // context's private part (of `codec` for a codec context, of the muxer for an output).
  void SetContextOptions(void* ctx, void* tmpl, int flags, const AVCodec* codec);

  // ---- Option table and setters (option_table.cpp, option_setters.cpp) --------------------
  // Applies one option. Raises FFmpegException or EConvertError for a bad value; a name that
  // neither the table nor the libraries know is dropped silently.
  void ParseOption(const std::string& name, const std::string& value);
  // The names of the option table, in the order they are compared.
  static std::vector<std::string> OptionNames();

  void SetForcedFormat(const std::string& value);
  void SetFrameRate(const std::string& value);
  void SetFrameSize(const std::string& value);
  void SetAspectRatio(const std::string& value);
  void SetPixelFormat(const std::string& value);
  void SetSampleFormat(const std::string& value);
  void SetAudioSampleRate(int value);
  void SetAudioChannels(int value);
  void SetVideoCodec(const std::string& value);
  void SetAudioCodec(const std::string& value);
  void SetSubtitleCodec(const std::string& value);
  void SetVideoFilters(const std::string& value);
  void SetCodecTag(const std::string& opt, const std::string& value);
  void SetMetadata(const std::string& key, const std::string& value);
  void SetRecordingTime(int64_t value);
  void SetStartTime(int64_t value);
  void SetProgramId(int value);
  void SetAudioVolume(int value);
  void SetAudioSyncMethod(int value);
  void SetVideoSyncMethod(int value);
  void SetMuxMaxDelay(float value);
  void SetMuxPreload(float value);
  void SetVerbose(int value);
  void SetQScale(const std::string& value);
  void SetBitRate(const std::string& opt, const std::string& value);

  // ---- Presets and targets (presets.cpp, targets.cpp) --------------------------------------
  // opt: "apre", "vpre", "spre" or "fpre". A built-in preset by name, else a preset file whose
  // lines are library options (and codec names), never table options.
  void ApplyPreset(const std::string& opt, const std::string& preset);
  static std::string LookupBuiltinPreset(const std::string& name);
  static const std::vector<TOptionsPreset>& BuiltinPresets();
  // kind: vcd, svcd, dvd, dv, dv50; norm: pal, ntsc, film, anything else for automatic.
  void SetTarget(const std::string& kind, const std::string& norm, const std::string& default_norm);
  void ParseTarget(const std::string& text);

  // ---- Inputs (input.cpp) ------------------------------------------------------------------
  bool FindCodec(const std::string& name, AVMediaType type, bool encoder, int strict, AVCodecID& id);
  bool OpenInputFile(const std::string& file_name);
  void CheckInputStreamTypes(bool first_only, bool& has_video, bool& has_audio, bool& has_subtitle);

  // ---- Outputs (output.cpp, output_streams.cpp) --------------------------------------------
  // The new nb_output_files, or -1 with LastErrMsg.
  int OpenOutputFile(const std::string& file_name, bool join);
  // opt: "newvideo", "newaudio" or "newsubtitle".
  void AddStreamToLastOutput(const std::string& opt);
  void NewVideoStream(AVFormatContext* oc, int file_idx);
  void NewAudioStream(AVFormatContext* oc, int file_idx);
  void NewSubtitleStream(AVFormatContext* oc, int file_idx);
  TAVOutputStream* NewOutputStream(AVFormatContext* oc, int file_idx);
  void JoinInputs();
  static void ChoosePixelFormat(AVCodecContext* enc, const AVCodec* codec);
  static void ChooseSampleFormat(AVCodecContext* enc, const AVCodec* codec);
  void ChooseSampleRate(AVCodecContext* enc, const AVCodec* codec);

  // ---- Shared helpers (helpers.cpp) --------------------------------------------------------
  // Runs `pkt` through the chain and hands the result to the interleaving writer; takes over
  // the packet's contents.
  void WriteFrame(AVFormatContext* s, AVPacket* pkt, AVCodecContext* avctx, TBitstreamFilterChain& bsfs);
  static int64_t ParseTimeOrFail(const std::string& context, const std::string& text, bool is_duration);
  void ParseForcedKeyFrames(const std::string& kf, TAVOutputStream* ost, AVCodecContext* avctx);

  // Closes and frees what the file openers made: every output (removing an output file that
  // stayed empty) and every input with its decoder contexts.
  void ReleaseOutputFiles();
  void ReleaseInputFiles();

  // =========================================================================================
  // Option state. Defaults are set by InitOptionState; a new object starts at zero.
  // =========================================================================================
  const int MaxFiles;

  // Files and maps.
  std::vector<AVFormatContext*> input_files;                  // [MaxFiles]
  std::vector<int64_t> input_files_ts_offset;                 // [MaxFiles]
  std::vector<std::vector<double>> input_files_ts_scale;      // [MaxFiles]; size = its count
  int nb_input_files = 0;
  // Per input, one context per stream made from the stream's parameters when it was opened.
  std::vector<std::vector<AVCodecContext*>> input_codec_contexts;  // [MaxFiles]
  std::vector<const AVCodec*> input_codecs;   // one per input stream, in the order met
  std::vector<AVFormatContext*> output_files;  // [MaxFiles]; in JoinMode one context fills several
  int nb_output_files = 0;
  std::vector<const AVCodec*> output_codecs;  // one per created output stream
  std::vector<std::vector<std::unique_ptr<TAVOutputStream>>> output_streams_for_file;  // [MaxFiles]
  std::vector<TAVStreamMap> stream_maps;
  std::vector<std::array<TAVMetaDataMap, 2>> meta_data_maps;  // output side, input side
  int metadata_streams_autocopy = 0;
  int metadata_chapters_autocopy = 0;
  std::vector<TAVChapterMap> chapter_maps;
  std::vector<int> streamid_map;  // kept across outputs; only the first nb_streamid_map count
  int nb_streamid_map = 0;

  // Video settings, consumed by the next video stream.
  int frame_width = 0;
  int frame_height = 0;
  float frame_aspect_ratio = 0;
  int frame_pix_fmt = 0;
  AVRational frame_rate{0, 0};
  float video_qscale = 0;
  std::vector<uint16_t> intra_matrix;  // 64 entries, or empty for none
  std::vector<uint16_t> inter_matrix;
  std::string video_rc_override_string;
  bool video_disable = false;
  int video_discard = 0;
  std::string video_codec_name;  // empty: none
  int video_stream_copy = 0;
  uint32_t video_codec_tag = 0;
  std::string video_language;
  bool same_quality = false;
  bool do_deinterlace = false;
  int top_field_first = 0;
  int me_threshold = 0;
  int intra_dc_precision = 0;
  bool intra_only = false;
  bool qp_hist = false;
  std::string vfilters;
  bool EnableFilter = false;
  int video_global_header = 0;
  bool force_fps = false;
  std::string forced_key_frames;
  int video_channel = 0;
  std::string video_standard;
  TBitstreamFilterChain video_bitstream_filters;
  bool do_psnr = false;
  int do_pass = 0;
  std::string pass_logfilename_prefix;

  // Audio settings.
  int audio_sample_rate = 0;
  int audio_channels = 0;
  int64_t channel_layout = 0;  // channel mask; 0 = unknown
  int audio_sample_fmt = 0;
  float audio_qscale = 0;
  bool audio_disable = false;
  std::string audio_codec_name;
  int audio_stream_copy = 0;
  uint32_t audio_codec_tag = 0;
  std::string audio_language;
  int audio_volume = 0;
  TBitstreamFilterChain audio_bitstream_filters;

  // Subtitle settings.
  bool subtitle_disable = false;
  std::string subtitle_codec_name;
  int subtitle_stream_copy = 0;
  uint32_t subtitle_codec_tag = 0;
  std::string subtitle_language;
  TBitstreamFilterChain subtitle_bitstream_filters;

  // Timing, container and run settings.
  std::string last_asked_format;
  std::array<int, 4> max_frames{};  // video, audio, data, subtitle
  int64_t recording_time = 0;
  int64_t start_time = 0;
  int64_t recording_timestamp = 0;  // seconds
  int64_t input_ts_offset = 0;
  AVDictionary* metadata = nullptr;
  float mux_preload = 0;    // seconds
  float mux_max_delay = 0;  // seconds
  bool loop_input = false;
  int loop_output = 0;
  int opt_programid = 0;
  int64_t limit_filesize = 0;
  bool copy_ts = false;
  bool opt_shortest = false;
  int copy_initial_nonkeyframes = 0;
  bool rate_emu = false;
  bool input_sync = false;
  int video_sync_method = 0;
  int audio_sync_method = 0;
  float audio_drift_threshold = 0;
  float dts_delta_threshold = 0;
  bool exit_on_error = false;
  bool do_hex_dump = false;
  bool do_pkt_dump = false;
  int do_benchmark = 0;
  std::string vstats_filename;
  FILE* vstats_file = nullptr;
  int verbose = 0;
  int thread_count = 0;
  unsigned sws_flags = 0;
  int using_stdin = 0;
  bool using_vhook = false;
  bool JoinMode = false;
  int64_t TotalOutputDuration = 0;
  std::string LastErrMsg;

  TFFOptions Options;

  // ---- Hooks ---------------------------------------------------------------------------------
  TPostHooks PostHooks;
  bool PostHooksChanged = false;
  int VideoHookBitsPixel = 24;
  TRGBConvertContext InputVideoHook;
  TPostHookContext OutputVideoHook;

  // ---- Run-time state of the conversion (start values) -------------------------------------
  int q_pressed = 0;
  int64_t video_size = 0;
  int64_t audio_size = 0;
  int64_t extra_size = 0;
  int nb_frames_dup = 0;
  int nb_frames_drop = 0;
  bool ShowDupOrDrop = false;
  int64_t timer_start = 0;
  uint8_t* audio_buf = nullptr;  // library allocations, freed by the engine
  uint8_t* audio_out = nullptr;
  uint8_t* input_tmp = nullptr;
  uint8_t* samples = nullptr;
  int allocated_audio_out_size = 0;
  int allocated_audio_buf_size = 0;
  int samples_size = 0;
  int bit_buffer_size = 0x40000;
  uint8_t* bit_buffer = nullptr;
  AVFilterGraph* graph = nullptr;
  TCodecList EncoderList;
  TCodecList DecoderList;
  int64_t ReportInterval = 500000;
  int64_t PreviewInterval = 100000;

  // Status of the conversion; read across threads.
  std::atomic<bool> Converting{false};
  std::atomic<bool> Broken{false};
  std::atomic<bool> Finished{false};
  std::atomic<bool> Terminated{false};
  std::atomic<bool> FatalException{false};

private:
  // One entry of the option table.
  struct TOptionDef {
    const char* name;
    void (*handler)(TCustomFFmpeg& e, const std::string& name, const std::string& value);
  };
  static const TOptionDef kOptionTable[];
  static const int kOptionCount;

  // Table handlers that are more than one assignment (option_setters.cpp).
  void OptMap(const std::string& value);
  void OptMapMetaData(const std::string& value);
  void OptMapChapters(const std::string& value);
  void OptItsScale(const std::string& value);
  void OptMetadata(const std::string& value);
  void OptVStats();
  void OptVHook(const std::string& value);
  void OptMatrix(std::vector<uint16_t>& matrix, const std::string& value);
  void OptStreamId(const std::string& name, const std::string& value);
  void OptBitstreamFilter(TBitstreamFilterChain& chain, const std::string& value);
  void OptPixFmt(const std::string& value);
  void OptSampleFmt(const std::string& value);

  void SetCodecName(std::string& codec_name, int& stream_copy, const std::string& value);
  void SetRateControlOverrides(AVCodecContext* enc);
  AVStream* NewLibraryStream(AVFormatContext* oc);
  void SetChannels(AVCodecContext* enc);
  void ApplyPresetText(const std::string& label, const std::string& text);
};

}  // namespace qarv
