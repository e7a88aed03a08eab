// The direct setters of the option state and the option handlers that read structured values
// (maps, matrices, tags, metadata, stream ids, bitstream filters). A value is checked in full
// before the field it aims at changes, so a refused value leaves the field as it was.
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"
#include "engine/grow_array.h"

namespace qarv {

void TCustomFFmpeg::SetForcedFormat(const std::string& value) {
  if (!value.empty()) last_asked_format = value;
}

void TCustomFFmpeg::SetFrameRate(const std::string& value) {
  // Here, as in many setters below, an empty value means "not given" and keeps the earlier
  // setting.
  if (value.empty()) return;
  AVRational rate{0, 0};
  if (FF.av_parse_video_rate(&rate, value.c_str()) < 0) throw FFmpegException("Incorrect frame rate");
  frame_rate = rate;
}

void TCustomFFmpeg::SetFrameSize(const std::string& value) {
  if (value.empty()) return;
  int w = 0, h = 0;
  // Takes "640x480" as well as the library's size names, such as "hd720" for 1280x720.
  if (FF.av_parse_video_size(&w, &h, value.c_str()) < 0) throw FFmpegException("Incorrect frame size");
  // No decoder here makes a larger picture, and the scaler and encoder would allocate it.
  if (static_cast<int64_t>(w) * h > kMaxPicturePixels)
    throw FFmpegException(Format("Invalid value \"%s\" for option \"s\": at most %lld pixels", value.c_str(),
                                 static_cast<long long>(kMaxPicturePixels)));
  frame_width = w;
  frame_height = h;
}

// Accepts a fraction or a plain number: "16:9" gives 16 / 9 = 1.778, "1.85" is taken as it is. A
// part that is no number, or a divisor of 0 or less, makes the ratio 0, which the range check then
// refuses.
void TCustomFFmpeg::SetAspectRatio(const std::string& value) {
  if (value.empty()) return;
  double ratio = 0;
  size_t colon = value.find(':');
  if (colon != std::string::npos) {
    int x = StrToIntDef(value.substr(0, colon), 0);
    int y = StrToIntDef(value.substr(colon + 1), 0);
    ratio = y > 0 ? static_cast<double>(x) / y : 0;
  } else {
    ratio = StrToFloatDef(value, 0);
  }
  // A negative ratio would only fail later, as a broken sample aspect ratio of the encoder.
  // Beyond a float's range, or too small for one, it cannot be stored.
  if (!(ratio > 0 && ratio <= FLT_MAX) || !(static_cast<float>(ratio) > 0))
    throw FFmpegException("Incorrect aspect ratio.");
  frame_aspect_ratio = static_cast<float>(ratio);
}

void TCustomFFmpeg::SetPixelFormat(const std::string& value) {
  AVPixelFormat fmt = FF.av_get_pix_fmt(value.c_str());
  if (fmt == AV_PIX_FMT_NONE)
    throw FFmpegException(Format("Unknown pixel format requested: %s", value.c_str()));
  frame_pix_fmt = fmt;
}

void TCustomFFmpeg::SetSampleFormat(const std::string& value) { audio_sample_fmt = FF.av_get_sample_fmt(value.c_str()); }

void TCustomFFmpeg::OptPixFmt(const std::string& value) {
  if (value != "list") {
    SetPixelFormat(value);
    return;
  }
  char line[128];
  // For a negative format the library writes the column titles, so the loop starts at -1 to head
  // the list. Numbers without a descriptor are passed over.
  for (int i = -1; i < AV_PIX_FMT_NB; ++i) {
    if (i >= 0 && !FF.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(i))) continue;
    FF.av_get_pix_fmt_string(line, sizeof line, static_cast<AVPixelFormat>(i));
    DefaultLogger()->Log(this, llInfo, Trim(line));
  }
}

void TCustomFFmpeg::OptSampleFmt(const std::string& value) {
  if (value != "list") {
    SetSampleFormat(value);
    return;
  }
  char line[128];
  // Starts at -1 for the heading line, as in OptPixFmt.
  for (int i = -1; i < AV_SAMPLE_FMT_NB; ++i) {
    FF.av_get_sample_fmt_string(line, sizeof line, static_cast<AVSampleFormat>(i));
    DefaultLogger()->Log(this, llInfo, Trim(line));
  }
}

