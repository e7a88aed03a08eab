/*
 * Opens a media file through FFmpeg, or takes over a context opened elsewhere, and answers
 * questions about its container, streams and tags. Opening, closing and swapping the context all
 * end in UpdateStreamInfo, which caches the counts and first indexes that the later queries check
 * against. The per-stream queries validate their index first, then fill a fresh record; the text
 * report is built from the same context. Problems are logged and kept in FLastErrMsg, while
 * missing libraries raise an exception when a file is loaded or a context is set.
 */
#include "decoder/custom_decoder.h"

#include <ctime>

#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/logger.h"
#include "avlib/unicode_io.h"
#include "avlib/utils.h"
#include "decoder/info_text.h"
#include "decoder/rotation.h"

namespace qarv {

namespace {

// A genuine start of -1 microsecond looks the same as an unknown one afterwards, so code that must
// tell them apart reads the context's field directly, as FileInfoText does for the start time.
int64_t KnownOrMinusOne(int64_t v) { return v == AV_NOPTS_VALUE ? -1 : v; }

// Saturates instead of wrapping: a bit rate of 3000000000 becomes 2147483647 rather than a
// negative number.
int32_t ClampToInt32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A stream's time base made safe to rescale with: a zero denominator becomes the numerator,
// and a still-zero one 1. The correction is kept on the stream.
AVRational CorrectTimeBase(AVStream* st) {
  // The two steps depend on their order: 5/0 becomes 5/5, while 0/0 is still zero after the first
  // step and becomes 0/1.
  if (st->time_base.den == 0) st->time_base.den = st->time_base.num;
  if (st->time_base.den == 0) st->time_base.den = 1;
  return st->time_base;
}


}  // namespace

// Puts the counts and indexes at -1, the state that stands for no file.
TCustomDecoder::TCustomDecoder() { UpdateStreamInfo(); }

// Frees the context only if this object owns it; the cached counts need no refresh any more, so
// CloseFile is not used.
TCustomDecoder::~TCustomDecoder() { CloseContext(); }

// The path has to be set before Load, which searches with it. On failure the loader's own message
// is copied, so callers find the reason where the other errors are.
bool TCustomDecoder::LoadAVLib(const std::string& path) {
  FFLoader().SetLibraryPath(path);
  if (FFLoader().Load(DecoderLibraries)) return true;
  FLastErrMsg = FFLoader().LastErrMsg();
  return false;
}

bool TCustomDecoder::AVLibLoaded() const { return FFLoader().Loaded(DecoderLibraries); }

void TCustomDecoder::UnloadAVLib() { FFLoader().Unload(DecoderLibraries); }

// Throws for the first library missing in table order, so one call names one library even when
// several are absent.
void TCustomDecoder::CheckLibAV() const {
  static const struct {
    TLibrary lib;
    const char* text;
  } kNeeded[] = {{avCodec, "LibAVCodec not loaded."},
                 {avFormat, "LibAVFormat not loaded."},
                 {avUtil, "LibAVUtil not loaded."},
                 {swScale, "LibSwScale not loaded."}};
  for (const auto& n : kNeeded)
    if (!FFLoader().Loaded(n.lib)) throw Exception(n.text);
}

// FFmpeg's levels grow with verbosity: error 16, warning 24 and info 32 replace FLastErrMsg, while
// verbose 40 and debug 48 reach the log alone.
void TCustomDecoder::ReportMessage(int level, const std::string& text) {
  DefaultLogger()->Log(this, AVToLogLevel(level), text);
  // Debug traces are not problems: they must not hide the text of the failure before them.
  if (level <= AV_LOG_INFO) FLastErrMsg = text;
}

// The former file is closed before the format name is looked up, so every false return leaves no
// file open, even for an unknown format. A missing library throws earlier, with the former file
// still in place. Success does not clear FLastErrMsg, so the return value decides, not the text.
bool TCustomDecoder::LoadFile(const std::string& AFileName, const std::string& AFormatName) {
  CheckLibAV();
  CloseFile();
  const AVInputFormat* fmt = nullptr;
  if (!AFormatName.empty()) {
    fmt = FF.av_find_input_format(AFormatName.c_str());
    if (!fmt) {
      FLastErrMsg = Format("Unknown input format: %s", AFormatName.c_str());
      return false;
    }
  }
  // Opened through our own I/O for names the locale cannot represent; the context is allocated
  // here so that the non-blocking flag is set before the open.
  AVFormatContext* ctx = nullptr;
  int ret = OpenMediaInput(&ctx, FileNameToURL(AFileName), fmt, nullptr, AVFMT_FLAG_NONBLOCK);
  if (ret < 0) {
    ReportMessage(AV_LOG_ERROR, ErrorText(AFileName, ret));
    CloseFile();
    return false;
  }
  // Ownership is recorded before the streams are probed, so that CloseFile in the failure branches
  // below releases the context.
  FFileHandle = ctx;
  FOwnHandle = true;
  if (FindStreamInfo(ctx) < 0) {
    FLastErrMsg = Format("%s: could not find codec parameters", AFileName.c_str());
    CloseFile();
    return false;
  }
  // Runs after probing, since the parameters it judges are filled in by then.
  if (const std::string why = ImpossibleStreamParameter(ctx); !why.empty()) {
    FLastErrMsg = AFileName + ": " + why;
    CloseFile();
    return false;
  }
  // Counting has to wait for FindStreamInfo, as some formats reveal their streams only while
  // packets are read. The forced format is stored last because CloseFile cleared it.
  UpdateStreamInfo();
  FForceFormat = AFormatName;
  return true;
}

// A borrowed context is merely forgotten. The cached counts still describe the old file
// afterwards, so a caller that lives on must run UpdateStreamInfo, as CloseFile does.
void TCustomDecoder::CloseContext() {
  if (FFileHandle && FOwnHandle) CloseMediaInput(&FFileHandle);
  FFileHandle = nullptr;
}

// Works with nothing open too. FLastErrMsg is left alone, which lets LoadFile set its message
// first and close afterwards.
void TCustomDecoder::CloseFile() {
  FForceFormat.clear();
  CloseContext();
  UpdateStreamInfo();
}

// The context stays the caller's and is not closed here. Null just closes the current file and
// leaves the counts at -1. Passing the current handle again returns at once: ownership stays as it
// was and the counts are not refreshed.
void TCustomDecoder::SetFileHandle(AVFormatContext* Value) {
  if (Value == FFileHandle) return;
  CheckLibAV();
  CloseFile();
  // Must follow CloseFile, which reads the flag to decide whether the old context is to be freed.
  FOwnHandle = false;
  FFileHandle = Value;
  UpdateStreamInfo();
}

// A count of -1 means no file, 0 an open file without such a stream; a first index stays -1 in
// both cases.
void TCustomDecoder::UpdateStreamInfo() {
  FFileSize = FStreamCount = FProgramCount = -1;
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  if (!FFileHandle) return;

  // The library's size is an error code when the input cannot tell: -1, unknown, then.
  int64_t size = FFileHandle->pb ? FF.avio_size(FFileHandle->pb) : 0;
  if (size > 0) {
    FFileSize = size;
  } else {
    // Without a positive size from the I/O layer, the disk is asked. If that fails as well, a size
    // of 0 stays 0 and an error code becomes -1.
    int64_t on_disk = FileSizeByName(FileName());
    FFileSize = on_disk >= 0 ? on_disk : size == 0 ? 0 : -1;
  }
  FStreamCount = static_cast<int>(FFileHandle->nb_streams);
  FProgramCount = static_cast<int>(FFileHandle->nb_programs);
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int i = 0; i < FStreamCount; ++i) {
    // Data and attachment streams count in FStreamCount only: a file with one video, one audio and
    // one data stream has 3 streams, but its kinds add up to 2.
    switch (FFileHandle->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ++FVideoStreamCount;
        if (FFirstVideoStreamIndex < 0) FFirstVideoStreamIndex = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        ++FAudioStreamCount;
        if (FFirstAudioStreamIndex < 0) FFirstAudioStreamIndex = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        ++FSubtitleStreamCount;
        if (FFirstSubtitleStreamIndex < 0) FFirstSubtitleStreamIndex = i;
        break;
      default:
        break;
    }
  }
}

