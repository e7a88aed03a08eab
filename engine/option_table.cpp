// The option table: every option name the engine knows, in the order names are compared, and
// what each does. Names outside the table go to the generic option store.
#include <cfloat>
#include <cmath>

#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {
using E = TCustomFFmpeg;
using S = const std::string&;

// Turns an option's name and text value into a change of the engine's state. ParseOption walks
// kOptionTable from the top and runs the handler of the first row whose name matches; a name with
// no row goes to SetDefaultOption. A handler sets a field, calls an engine method with the value,
// refuses by throwing, or accepts the option without effect, as DoNothing does after logging the
// name. Field settings stay on the engine, so when vframes is given twice the later value holds.
// OptionNames reads the same table, so the list of names cannot drift from what is matched.
void DoNothing(E& e, S name, S) { DefaultLogger()->Log(&e, llInfo, "Do nothing: option - " + name); }
}  // namespace

// Wraps a statement list in a lambda without captures, so the engine must come in as e. The void
// casts keep the compiler quiet about parameters a body does not use, and an empty body is
// allowed. The body is a single macro argument: commas inside parentheses are fine, but a bare
// one, as in "int a, b", would split it and break the build. Several statements can be joined with
// semicolons, as the pass row does.
#define OPT(body) [](E & e, S name, S value) { (void)e; (void)name; (void)value; body; }