void TCustomFFmpeg::SetAudioSampleRate(int value) {
  if (value <= 0) return;
  audio_sample_rate = value;
  // Tells a rate that was asked for from one the field merely holds; it is set only together with
  // a usable value.
  audio_sample_rate_given = true;
}

void TCustomFFmpeg::SetAudioChannels(int value) {
  if (value <= 0) return;
  audio_channels = value;
  audio_channels_given = true;
}

// Shared by the three codec setters, which pass their own name and copy flag. "copy" leaves the
// name empty and sets the flag; another value replaces the name only.
void TCustomFFmpeg::SetCodecName(std::string& codec_name, int& stream_copy, const std::string& value) {
  if (value.empty()) return;
  codec_name.clear();
  // The copy flag stays until the next stream of its kind is made, even if a name follows.
  if (value == "copy") stream_copy = 1;
  else codec_name = value;
}

void TCustomFFmpeg::SetVideoCodec(const std::string& value) { SetCodecName(video_codec_name, video_stream_copy, value); }
void TCustomFFmpeg::SetAudioCodec(const std::string& value) { SetCodecName(audio_codec_name, audio_stream_copy, value); }
void TCustomFFmpeg::SetSubtitleCodec(const std::string& value) {
  SetCodecName(subtitle_codec_name, subtitle_stream_copy, value);
}

// The text is not checked here: ConfigureFilters parses it when it builds the graph and reports a
// mistake then. A later call replaces the whole chain and does not add to it.
void TCustomFFmpeg::SetVideoFilters(const std::string& value) {
  if (!value.empty()) vfilters = value;
}

void TCustomFFmpeg::SetAudioFilters(const std::string& value) {
  if (!value.empty()) afilters = value;
}

void TCustomFFmpeg::SetCodecTag(const std::string& opt, const std::string& value) {
  if (value.empty()) return;
  uint32_t* tag;
  if (opt == "atag") tag = &audio_codec_tag;
  else if (opt == "vtag") tag = &video_codec_tag;
  else if (opt == "stag") tag = &subtitle_codec_tag;
  else throw FFmpegException(Format("Invalid tag parmeter %s", opt.c_str()));
  // A number is tried first, so a value of four digits such as "1234" is the number 1234 and not
  // four characters.
  int number = 0;
  if (TryStrToInt(value, number)) {
    *tag = static_cast<uint32_t>(number);
    return;
  }
  // The first character lands in the lowest byte: "XVID" becomes 0x44495658.
  if (value.size() != 4) throw FFmpegException("tag parameter must be 4 chars or int value");
  *tag = MKTAG(value[0], value[1], value[2], value[3]);
}

// The dictionary keeps its own copies, and a key set before gets the new value. An empty value is
// stored as an empty string; it does not remove the key.
void TCustomFFmpeg::SetMetadata(const std::string& key, const std::string& value) {
  FF.av_dict_set(&metadata, key.c_str(), value.c_str(), 0);
}

// The limit is kept in two fields that must agree, so change it through this setter.
// AV_NOPTS_VALUE stands for "no time given" and alters neither.
void TCustomFFmpeg::SetRecordingTime(int64_t value) {
  if (value == AV_NOPTS_VALUE) return;
  recording_time = value;
  TotalOutputDuration = value;
}

void TCustomFFmpeg::SetStartTime(int64_t value) {
  if (value != AV_NOPTS_VALUE) start_time = value;
}

void TCustomFFmpeg::SetProgramId(int value) {
  if (value >= 0) opt_programid = value;
}

// Zero is a valid volume, unlike a sample rate or channel count of 0, which those setters ignore.
void TCustomFFmpeg::SetAudioVolume(int value) {
  if (value >= 0) audio_volume = value;
}

void TCustomFFmpeg::SetAudioSyncMethod(int value) { audio_sync_method = value; }
void TCustomFFmpeg::SetVideoSyncMethod(int value) { video_sync_method = value; }

void TCustomFFmpeg::SetMuxMaxDelay(float value) {
  // Larger values are cut to the limit without an error; zero, negative values and NaN fail the
  // comparison and leave the field alone.
  if (value > 0) mux_max_delay = std::min<float>(value, kMaxMuxSeconds);
}

void TCustomFFmpeg::SetMuxPreload(float value) {
  if (value > 0) mux_preload = std::min<float>(value, kMaxMuxSeconds);
}

void TCustomFFmpeg::SetVerbose(int value) { verbose = value; }