// Taken from the context rather than from LoadFile's argument, so it also works for a context set
// through SetFileHandle.
std::string TCustomDecoder::FileName() const {
  return FFileHandle && FFileHandle->url ? URLToFileName(FFileHandle->url) : std::string();
}

std::string TCustomDecoder::FormatName() const {
  return FFileHandle && FFileHandle->iformat ? FFileHandle->iformat->name : "";
}

std::string TCustomDecoder::FormatLongName() const {
  // The long name may be null in FFmpeg, and a std::string must not be built from a null pointer.
  return FFileHandle && FFileHandle->iformat && FFileHandle->iformat->long_name
             ? FFileHandle->iformat->long_name
             : "";
}

// False can mean another type, no file or a bad index; the last two also leave a message. The
// range is checked against the cached count, not the context's current one.
bool TCustomDecoder::IsStreamOfType(int AStreamIndex, AVMediaType type) {
  if (!FFileHandle) {
    ReportMessage(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  if (AStreamIndex < 0 || AStreamIndex >= FStreamCount) {
    ReportMessage(AV_LOG_ERROR, Format("stream index #%d is invalid.", AStreamIndex));
    return false;
  }
  return FFileHandle->streams[AStreamIndex]->codecpar->codec_type == type;
}

bool TCustomDecoder::IsAudioStream(int i) { return IsStreamOfType(i, AVMEDIA_TYPE_AUDIO); }
bool TCustomDecoder::IsVideoStream(int i) { return IsStreamOfType(i, AVMEDIA_TYPE_VIDEO); }
bool TCustomDecoder::IsSubtitleStream(int i) { return IsStreamOfType(i, AVMEDIA_TYPE_SUBTITLE); }

TFileStreamInfo TCustomDecoder::FileStreamInfo() {
  TFileStreamInfo info;
  if (!FFileHandle) {
    ReportMessage(AV_LOG_WARNING, "file not loaded.");
    return info;
  }
  const AVDictionary* tags = FFileHandle->metadata;
  // Container times are in microseconds already, so unlike stream times they need no rescaling.
  info.StartTime = KnownOrMinusOne(FFileHandle->start_time);
  info.Duration = KnownOrMinusOne(FFileHandle->duration);
  info.BitRate = ClampToInt32(FFileHandle->bit_rate);
  // Current containers keep the time stamp, year and track as tags.
  info.TimeStamp = 0;
  std::string created = MetadataText(tags, "creation_time");
  int64_t us = 0;
  // With 0 as its last argument the parser reads a date, not a duration, and yields microseconds
  // since 1970: "1970-01-02T00:00:00Z" gives 86400000000, stored as 86400 seconds. Unreadable text
  // leaves 0, meaning unknown.
  if (!created.empty() && FF.av_parse_time(&us, created.c_str(), 0) == 0) info.TimeStamp = us / 1000000;
  // The number parser stops at the first other character, so a date of "2019-05-04" gives 2019 and
  // a track of "3/12" gives 3; a missing tag gives 0.
  info.Year = std::atoi(MetadataText(tags, "year", MetadataText(tags, "date")).c_str());
  info.Track = std::atoi(MetadataText(tags, "track").c_str());
  info.Title = MetadataText(tags, "title");
  info.Author = MetadataText(tags, "author", MetadataText(tags, "artist"));
  info.Copyright = MetadataText(tags, "copyright");
  info.Comment = MetadataText(tags, "comment");
  info.Album = MetadataText(tags, "album");
  info.Genre = MetadataText(tags, "genre");
  return info;
}

// Returns a checked index or -1 after reporting why. A negative request means the first stream of
// the kind: with audio at 0 and video at 1, asking for video with -1 gives 1, while asking for
// video with 0 fails.
int TCustomDecoder::CheckStreamQuery(int AStreamIndex, AVMediaType type, int first, const char* kind) {
  if (!FFileHandle) {
    ReportMessage(AV_LOG_WARNING, "file not loaded.");
    return -1;
  }
  if (AStreamIndex < 0) {
    AStreamIndex = first;
    if (AStreamIndex < 0) {
      ReportMessage(AV_LOG_ERROR, Format("no %s stream.", kind));
      return -1;
    }
  } else if (AStreamIndex >= FStreamCount) {
    ReportMessage(AV_LOG_ERROR, Format("stream index #%d is invalid.", AStreamIndex));
    return -1;
  }
  if (FFileHandle->streams[AStreamIndex]->codecpar->codec_type != type) {
    ReportMessage(AV_LOG_ERROR, Format("stream #%d is not %s stream.", AStreamIndex, kind));
    return -1;
  }
  return AStreamIndex;
}

namespace {

// Fills the fields that video and audio records share. Returns the stream.
template <typename TInfo>
AVStream* FillCommon(AVFormatContext* ctx, int i, TInfo& info) {
  AVStream* st = ctx->streams[i];
  info.Language = MetadataText(st->metadata, "language");
  info.CodecName = CodecDisplayName(st->codecpar);
  AVRational tb = CorrectTimeBase(st);
  info.StartTime = st->start_time;
  // For example, 90000 ticks of 1/90000 second become 1000000 microseconds. An unknown time is not
  // rescaled, which would turn the marker into a plausible number; the scaled field keeps its
  // default.
  if (st->start_time != AV_NOPTS_VALUE) info.StartTimeScaled = FF.av_rescale_q(st->start_time, tb, kMicroseconds);
  info.Duration = st->duration;
  if (st->duration != AV_NOPTS_VALUE) info.DurationScaled = FF.av_rescale_q(st->duration, tb, kMicroseconds);
  info.BitRate = ClampToInt32(st->codecpar->bit_rate);
  return st;
}

}  // namespace

// The record is reset before the check, so a failed call leaves defaults and not the previous
// stream's values.
bool TCustomDecoder::GetVideoStreamInfo(int AStreamIndex, TVideoStreamInfo& AInfo) {
  AInfo = TVideoStreamInfo{};
  int i = CheckStreamQuery(AStreamIndex, AVMEDIA_TYPE_VIDEO, FFirstVideoStreamIndex, "video");
  if (i < 0) return false;
  AVStream* st = FillCommon(FFileHandle, i, AInfo);
  const AVCodecParameters* par = st->codecpar;
  AInfo.Height = par->height;
  AInfo.Width = par->width;
  AVRational sar = par->sample_aspect_ratio;
  // The display ratio is the stored ratio times the pixel's: 720x576 with 16:15 pixels gives 720 *
  // 1.0667 / 576, about 1.333. An unset pixel ratio gives 0, not the ratio of square pixels.
  if (sar.num == 0 || sar.den == 0 || par->height == 0)
    AInfo.AspectRatio = 0.0f;
  else
    AInfo.AspectRatio = static_cast<float>(par->width * (static_cast<double>(sar.num) / sar.den) / par->height);
  AInfo.PixFmt = par->format;
  // The average rate is preferred; the stream's base rate stands in when the average is unknown.
  AInfo.FrameRate = st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0 ? st->avg_frame_rate
                                                                               : st->r_frame_rate;
  AInfo.RealFrameRate = st->r_frame_rate;
  const TDisplayRotation rotation = ReadDisplayRotation(st);
  // This warning replaces FLastErrMsg although the call goes on to succeed.
  if (rotation.Odd)
    ReportMessage(AV_LOG_WARNING, Format("stream #%d: display rotation of %.2f degrees is no quarter turn; shown as stored",
                                         i, rotation.Angle));
  AInfo.Rotation = rotation.Turn;
  // This also weighs the container's own ratio, whereas AspectRatio above uses the codec
  // parameters alone, so the two can differ. Unusable results become 0/1, meaning unknown.
  AInfo.SampleAspect = FF.av_guess_sample_aspect_ratio(FFileHandle, st, nullptr);
  if (AInfo.SampleAspect.num <= 0 || AInfo.SampleAspect.den <= 0) AInfo.SampleAspect = AVRational{0, 1};
  AInfo.FieldOrder = par->field_order;
  AInfo.ColorSpace = par->color_space;
  AInfo.ColorPrimaries = par->color_primaries;
  AInfo.ColorTransfer = par->color_trc;
  AInfo.ColorRange = par->color_range;
  return true;
}

bool TCustomDecoder::GetAudioStreamInfo(int AStreamIndex, TAudioStreamInfo& AInfo) {
  AInfo = TAudioStreamInfo{};
  int i = CheckStreamQuery(AStreamIndex, AVMEDIA_TYPE_AUDIO, FFirstAudioStreamIndex, "audio");
  if (i < 0) return false;
  AVStream* st = FillCommon(FFileHandle, i, AInfo);
  AInfo.Channels = st->codecpar->ch_layout.nb_channels;
  AInfo.SampleRate = st->codecpar->sample_rate;
  AInfo.SampleFormat = st->codecpar->format;
  return true;
}

bool TCustomDecoder::GetSubtitleStreamInfo(int AStreamIndex, TSubtitleStreamInfo& AInfo) {
  AInfo = TSubtitleStreamInfo{};
  int i = CheckStreamQuery(AStreamIndex, AVMEDIA_TYPE_SUBTITLE, FFirstSubtitleStreamIndex, "subtitle");
  if (i < 0) return false;
  AVStream* st = FFileHandle->streams[i];
  AInfo.Language = MetadataText(st->metadata, "language");
  AInfo.CodecName = CodecDisplayName(st->codecpar);
  return true;
}

// Index -1 selects the first stream. The result is not passed on: without such a stream the caller
// gets a default record, and FLastErrMsg tells why.
TVideoStreamInfo TCustomDecoder::FirstVideoStreamInfo() {
  TVideoStreamInfo info;
  GetVideoStreamInfo(-1, info);
  return info;
}

TAudioStreamInfo TCustomDecoder::FirstAudioStreamInfo() {
  TAudioStreamInfo info;
  GetAudioStreamInfo(-1, info);
  return info;
}

TSubtitleStreamInfo TCustomDecoder::FirstSubtitleStreamInfo() {
  TSubtitleStreamInfo info;
  GetSubtitleStreamInfo(-1, info);
  return info;
}

// Needs an open file and a valid index, neither of which is checked here. A line may begin "Stream
// #0[0x1e0](eng), 1/90000: ".
std::string TCustomDecoder::DumpStreamFormat(int i) const {
  AVStream* st = FFileHandle->streams[i];
  std::string line = Format("Stream #%d", i);
  if (FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_SHOW_IDS)) {
    std::string id = Format("[0x%x]", st->id);
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    line += id;
  }
  std::string lang = MetadataText(st->metadata, "language");
  if (!lang.empty()) line += "(" + lang + ")";
  // Reduces the time base, 2/50 to 1/25. The divisor of 0/0 is 0 and is replaced by 1 to avoid
  // dividing by zero.
  int g = static_cast<int>(FF.av_gcd(st->time_base.num, st->time_base.den));
  if (g == 0) g = 1;
  line += Format(", %d/%d", st->time_base.num / g, st->time_base.den / g);

  char buf[256] = {};
  // The description needs a codec context, so a temporary one is filled from the parameters and
  // freed whether or not that worked. The zeroed buffer makes a failure read as empty text.
  if (AVCodecContext* cc = FF.avcodec_alloc_context3(nullptr)) {
    if (FF.avcodec_parameters_to_context(cc, st->codecpar) >= 0) FF.avcodec_string(buf, sizeof buf, cc, 0);
    FF.avcodec_free_context(&cc);
  }
  line += std::string(": ") + buf;

  const AVCodecParameters* par = st->codecpar;
  if (st->sample_aspect_ratio.num && av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio) != 0) {
    int dar_num = 0, dar_den = 0;
    // 720x576 with 64:45 pixels gives 46080:25920, reduced to 16:9. The products are formed in 64
    // bits so that large sizes do not overflow.
    FF.av_reduce(&dar_num, &dar_den, static_cast<int64_t>(par->width) * st->sample_aspect_ratio.num,
                 static_cast<int64_t>(par->height) * st->sample_aspect_ratio.den, 1024 * 1024);
    line = Format("%s, PAR %d:%d DAR %d:%d", line.c_str(), st->sample_aspect_ratio.num,
                  st->sample_aspect_ratio.den, dar_num, dar_den);
  }
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (st->avg_frame_rate.num && st->avg_frame_rate.den) line += FormatFps(av_q2d(st->avg_frame_rate), "fps");
    if (st->r_frame_rate.num && st->r_frame_rate.den) line += FormatFps(av_q2d(st->r_frame_rate), "tbr");
    if (st->time_base.num && st->time_base.den) line += FormatFps(1 / av_q2d(st->time_base), "tbn");
  }
  // Only a local copy is corrected, so the dump leaves the stream as it found it.
  AVRational tb = st->time_base.den ? st->time_base : AVRational{st->time_base.num, 1};
  if (st->start_time != AV_NOPTS_VALUE) {
    int64_t us = FF.av_rescale_q(st->start_time, tb, kMicroseconds);
    line += ", StartTime: " + SecondsText(us);
  }
  if (st->duration == AV_NOPTS_VALUE)
    line += ", Duration: N/A";
  else
    line += ", Duration: " + TimeToText(FF.av_rescale_q(st->duration, tb, kMicroseconds));
  return line;
}

