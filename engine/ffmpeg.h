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
#include <deque>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "avlib/ffmpeg.h"
#include "avlib/frame_memory.h"
#include "avlib/threads.h"
#include "engine/encode_worker.h"
#include "engine/option_types.h"
#include "engine/records.h"
#include "engine/subtitle_overlay.h"

namespace qarv {

// The stream-index limit of the option itsscale (the old per-file stream table).
constexpr int MAX_STREAMS = 20;
// The stream limit of the command-line transcoder of our libraries' versions: the most stream
// ids the option streamid sets (it would otherwise size its array from any index given).
constexpr int kMaxStreamIds = 1024;
// The mux delay and preload become microseconds in an int.
constexpr double kMaxMuxSeconds = 2147;
// The most threads one input or encoder is given: each is an OS thread and, for frame
// threading, a copy of the codec with its pictures; no machine this runs on has more cores.
constexpr int kMaxThreads = 256;
// The most an input's timestamps are stretched by (itsscale): beyond it they leave int64.
constexpr double kMaxTimestampScale = 1e6;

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
  // Hands a setting to the libraries' own option system (codec, container, scaler and resampler
  // settings, then the private options of codecs and muxers) and records it. False when nothing
  // takes it.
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
  void SetAudioFilters(const std::string& value);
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
  // The "threads" option: the codec threads of the files opened next ("auto" or 0: one per core).
  void SetThreads(const std::string& value);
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

  // ---- Inputs (demux.cpp) ------------------------------------------------------------------
  bool FindCodec(const std::string& name, AVMediaType type, bool encoder, int strict, AVCodecID& id);
  bool OpenInputFile(const std::string& file_name);
  void CheckInputStreamTypes(bool first_only, bool& has_video, bool& has_audio, bool& has_subtitle);

  // ---- Outputs and their streams (mux_init.cpp) --------------------------------------------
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

  // ---- Shared by several stages ------------------------------------------------------------
  // Runs `pkt` through the chain and hands the result to the interleaving writer; takes over
  // the packet's contents (mux.cpp).
  void WriteFrame(AVFormatContext* s, AVPacket* pkt, AVCodecContext* avctx, TBitstreamFilterChain& bsfs);
  // At the end of the output: what every stream's filters still hold goes to the writer (mux.cpp).
  void DrainBitstreamFilters();
  // (option_setters.cpp)
  static int64_t ParseTimeOrFail(const std::string& context, const std::string& text, bool is_duration);
  // (encode.cpp)
  void ParseForcedKeyFrames(const std::string& kf, TAVOutputStream* ost, AVCodecContext* avctx);

  // Closes and frees what the file openers made: every output, removing an output file that
  // stayed empty (mux.cpp), and every input with its decoder contexts (demux.cpp).
  void ReleaseOutputFiles();
  void ReleaseInputFiles();