void TCustomFFmpeg::SetThreads(const std::string& value) {
  // "auto" is matched in any letter case and stored as 0, the same as giving 0.
  const int n = strcasecmp(value.c_str(), "auto") == 0 ? 0 : StrToInt(value);
  if (n < 0 || n > kMaxThreads)
    throw FFmpegException(
        Format("Invalid thread count %d: 0 (or auto) for the engine's choice, or a number up to %d", n, kMaxThreads));
  thread_count = n;
}

void TCustomFFmpeg::SetQScale(const std::string& value) {
  double q = StrToFloat(value);
  // Written as a negated range so that NaN, for which each comparison is false, is refused too.
  if (!(q > 0 && q <= 255)) throw FFmpegException("qscale must be > 0.0 and <= 255");
  video_qscale = static_cast<float>(q);
}

void TCustomFFmpeg::SetBitRate(const std::string& opt, const std::string& value) {
  // "b" reaches the video settings only (SetDefaultOption), "ab" the audio ones.
  if (!SetDefaultOption(opt, value)) return;
  // SetDefaultOption has found "ab" by dropping its prefix, so in both templates the setting to
  // read back is called "b".
  AVCodecContext* tmpl = Options.avcodec_opts[opt[0] == 'a' ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO];
  int64_t bitrate = 0;
  // Reading the stored number back lets the library deal with suffixes: "200k" is 200000 and
  // passes, while "200" brings the warning. The low rate stays in force.
  if (FF.av_opt_get_int(tmpl, "b", 0, &bitrate) >= 0 && bitrate < 1000)
    DefaultLogger()->Log(this, llWarning,
                         "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
}

// Handles three options; a name that is neither of the first two is read as the area.
void TCustomFFmpeg::OptSubtitleOverlay(const std::string& name, const std::string& value) {
  int a = 0, b = 0, c = 0, d = 0;
  char end = 0;
  if (name == "subtitle_overlay") {
    // The extra %c catches text after the last number: "0:2" converts two items, "0:2x" three, and
    // only exactly two will do. The other two formats use the same trick.
    if (std::sscanf(value.c_str(), "%d:%d%c", &a, &b, &end) != 2 || a < 0 || b < 0)
      throw FFmpegException("Invalid subtitle_overlay " + value + ": FILE:STREAM");
    overlay_file = a;
    // An index of 0 or more is what makes ConfigureFilters add the subtitle source, provided there
    // are video filters to take it.
    overlay_stream = b;
  } else if (name == "subtitle_overlay_size") {
    if (std::sscanf(value.c_str(), "%dx%d%c", &a, &b, &end) != 2 || a <= 0 || b <= 0 || a > 16384 || b > 16384)
      throw FFmpegException("Invalid subtitle_overlay_size " + value + ": WIDTHxHEIGHT");
    // While these are not above 0, ConfigureFilters makes the canvas as large as the pictures the
    // filters see.
    overlay_width = a;
    overlay_height = b;
  } else {
    if (std::sscanf(value.c_str(), "%d:%d:%d:%d%c", &a, &b, &c, &d, &end) != 4 || a < 0 || b < 0 || c <= 0 || d <= 0)
      throw FFmpegException("Invalid subtitle_overlay_area " + value + ": X:Y:WIDTH:HEIGHT");
    overlay_area = {a, b, c, d};
  }
}

// "0:1" takes stream 1 of file 0 and synchronises it to itself; "0:1:0:2" synchronises it to
// stream 2 of file 0. Whether the files and streams exist is not checked here.
void TCustomFFmpeg::OptMap(const std::string& value) {
  TAVStreamMap m;
  TCScanner sc(value);
  m.file_index = static_cast<int>(sc.ReadLong());
  sc.SkipOne();
  m.stream_index = static_cast<int>(sc.ReadLong());
  if (!sc.AtEnd()) {
    sc.SkipOne();
    m.sync_file_index = static_cast<int>(sc.ReadLong());
    sc.SkipOne();
    m.sync_stream_index = static_cast<int>(sc.ReadLong());
  } else {
    m.sync_file_index = m.file_index;
    m.sync_stream_index = m.stream_index;
  }
  // Growing by one through GrowArray, and not push_back, gives the engine's own exceptions for a
  // count too large or memory running out.
  GrowArray(stream_maps, static_cast<int64_t>(stream_maps.size()) + 1);
  stream_maps.back() = m;
}

namespace {
// One side of a metadata map: a file index, then optionally "," and a kind letter with an index.
TAVMetaDataMap ReadMetaDataSide(TCScanner& sc) {
  // Without a comma the side is of kind 'g' and reading stops there, leaving the separator for
  // OptMapMetaData to skip. "0,s1" gives file 0, kind 's', index 1.
  TAVMetaDataMap m;
  m.file_idx = static_cast<int>(sc.ReadLong());
  if (sc.Peek() != ',') {
    m.type_ = 'g';
    return m;
  }
  sc.SkipOne();
  // Checked before Peek, so that a missing letter gets its own message and not the one for an
  // unknown kind.
  if (sc.AtEnd()) throw FFmpegException("Invalid metadata type: none after \",\".");
  m.type_ = sc.Peek();
  switch (m.type_) {
    case 'g': sc.SkipOne(); break;
    case 's':
    case 'c':
    case 'p':
      sc.SkipOne();
      m.index = static_cast<int>(sc.ReadLong());
      break;
    default: throw FFmpegException(Format("Invalid metadata type %c.", m.type_));
  }
  return m;
}
}  // namespace

void TCustomFFmpeg::OptMapMetaData(const std::string& value) {
  TCScanner sc(value);
  std::array<TAVMetaDataMap, 2> pair;
  pair[0] = ReadMetaDataSide(sc);
  sc.SkipOne();
  pair[1] = ReadMetaDataSide(sc);
  GrowArray(meta_data_maps, static_cast<int64_t>(meta_data_maps.size()) + 1);
  meta_data_maps.back() = pair;
  // An explicit map on either side turns off the automatic copying of that kind, for streams and
  // chapters separately.
  if (pair[0].type_ == 's' || pair[1].type_ == 's') metadata_streams_autocopy = 0;
  if (pair[0].type_ == 'c' || pair[1].type_ == 'c') metadata_chapters_autocopy = 0;
}

void TCustomFFmpeg::OptMapChapters(const std::string& value) {
  TAVChapterMap m;
  TCScanner sc(value);
  // The output file comes first: "0:1" gives output 0 the chapters of input 1.
  m.out_file = static_cast<int>(sc.ReadLong());
  sc.SkipOne();
  m.in_file = static_cast<int>(sc.ReadLong());
  GrowArray(chapter_maps, static_cast<int64_t>(chapter_maps.size()) + 1);
  chapter_maps.back() = m;
}

void TCustomFFmpeg::OptItsScale(const std::string& value) {
  TCScanner sc(value);
  long index = sc.ReadLong();
  sc.SkipOne();
  double scale = sc.ReadDouble();
  // The cast turns a negative index into a huge number, so this one comparison refuses both ends
  // of the range.
  if (static_cast<unsigned long>(index) >= static_cast<unsigned long>(MAX_STREAMS))
    throw FFmpegException(Format("stream index over MAX_STREAMS(%d)", MAX_STREAMS));
  // Timestamps are multiplied by it; 0 leaves them as they are.
  if (!(scale >= 0 && scale <= kMaxTimestampScale))
    throw FFmpegException(Format("Invalid value \"%s\" for option \"itsscale\": a scale from 0 to %g",
                                 value.c_str(), kMaxTimestampScale));
  // The scale belongs to the input opened next; there is none when the inputs are full.
  if (nb_input_files >= MaxFiles) throw FFmpegException(Format("max input files %d reached", MaxFiles));
  std::vector<double>& scales = input_files_ts_scale[nb_input_files];
  // Streams skipped over get 0, which means unscaled: "2:1.5" on an empty list gives 0, 0, 1.5. A
  // lower index given later finds the list long enough and changes just its own entry.
  GrowArray(scales, index + 1);
  scales[index] = scale;
}

void TCustomFFmpeg::OptMetadata(const std::string& value) {
  // Only the first "=" divides, so "title=a=b" sets title to "a=b".
  size_t eq = value.find('=');
  if (eq == std::string::npos) throw FFmpegException("Missing =");
  if (eq == 0) throw FFmpegException("wrong parameter of metadata");
  SetMetadata(value.substr(0, eq), value.substr(eq + 1));
}

void TCustomFFmpeg::OptVStats() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  // The name is fixed when the option is read: at 14:05:09 local time it ends in
  // vstats_140509.log.
  std::strftime(clock, sizeof clock, "%H%M%S", &local);
  vstats_filename = Format("%svstats_%s.log", ApplicationFolder().c_str(), clock);
}