std::string TCustomDecoder::FileInfoText() {
  if (!FFileHandle) {
    ReportMessage(AV_LOG_WARNING, "file not loaded.");
    return "";
  }
  std::vector<std::string> lines;
  lines.push_back("File Name: " + FileName());
  lines.push_back("Format Name: " + FormatName());
  lines.push_back("Format Long Name: " + FormatLongName());
  lines.push_back("File Size: " + SizeToText(FFileSize));
  TFileStreamInfo info = FileStreamInfo();
  lines.push_back(info.Duration < 0 ? "Duration: N/A" : "Duration: " + TimeToText(info.Duration));
  // Known start times only; a file may well start before zero.
  if (FFileHandle->start_time != AV_NOPTS_VALUE) lines.push_back("StartTime: " + SecondsText(FFileHandle->start_time));
  // Whole kilobits, cut off: 128999 shows as 128 kb/s.
  lines.push_back(info.BitRate > 0 ? Format("Bit Rate: %d kb/s", info.BitRate / 1000) : "Bit Rate: N/A");
  if (info.TimeStamp > 0) {
    time_t stamp = static_cast<time_t>(info.TimeStamp);
    struct tm tm;
    ::localtime_r(&stamp, &tm);  // the offset in force on that date, daylight saving included
    // The C library counts years from 1900 and months from 0, so 119 and 4 print as 2019-05.
    lines.push_back(Format("Time Stamp: %04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }
  DumpMetadata(lines, FFileHandle->metadata, "");
  for (unsigned c = 0; c < FFileHandle->nb_chapters; ++c) {
    const AVChapter* ch = FFileHandle->chapters[c];
    // Chapter times are ticks of the chapter's own time base: 90000 at 1/1000 prints as 90.00
    // seconds.
    lines.push_back(Format("Chapter #%u: start %.2f, end %.2f", c, ch->start * av_q2d(ch->time_base),
                           ch->end * av_q2d(ch->time_base)));
    DumpMetadata(lines, ch->metadata, "  ");
  }
  // Remembers which streams were listed under a program, so that the last loop adds only the rest.
  // A stream shared by two programs is still listed under both.
  std::vector<bool> printed(FFileHandle->nb_streams, false);
  auto dump_stream = [&](unsigned i) {
    lines.push_back(DumpStreamFormat(static_cast<int>(i)));
    DumpMetadata(lines, FFileHandle->streams[i]->metadata, "  ");
    if (const TDisplayRotation r = ReadDisplayRotation(FFileHandle->streams[i]); r.Present) {
      lines.push_back("  Side data:");
      lines.push_back(Format("    displaymatrix: rotation of %.2f degrees", r.Angle));
    }
    printed[i] = true;
  };
  for (unsigned p = 0; p < FFileHandle->nb_programs; ++p) {
    const AVProgram* prog = FFileHandle->programs[p];
    // The MPEG-TS demuxer names them "service_provider" and "service_name"; older versions
    // used "provider_name" and "name".
    const std::string provider =
        MetadataText(prog->metadata, "service_provider", MetadataText(prog->metadata, "provider_name", "N/A"));
    const std::string service = MetadataText(prog->metadata, "service_name", MetadataText(prog->metadata, "name", "N/A"));
    lines.push_back(Format("Program %d %s@%s", prog->id, provider.c_str(), service.c_str()));
    DumpMetadata(lines, prog->metadata, "  ");
    // A program may name an index beyond the stream list; following it would read past both the
    // streams and the printed flags.
    for (unsigned k = 0; k < prog->nb_stream_indexes; ++k)
      if (prog->stream_index[k] < FFileHandle->nb_streams) dump_stream(prog->stream_index[k]);
  }
  // A file without programs has its streams listed here, in index order.
  for (unsigned i = 0; i < FFileHandle->nb_streams; ++i)
    if (!printed[i]) dump_stream(i);

  std::string text;
  // Every line ends in CR LF, the last one included.
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

}  // namespace qarv