// An alias needs its own row, as b and vb have. Methods that serve several options also receive
// the name, as SetCodecTag does for vtag, atag and stag. The copyts and xerror rows ignore the
// value, so even "0" turns them on. The pass row checks a local copy first, so a refused number
// leaves do_pass unchanged. The timestamp row divides by 1000000 and rounds to a whole number,
// with ties going to the even one in the default rounding mode: 2500000 gives 2 and 3500000 gives
// 4. The t and ss rows keep the undivided value.
const TCustomFFmpeg::TOptionDef TCustomFFmpeg::kOptionTable[] = {
    // Not carried out, or only logged.
    {"L", DoNothing},
    {"h", DoNothing},
    {"version", DoNothing},
    {"formats", DoNothing},
    {"codecs", DoNothing},
    {"bsfs", DoNothing},
    {"protocols", DoNothing},
    {"filters", DoNothing},
    {"loglevel", OPT(DefaultLogger()->OptLogLevel(value))},
    {"f", OPT(e.SetForcedFormat(value))},
    {"i", DoNothing},
    {"y", DoNothing},
    // General and file options.
    {"map", OPT(e.OptMap(value))},
    {"map_meta_data", OPT(e.OptMapMetaData(value))},
    {"map_chapters", OPT(e.OptMapChapters(value))},
    {"t", OPT(e.SetRecordingTime(ParseTimeOrFail(name, value, true)))},
    {"fs", OPT(e.limit_filesize = StrToInt64(value))},
    {"ss", OPT(e.start_time = ParseTimeOrFail(name, value, true))},
    {"itsoffset", OPT(e.input_ts_offset = ParseTimeOrFail(name, value, true))},
    {"itsscale", OPT(e.OptItsScale(value))},
    {"timestamp", OPT(e.recording_timestamp = static_cast<int64_t>(std::nearbyint(ParseTimeOrFail(name, value, false) / 1000000.0)))},
    {"metadata", OPT(e.OptMetadata(value))},
    {"dframes", OPT(e.max_frames[AVMEDIA_TYPE_DATA] = StrToInt(value))},
    {"benchmark", DoNothing},
    // A CPU-time limit belongs to the whole process here (the program around the engine too),
    // so it is not set.
    {"timelimit", OPT(DefaultLogger()->Log(&e, llWarning,
                                           "Warning: -timelimit not applied: a CPU-time limit would end the whole "
                                           "program, not only this conversion"))},
    {"dump", OPT(e.do_pkt_dump = StrToFlag(value))},
    {"hex", OPT(e.do_hex_dump = StrToFlag(value))},
    {"re", OPT(e.rate_emu = StrToFlag(value))},
    // Accepted with any value and not carried out: an input is read once.
    {"loop_input", OPT()},
    {"loop_output", OPT(e.loop_output = StrToInt(value))},
    {"v", OPT(e.SetVerbose(StrToInt(value)))},
    {"target", OPT(e.ParseTarget(value))},
    {"threads", OPT(e.SetThreads(value))},
    {"vsync", OPT(e.video_sync_method = StrToInt(value))},
    {"async", OPT(e.audio_sync_method = StrToInt(value))},
    {"adrift_threshold", OPT(e.audio_drift_threshold = static_cast<float>(OptionFloat(name, value, 0, FLT_MAX)))},
    {"vglobal", OPT(e.video_global_header = StrToInt(value))},
    {"copyts", OPT(e.copy_ts = true)},
    {"shortest", OPT(e.opt_shortest = StrToFlag(value))},
    {"dts_delta_threshold", OPT(e.dts_delta_threshold = static_cast<float>(OptionFloat(name, value, 0, FLT_MAX)))},
    {"programid", OPT(e.opt_programid = StrToInt(value))},
    {"xerror", OPT(e.exit_on_error = true)},
    {"copyinkf", OPT(e.copy_initial_nonkeyframes = StrToInt(value))},
    // Video options.
    {"b", OPT(e.SetBitRate(name, value))},
    {"vb", OPT(e.SetBitRate(name, value))},
    {"vframes", OPT(e.max_frames[AVMEDIA_TYPE_VIDEO] = StrToInt(value))},
    {"r", OPT(e.SetFrameRate(value))},
    {"s", OPT(e.SetFrameSize(value))},
    {"aspect", OPT(e.SetAspectRatio(value))},
    {"pix_fmt", OPT(e.OptPixFmt(value))},
    {"croptop", OPT(throw FFmpegException("Removed, use the crop filter instead"))},
    {"cropbottom", OPT(throw FFmpegException("Removed, use the crop filter instead"))},
    {"cropleft", OPT(throw FFmpegException("Removed, use the crop filter instead"))},
    {"cropright", OPT(throw FFmpegException("Removed, use the crop filter instead"))},
    {"padtop", OPT(throw FFmpegException("Removed, use the pad filter instead"))},
    {"padbottom", OPT(throw FFmpegException("Removed, use the pad filter instead"))},
    {"padleft", OPT(throw FFmpegException("Removed, use the pad filter instead"))},
    {"padright", OPT(throw FFmpegException("Removed, use the pad filter instead"))},
    {"padcolor", OPT(throw FFmpegException("Removed, use the pad filter instead"))},
    {"intra", OPT(e.intra_only = StrToFlag(value))},
    {"vn", OPT(e.video_disable = StrToFlag(value))},
    {"vdt", OPT(e.video_discard = static_cast<int>(OptionInt(name, value, AVDISCARD_NONE, AVDISCARD_ALL)))},
    {"qscale", OPT(e.SetQScale(value))},
    {"rc_override", OPT(e.video_rc_override_string = value)},
    {"vcodec", OPT(e.SetVideoCodec(value))},
    {"me_threshold", OPT(e.me_threshold = StrToInt(value))},
    {"sameq", OPT(e.same_quality = StrToFlag(value))},
    {"pass", OPT(int pass = StrToInt(value);
                 if (pass != 1 && pass != 2) throw FFmpegException("pass number can be only 1 or 2");
                 e.do_pass = pass)},
    {"passlogfile", OPT(e.pass_logfilename_prefix = value)},
    {"deinterlace", OPT(e.do_deinterlace = StrToFlag(value))},
    {"psnr", OPT(e.do_psnr = StrToFlag(value))},
    {"vstats", OPT(e.OptVStats())},
    {"vstats_file", OPT(e.vstats_filename = value)},
    {"vhook", OPT(e.OptVHook(value))},
    {"vfilters", OPT(e.SetVideoFilters(value))},
    {"vf", OPT(e.SetVideoFilters(value))},
    {"af", OPT(e.SetAudioFilters(value))},
    {"subtitle_overlay", OPT(e.OptSubtitleOverlay(name, value))},
    {"subtitle_overlay_size", OPT(e.OptSubtitleOverlay(name, value))},
    {"subtitle_overlay_area", OPT(e.OptSubtitleOverlay(name, value))},
    {"intra_matrix", OPT(e.OptMatrix(e.intra_matrix, value))},
    {"inter_matrix", OPT(e.OptMatrix(e.inter_matrix, value))},
    {"top", OPT(e.top_field_first = StrToInt(value))},
    // Stored 8 above the codec's own field, whose range is -8 to 16.
    {"dc", OPT(e.intra_dc_precision = static_cast<int>(OptionInt(name, value, 0, 24)))},
    {"vtag", OPT(e.SetCodecTag(name, value))},
    {"newvideo", OPT(e.AddStreamToLastOutput(name))},
    {"vlang", OPT(e.video_language = value)},
    {"qphist", OPT(e.qp_hist = StrToFlag(value))},
    {"force_fps", OPT(e.force_fps = StrToFlag(value))},
    {"streamid", OPT(e.OptStreamId(name, value))},
    {"force_key_frames", OPT(e.forced_key_frames = value)},
    // Audio options.
    {"ab", OPT(e.SetBitRate(name, value))},
    {"aframes", OPT(e.max_frames[AVMEDIA_TYPE_AUDIO] = StrToInt(value))},
    // Times FF_QP2LAMBDA it becomes the encoder's integer quality; audio encoders' scales are small.
    {"aq", OPT(e.audio_qscale = static_cast<float>(OptionFloat(name, value, -1000, 1000000)))},
    {"ar", OPT(e.SetAudioSampleRate(static_cast<int>(OptionInt(name, value, 0, kMaxResampleRate))))},
    {"ac", OPT(e.SetAudioChannels(static_cast<int>(OptionInt(name, value, 0, kMaxChannels))))},
    {"an", OPT(e.audio_disable = StrToFlag(value))},
    {"acodec", OPT(e.SetAudioCodec(value))},
    {"atag", OPT(e.SetCodecTag(name, value))},
    // 256 is unchanged; 65536 (48 dB louder) is the most a 16-bit sample times the volume holds.
    {"vol", OPT(e.audio_volume = static_cast<int>(OptionInt(name, value, 0, 65536)))},
    {"newaudio", OPT(e.AddStreamToLastOutput(name))},
    {"alang", OPT(e.audio_language = value)},
    {"sample_fmt", OPT(e.OptSampleFmt(value))},
    // Subtitle options.
    {"sn", OPT(e.subtitle_disable = StrToFlag(value))},
    {"scodec", OPT(e.SetSubtitleCodec(value))},
    {"newsubtitle", OPT(e.AddStreamToLastOutput(name))},
    {"slang", OPT(e.subtitle_language = value)},
    {"stag", OPT(e.SetCodecTag(name, value))},
    // Grab and muxing options.
    {"vc", OPT(e.video_channel = StrToInt(value))},
    {"tvstd", OPT(e.video_standard = value)},
    {"isync", OPT(e.input_sync = StrToFlag(value))},
    {"muxdelay", OPT(e.mux_max_delay = static_cast<float>(OptionFloat(name, value, 0, kMaxMuxSeconds)))},
    {"muxpreload", OPT(e.mux_preload = static_cast<float>(OptionFloat(name, value, 0, kMaxMuxSeconds)))},
    {"absf", OPT(e.OptBitstreamFilter(e.audio_bitstream_filters, value))},
    {"vbsf", OPT(e.OptBitstreamFilter(e.video_bitstream_filters, value))},
    {"sbsf", OPT(e.OptBitstreamFilter(e.subtitle_bitstream_filters, value))},
    {"apre", OPT(e.ApplyPreset(name, value))},
    {"vpre", OPT(e.ApplyPreset(name, value))},
    {"spre", OPT(e.ApplyPreset(name, value))},
    {"fpre", OPT(e.ApplyPreset(name, value))},
};