void TCustomFFmpeg::OptVHook(const std::string& value) {
  // There are no frame-hook plug-ins to load.
  throw FFmpegException("Failed to add video hook function: " + value);
}

void TCustomFFmpeg::OptMatrix(std::vector<uint16_t>& matrix, const std::string& value) {
  // Filled aside and moved into the caller's matrix at the end, so that an error halfway leaves
  // the old matrix whole.
  std::vector<uint16_t> coeffs(64, 0);
  const char* p = value.c_str();
  int i = 0;
  for (; i < 64; ++i) {
    // The quantiser divides by each coefficient, and the bitstream holds 8 bits of it.
    const long c = std::strtol(p, nullptr, 10);
    // An empty or non-numeric entry reads as 0 and is refused here as well.
    if (c < 1 || c > 255)
      throw FFmpegException(Format("Invalid value \"%s\" for option matrix: coefficient %d is not from 1 to 255",
                                   value.c_str(), i));
    coeffs[i] = static_cast<uint16_t>(c);
    p = std::strchr(p, ',');
    if (!p) break;
    ++p;
  }
  // The loop breaks at the entry that no comma follows, so 64 numbers leave i at 63; with only 10
  // numbers it is 9 and the matrix is refused.
  if (i < 63) throw FFmpegException(Format("Syntax error in matrix \"%s\" at coeff %d", value.c_str(), i));
  matrix = std::move(coeffs);
}