  // ---- Run control and events (run_control.cpp) ----------------------------------------------
  using TNotifyEvent = std::function<void(TCustomFFmpeg* Sender)>;
  using TProgressEvent = std::function<void(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS,
      float AQuality, float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;
  using TVideoHookEvent = std::function<void(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber,
      int64_t APTS, bool& AUpdate, bool& AStopHook)>;
  using TPreviewBitmapEvent = std::function<void(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber, int64_t APTS)>;
  using TAudioHookEvent = std::function<void(TCustomFFmpeg* Sender, int64_t APTS, const uint8_t* ASample, int ASize,
      int ASampleRate, int AChannels, int ASampleFormat)>;
  TNotifyEvent OnTerminate;
  TProgressEvent OnProgress;
  TVideoHookEvent OnInputVideoHook, OnOutputVideoHook;
  TPreviewBitmapEvent OnPreviewBitmap;
  TAudioHookEvent OnAudioHook;
  std::string FatalMessage;
  int FatalError = 0;  // the library's error code behind the fatal error, 0 when none (AVERROR(ENOSPC): disk full)
  // Starts the conversion. With AUseThread a convert thread is started at once (with APriority via
  // SetCurrentThreadPriority) and true is returned; without, the whole conversion runs on the caller's
  // thread before returning (false). Refused starts (already converting/terminated: nothing happens;
  // no input or output: FatalException + FatalMessage + OnTerminate on the caller's thread) return false.
  bool StartConvert(bool AUseThread, TThreadPriority APriority = tpNormal);
  void Stop(bool AWaitForStop);            // waiting on the main thread runs ProcessPendingMessages every 20 ms
  void StopOrTerminate(bool AWaitForStop);
  void Pause();                            // a pause point at the top of each main-loop iteration and in the duplication loop
  void Resume();
  bool Paused() const;

  // What the convert thread runs: Transcode, then the codecs left open are closed, the files and
  // buffers released and the end signalled; each step is guarded on its own, so a failure of one
  // does not skip the next.
  void DoConvert();
  // Converting ends, Terminated is set and OnTerminate raised; at most once per engine.
  void DoTerminate();
  // Releases the files (deleting an output that received nothing), the conversion's buffers and
  // what the option state holds.
  void FreeConversionState();
  // The engine's clock in microseconds: TimeSource when set, else a monotonic clock (so that a
  // change of the wall clock cannot disturb speeds and intervals).
  int64_t Now() const;
  std::function<int64_t()> TimeSource;

  // ---- Conversion ------------------------------------------------------------------------------
  // The whole conversion of the opened inputs into the created outputs: set-up, main loop, end.
  // Raises FFmpegException (or lets a library or runtime exception through); the records are
  // released in every case.
  void Transcode();
  // Set-up (transcode_setup.cpp): tables, stream mapping, stream parameters, filter graphs,
  // two-pass files; then codecs, time stamps, metadata, chapters, headers, each by its stage.
  void TranscodeSetup();
  // Releases the tables and what their records hold; codecs still open are closed first.
  void TranscodeCleanup();
  // 0 or a negative library error; LastErrMsg says what failed (filter.cpp).
  int ConfigureFilters(TAVInputStream* ist, TAVOutputStream* ost);
  // Puts the stream's filter graph on a thread of its own where the conversion has threads.
  void StartFilterWorker(TAVInputStream* ist);
  // Hands a decoded picture to the stream's filters (nullptr: the end of its pictures).
  int SendToFilters(TAVInputStream* ist, AVFrame* frame);
  // The overlaid subtitles' stream made ready for decoding (transcode_setup.cpp).
  void PrepareSubtitleOverlay();
  // Gives out the pictures the filters have made; `all` waits for every picture sent.
  void DistributeFiltered(TAVInputStream* ist, int ist_index, bool all);
  // The whole file and a terminating zero: 0, -1 (cannot be opened) or -12 (no memory). The
  // buffer is a library allocation (encode.cpp: two-pass statistics).
  static int ReadFileToBuffer(const std::string& file_name, uint8_t*& buf, int& size);
  void DumpStreamMapping();
  // Main loop and end (main_loop.cpp).
  void TranscodeLoop();
  // Decoding and stream copy of one packet, or with no packet the decoder's remaining output
  // (decode.cpp): 0, or -1 when decoding failed.
  int OutputPacket(TAVInputStream* ist, int ist_index, const AVPacket* pkt);
  // Every encoder gives what it still holds: the audio left in its FIFO, then its delayed output
  // (encode.cpp).
  void FlushEncoders();
  // Video path: deinterlacing and the input hook (filter.cpp), then to the encoder (encode_video.cpp).
  void PreProcessVideoFrame(TAVInputStream* ist, AVFrame* picture);
  void DoVideoOut(AVFormatContext* s, TAVOutputStream* ost, TAVInputStream* ist, AVFrame* in_picture,
                  int& frame_size);
  void DoVideoStats(AVFormatContext* s, TAVOutputStream* ost, int frame_size);
  // Audio and subtitle paths (encode_audio.cpp).
  void DoAudioOut(AVFormatContext* s, TAVOutputStream* ost, TAVInputStream* ist, const AVFrame* decoded);
  void DoSubtitleOut(AVFormatContext* s, TAVOutputStream* ost, TAVInputStream* ist, AVSubtitle* sub, int64_t pts);
  // Progress line or OnProgress, and the end statistics (report.cpp).
  void PrintReport(bool is_last_report, int file_index);

  // The encoder context of an output stream; in JoinMode the later blocks share the first one's.
  AVCodecContext* EncoderOf(const TAVOutputStream* ost) const;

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
  // Where the video decoders' pictures come from; kept until their contexts are freed.
  std::vector<std::unique_ptr<TDecoderFrameMemory>> decoder_frame_memory;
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
  // Bitmap subtitles drawn for the video filters' "[subtitles]" input (subtitle_overlay).
  int overlay_file = -1, overlay_stream = -1;
  int overlay_width = 0, overlay_height = 0;
  TOverlayArea overlay_area;
  TAVInputStream* overlay_ist = nullptr;
  TSubtitleOverlay subtitle_overlay;
  bool EnableFilter = false;
  // Turn pictures upright by their stream's display matrix (set before the inputs are opened; a
  // setting of the engine, not reset with the options). Off, as the command-line tool it follows.
  bool autorotate = false;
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
  // Whether the two above were given (by ar/ac, a target or an opened input) rather than being
  // the defaults: demuxers that read a rate or layout get only given ones, and keep their own
  // defaults otherwise.
  bool audio_sample_rate_given = false;
  bool audio_channels_given = false;
  int64_t channel_layout = 0;  // channel mask; 0 = unknown
  int audio_sample_fmt = 0;
  float audio_qscale = 0;
  bool audio_disable = false;
  std::string audio_codec_name;
  // The audio filter chain ("af"), run on each encoded audio stream's samples after the
  // resampler, in the encoder's format, layout and rate.
  std::string afilters;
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
  std::string vstats_filename;
  FILE* vstats_file = nullptr;
  int verbose = 0;
  // Codec threads for the file opened next: an input's decoders, an output's encoders (0: one per
  // core). After an input is opened it is back to 1, as options are per file.
  int thread_count = 0;
  int scaler_threads_ = 1;  // slices the picture scaler works on: the decoders' thread count
  unsigned sws_flags = 0;
  bool JoinMode = false;
  int64_t TotalOutputDuration = 0;
  std::string LastErrMsg;

  TFFOptions Options;

  // ---- Hooks ---------------------------------------------------------------------------------
  TPostHooks PostHooks;
  int VideoHookBitsPixel = 24;
  TRGBConvertContext InputVideoHook;
  TPostHookContext OutputVideoHook;

  // ---- Run-time state of the conversion (start values) -------------------------------------
  int64_t video_size = 0;
  int64_t audio_size = 0;
  int64_t extra_size = 0;
  int nb_frames_dup = 0;
  int nb_frames_drop = 0;
  bool ShowDupOrDrop = false;
  int64_t timer_start = 0;
  uint8_t* audio_buf = nullptr;  // library allocations, freed by the engine
  uint8_t* input_tmp = nullptr;
  uint8_t* samples = nullptr;
  int allocated_audio_buf_size = 0;
  int samples_size = 0;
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

  // ---- Conversion tables and buffers (one conversion; released by the clean-up) ---------------
  std::vector<TAVInputFile> file_table;
  std::vector<std::unique_ptr<TAVInputStream>> ist_table;  // every stream of every input, in order
  std::vector<TAVOutputStream*> ost_table;                 // every output stream, file by file
  std::vector<bool> no_packet;                             // [MaxFiles]: the file asked to try again
  int no_packet_count = 0;
  int nb_streams_per_output = 0;  // in JoinMode the size of one block of ost_table
  AVFrame* InputPicture = nullptr;   // copy of an input picture for deinterlacing and the input hook
  AVFrame* OutputPicture = nullptr;  // copy of an output picture for the output hook
  uint8_t* subtitle_out = nullptr;   // encoded subtitle, 1 MiB
  std::array<int, 52> qp_histogram{};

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
  // "subtitle_overlay=F:S" (the input stream whose bitmap subtitles the video filters overlay as
  // their "[subtitles]" input), "subtitle_overlay_size=WxH" (the canvas, by default the size the
  // filters see), "subtitle_overlay_area=X:Y:W:H" (the part of the video's stored frame the canvas
  // shows, by default all of it).
  void OptSubtitleOverlay(const std::string& name, const std::string& value);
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

  // A new output stream (mux_init.cpp): the common part of the three kinds, then each kind's own.
  // The settings of a kind that the common part reads and, once the stream is made, resets.
  struct TStreamKind {
    AVMediaType type;
    bool& disable;
    std::string& codec_name;
    int& stream_copy;
    uint32_t codec_tag;
    std::string& language;
    TBitstreamFilterChain& bitstream_filters;
  };
  struct TNewStream {
    AVStream* st = nullptr;
    TAVOutputStream* ost = nullptr;
    AVCodecContext* enc = nullptr;
    const AVCodec* codec = nullptr;  // nullptr: copied, or no encoder for the kind
    AVCodecID codec_id = AV_CODEC_ID_NONE;
  };
  TStreamKind StreamKind(AVMediaType type);
  // The library stream, its record, its encoder (named or the container's usual one) with its
  // context, bitstream filters, tag and header flags; marks a stream copy.
  TNewStream AddOutputStream(AVFormatContext* oc, int file_idx, const TStreamKind& kind);
  // The language tag, the stream's parameters from its context, and the kind's settings reset.
  void FinishOutputStream(const TStreamKind& kind, const TNewStream& made);
  void SetRateControlOverrides(AVCodecContext* enc);
  AVStream* NewLibraryStream(AVFormatContext* oc);
  void SetChannels(AVCodecContext* enc);
  void ApplyPresetText(const std::string& label, const std::string& text);

  // ---- Conversion stages ----------------------------------------------------------------------
  // Set-up (transcode_setup.cpp). The first block's record of a stream: in JoinMode the later
  // blocks share its encoder, bitstream filters and settings.
  TAVOutputStream* LeadOf(const TAVOutputStream* ost) const;
  void SetCopyParameters(TAVOutputStream* ost, TAVInputStream* ist, AVCodecContext* enc, AVFormatContext* os);
  void SetEncodingParameters(TAVOutputStream* ost, TAVInputStream* ist, AVCodecContext* enc, int position);
  [[noreturn]] void SetupFailure(const std::string& message, int av_error = 0);
  // Main loop (main_loop.cpp).
  bool JoinBoundary(int& file_index);
  void EndOfConversion();
  // Demuxing (demux.cpp).
  void InitInputTimeStamps();
  // Decoding (decode.cpp).
  void OpenDecoders();
  // The threads of input stream n's video decoder when its input did not set them.
  int DecoderThreads(size_t n) const;
  int DecodePacket(TAVInputStream* ist, int ist_index, const AVPacket* pkt);
  void ProcessDecodedFrame(TAVInputStream* ist, int ist_index, AVFrame* frame);
  void Distribute(TAVInputStream* ist, int ist_index, AVFrame* frame, AVSubtitle* sub, int64_t sub_pts);
  // Filtering and scaling (filter.cpp).
  unsigned ScalerFlags() const;
  // A picture scaler working on scaler_threads_ slices at once (the same pictures as one).
  SwsContext* NewScaler(int src_w, int src_h, AVPixelFormat src_fmt, int dst_w, int dst_h, AVPixelFormat dst_fmt);
  // Makes scalers to `enc`'s size and format on an encoder thread, with today's scaler flags.
  TEncodeWorker::TScalerMaker WorkerScalerMaker(const AVCodecContext* enc) const;
  // (Re)makes the stream's scaled picture with the encoder's size and format and a buffer of its own.
  static void NewScaledPicture(TAVOutputStream* ost, const AVCodecContext* enc);
  // Encoding (encode.cpp; the pictures' and samples' way there in encode_video.cpp and
  // encode_audio.cpp).
  void OpenEncoders();
  void ReceiveEncoded(AVFormatContext* s, TAVOutputStream* ost, AVCodecContext* enc, int* frame_size);
  // The thread that encodes `enc`'s frames, made on first use; nullptr where the loop encodes
  // them itself (one thread asked for, or per-picture statistics that need each packet at once).
  TEncodeWorker* EncodeWorkerFor(const TAVOutputStream* ost, AVCodecContext* enc);
  // Writes the packets the encoder threads have finished; with `wait`, after every frame handed
  // over is encoded. Throws the first encoder failure.
  void CollectEncoded(bool wait);
  void StopEncodeWorkers();
  void EncodeAudioFifo(AVFormatContext* s, TAVOutputStream* ost, AVCodecContext* enc, bool last);
  // Samples in the encoder's format into the stream's FIFO, through the audio filters when there
  // are any; nullptr `data` tells the filters the samples ended, and takes what they still hold.
  void QueueAudio(TAVOutputStream* ost, AVCodecContext* enc, const uint8_t* const* data, int count);
  void ConfigureAudioFilters(TAVOutputStream* ost, AVCodecContext* enc);
  void RunVideoHook(TVideoHookEvent& event, TRGBConvertContext& ctx, bool& converted, int64_t APTS,
                    int frame_number, AVFrame* picture);
  void RunPostHooks(AVFrame* picture, bool converted, int64_t APTS, int frame_number);
  // Muxing (mux.cpp).
  void ApplyMetadataMaps();
  void ApplyChapterMaps();
  void CopyChapters(int in_file, int out_file);
  void WriteHeaders();
  // Writes `pkt` for `ost` and leaves it unreferenced, also when writing fails.
  void MuxPacket(AVFormatContext* s, TAVOutputStream* ost, AVPacket* pkt);
  // WriteFrame for stream `stream_index`; a null `pkt` is the end of the stream.
  void FilterAndWrite(AVFormatContext* s, AVPacket* pkt, int stream_index, AVCodecContext* avctx,
                      TBitstreamFilterChain& bsfs);
  // Counts and writes one packet `enc` made for `ost`.
  void DeliverEncoded(AVFormatContext* s, TAVOutputStream* ost, AVCodecContext* enc, AVPacket* pkt, int* frame_size);
  void CopyPacket(TAVInputStream* ist, int ist_index, const AVPacket* pkt);
  // Run control (run_control.cpp).
  void FreeConversionBuffers();

  // ---- Run control ----------------------------------------------------------------------------
  struct TRunSync;
  static std::shared_ptr<TRunSync> NewRunSync();
  // Waits at the top of each main-loop pass and before each duplicated frame while paused.
  void PausePoint();
  void Fatal(const std::string& message, int av_error = 0);

protected:
  // Stops a running conversion and lets every thread of the engine finish (destruction). A derived
  // class calls it first in its destructor, before anything an engine thread may still read goes.
  void EndRunControl();

private:

  std::shared_ptr<TRunSync> sync_ = NewRunSync();  // outlives the engine while its threads end
  mutable std::mutex run_lock_;
  std::thread convert_thread_;
  std::thread terminate_thread_;
  std::thread::id convert_thread_id_;
  bool thread_mode_ = false;
  bool terminate_pending_ = false;
  int join_file_ = 0;  // JoinMode: the input file being joined
  std::vector<AVFilterGraph*> extra_graphs_;
  AVFrame* decoded_frame_ = nullptr;
  AVFrame* filtered_frame_ = nullptr;
  AVFrame* encode_frame_ = nullptr;
  AVPacket* encode_packet_ = nullptr;
  AVPacket* copy_packet_ = nullptr;
  AVPacket* read_packet_ = nullptr;
  std::vector<std::unique_ptr<TEncodeWorker>> encode_workers_;
  std::deque<TEncodeWorker::TDone> encoded_;  // taken from the workers, not yet written
};

}  // namespace qarv