#undef OPT

// Computed from the array itself, so adding or removing a row needs no other change. It has to
// stay below the table, where the array's size is known.
const int TCustomFFmpeg::kOptionCount = sizeof(kOptionTable) / sizeof(kOptionTable[0]);

// Returns copies in table order. Aliases appear as separate names, and options that are only
// logged or that throw are listed too, so a listed name is not proof that the option has an
// effect.
std::vector<std::string> TCustomFFmpeg::OptionNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kOptionCount; ++i) names.emplace_back(kOptionTable[i].name);
  return names;
}

// Applies one option at once. An exception from a handler passes straight to the caller, and
// options applied by earlier calls stay in force, so a caller that wants all or nothing has to
// reset the state itself.
void TCustomFFmpeg::ParseOption(const std::string& name, const std::string& value) {
  // Comes before the lookup, so without the libraries even an option that would only be logged
  // throws. InitOptionState builds no templates in that case, which leaves the generic store
  // without library contexts to work on.
  if (!LibrariesLoaded()) throw FFmpegException("The media libraries are not loaded.");
  for (int i = 0; i < kOptionCount; ++i) {
    // The whole name must match, including case: "L" has a row but "l" does not. No leading dash
    // is removed here, so the caller passes "r" and not "-r". With two rows of the same name only
    // the upper one would ever run.
    if (name == kOptionTable[i].name) {
      // The table is static and shared by all engines, so the handler is told which engine to
      // change.
      kOptionTable[i].handler(*this, name, value);
      return;
    }
  }
  // Reached only when no row matched. An unknown name is therefore not refused here;
  // SetDefaultOption receives it with its value and decides what becomes of it. Giving such a name
  // a row in the table would take it away from the generic store.
  SetDefaultOption(name, value);
}

}  // namespace qarv