void TCustomFFmpeg::OptStreamId(const std::string& name, const std::string& value) {
  std::string rest = value, index_text;
  FetchToken(rest, ":", true, index_text);
  int index = 0, id = 0;
  // Both parts must be whole numbers: "3:257" gives index 3 the id 257. Only the index has to be 0
  // or more.
  if (!TryStrToInt(index_text, index) || !TryStrToInt(rest, id) || index < 0)
    throw FFmpegException(Format("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"",
                                 value.c_str(), name.c_str()));
  // The index decides how long the list grows, so it is bounded before anything is allocated.
  if (index >= kMaxStreamIds)
    throw FFmpegException(Format("Invalid value \"%s\" for option \"%s\": the stream index is at most %d",
                                 value.c_str(), name.c_str(), kMaxStreamIds - 1));
  // Index 3 needs four entries; those never named stay 0.
  GrowArray(streamid_map, nb_streamid_map, static_cast<int64_t>(index) + 1);
  streamid_map[index] = id;
}

void TCustomFFmpeg::OptBitstreamFilter(TBitstreamFilterChain& chain, const std::string& value) {
  // With nothing before "=" there is no filter name, and the option is ignored.
  if (value.empty() || value[0] == '=') return;
  // Arguments after "=" are not used by the filters.
  std::string name = value.substr(0, value.find('='));
  const AVBitStreamFilter* filter = FF.av_bsf_get_by_name(name.c_str());
  if (!filter) throw FFmpegException(Format("Unknown bitstream filter %s", Trim(value).c_str()));
  AVBSFContext* ctx = nullptr;
  if (FF.av_bsf_alloc(filter, &ctx) < 0) throw FFmpegException("Could not alloc buffer.");
  // The context is not initialised yet. WriteFrame does that at the first packet, when the input
  // parameters can be taken from the preceding filter, the encoder or the stream.
  chain.Append(ctx);
}

int64_t TCustomFFmpeg::ParseTimeOrFail(const std::string& context, const std::string& text, bool is_duration) {
  int64_t us = 0;
  // AV_NOPTS_VALUE is refused even if parsing succeeds, because the time setters take it for "no
  // time given" and would drop it silently.
  if (FF.av_parse_time(&us, text.c_str(), is_duration ? 1 : 0) < 0 || us == AV_NOPTS_VALUE)
    throw FFmpegException(Format("Invalid %s for %s: %s", is_duration ? "duration" : "date",
                                 context.c_str(), text.c_str()));
  // Durations are added to timestamps and to each other; a million hours leaves every such sum
  // far inside int64.
  constexpr int64_t kMaxDuration = 1000000LL * 3600 * AV_TIME_BASE;
  // Negative durations are allowed down to the same limit, and dates are not limited. The limit is
  // 3.6e15 microseconds against about 9.2e18 for int64, so some 2500 of them can be added up.
  if (is_duration && (us > kMaxDuration || us < -kMaxDuration))
    throw FFmpegException(Format("Invalid duration for %s: %s (at most 1000000 hours)", context.c_str(), text.c_str()));
  return us;
}

}  // namespace qarv
