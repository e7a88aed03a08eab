#include "app/input_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "avlib/entry_points.h"
#include "decoder/info_text.h"

namespace qarv {

namespace {

// Pictures at five points of the file, each the key picture at or before its point (nothing is
// decoded in vain), measured for black bars and for fields: a film that fades to black measures
// no bars there, and pictures that say they hold two fields, or show them woven where they say
// nothing, are deinterlaced even in a stream that calls itself progressive. The measuring stops
// once the points left could not change what it finds (a progressive film without bars takes
// three pictures), as the conversion waits for it.
void MeasurePictures(TFFDecoder& decoder, TProbedInput& in) {
  const int width = in.Video.Width, height = in.Video.Height;
  if (in.Duration <= 0) return;
  std::vector<TBorders> measured;
  std::vector<double> combing;
  int flagged = 0;
  std::set<int64_t> seen, keys;
  auto fields_flagged = [](int n, size_t pictures) { return n >= 2 && static_cast<size_t>(n) * 2 > pictures; };
  const int points[] = {1, 3, 5, 7, 9};
  for (int k = 0; k < 5; ++k) {
    // The points left, as if each were a picture of its own (the index may not know them all yet).
    const int more = 5 - k;
    if (!BordersMayShow(measured, more, width, height) && !fields_flagged(flagged + more, seen.size() + more) &&
        !PicturesMayBeCombed(combing, more))
      break;
    // Points that share a key picture (a long picture group) decode it once, where the index tells.
    const int64_t at = in.Duration * points[k] / 10;
    const int64_t key = decoder.IndexedKeyBefore(at);
    if (key != AV_NOPTS_VALUE && !keys.insert(key).second) continue;
    if (!decoder.DecodeKeyPicture(at)) continue;
    const TFrameInfo& f = decoder.FrameInfo();
    if (!seen.insert(f.PTS).second || f.Width != width || f.Height != height) continue;
    flagged += f.Interlaced;
    const AVPixFmtDescriptor* d = FF.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.PixFmt));
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                           AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BE)) ||
        d->nb_components < 3 || d->comp[0].plane != 0 || d->comp[0].step > 2 || d->comp[0].offset != 0)
      continue;
    const bool full = f.PixFmt == AV_PIX_FMT_YUVJ420P || f.PixFmt == AV_PIX_FMT_YUVJ422P ||
                      f.PixFmt == AV_PIX_FMT_YUVJ444P || f.PixFmt == AV_PIX_FMT_YUVJ440P;
    if (auto b = MeasureBlackBorders(f.Picture.data[0], f.Picture.linesize[0], width, height, d->comp[0].step,
                                     d->comp[0].depth, full))
      measured.push_back(*b);
    combing.push_back(CombingRatio(f.Picture.data[0], f.Picture.linesize[0], width, height, d->comp[0].step));
  }
  in.Bars = AgreedBorders(measured, width, height);
  in.FieldsFlagged = fields_flagged(flagged, seen.size());
  in.Combed = !in.FieldsFlagged && PicturesAreCombed(combing);
}

// The file's streams of `type` as tracks, numbered as people count them: each with what every
// kind of track carries, and `fill` adding what its kind has of its own.
template <class TTrack, class TFill>
std::vector<TTrack> Tracks(TFFDecoder& decoder, AVMediaType type, TFill fill) {
  std::vector<TTrack> tracks;
  const AVFormatContext* ic = decoder.FileHandle();
  for (int i = 0; ic && i < static_cast<int>(ic->nb_streams); ++i) {
    const AVStream* st = ic->streams[i];
    if (st->codecpar->codec_type != type) continue;
    TTrack t;
    t.Index = i;
    t.Number = static_cast<int>(tracks.size()) + 1;
    t.Codec = FF.avcodec_get_name(st->codecpar->codec_id);
    t.Language = MetadataText(st->metadata, "language");
    t.Title = MetadataText(st->metadata, "title");
    t.Default = st->disposition & AV_DISPOSITION_DEFAULT;
    t.Forced = st->disposition & AV_DISPOSITION_FORCED;
    fill(*st, t);
    tracks.push_back(std::move(t));
  }
  return tracks;
}

std::vector<TAudioTrack> AudioTracks(TFFDecoder& decoder) {
  return Tracks<TAudioTrack>(decoder, AVMEDIA_TYPE_AUDIO, [](const AVStream& st, TAudioTrack& t) {
    t.Channels = std::max(st.codecpar->ch_layout.nb_channels, 0);
    // A layout in no known order says only how many channels there are: the count tells that.
    if (st.codecpar->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && t.Channels > 0) {
      char name[128];
      if (FF.av_channel_layout_describe(&st.codecpar->ch_layout, name, sizeof name) > 0) t.Layout = name;
    }
    t.SampleRate = std::max(st.codecpar->sample_rate, 0);
    t.Commentary = (st.disposition & AV_DISPOSITION_COMMENT) || IsCommentaryTitle(t.Title);
  });
}

std::vector<TSubtitleTrack> SubtitleTracks(TFFDecoder& decoder) {
  return Tracks<TSubtitleTrack>(decoder, AVMEDIA_TYPE_SUBTITLE,
                                [](const AVStream&, TSubtitleTrack& t) { t.Bitmap = IsBitmapSubtitleCodec(t.Codec); });
}

TProbeResult Refused(TInputRefusal why, std::string message) {
  TProbeResult r;
  r.Refusal = why;
  r.Message = std::move(message);
  return r;
}

}  // namespace

TProbeResult ProbeInput(TFFDecoder& decoder, const std::string& path, const std::string& force_format) {
  // The libraries' own message for a missing or locked file is an error code's text: say it in
  // plain words first.
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0)
    return Refused(TInputRefusal::Unreadable, path + " cannot be read: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Refused(TInputRefusal::Unreadable, path + " is not a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refused(TInputRefusal::Unreadable, path + " cannot be read: " + std::strerror(errno));
  ::close(fd);

  if (!decoder.LoadFile(path, force_format)) {
    std::string why = decoder.LastErrMsg();
    return Refused(TInputRefusal::NotMedia, path + " is not readable as media" + (why.empty() ? "" : ": " + why));
  }
  TProbeResult r;
  if (decoder.FirstVideoStreamIndex() < 0) {
    r = Refused(TInputRefusal::NoVideo, path + " has no video");
  } else {
    TProbedInput in;
    in.Video = decoder.FirstVideoStreamInfo();
    // A damaged header can leave the picture without a size: there is nothing to scale.
    if (in.Video.Width <= 0 || in.Video.Height <= 0) {
      r = Refused(TInputRefusal::NoVideo, path + " gives its pictures no size");
    } else {
      in.Path = path;
      in.ForceFormat = force_format;
      in.Container = decoder.FormatName();
      in.VideoIndex = decoder.FirstVideoStreamIndex();
      in.HasAudio = decoder.FirstAudioStreamIndex() >= 0;
      in.AudioTracks = AudioTracks(decoder);
      in.SubtitleTracks = SubtitleTracks(decoder);
      if (in.HasAudio) in.AudioSampleRate = decoder.FirstAudioStreamInfo().SampleRate;
      const int64_t file_duration = decoder.FileStreamInfo().Duration;
      in.Duration = file_duration > 0 ? file_duration : in.Video.DurationScaled > 0 ? in.Video.DurationScaled : -1;
      in.ClockMayJump = decoder.FileHandle() && (decoder.FileHandle()->iformat->flags & AVFMT_TS_DISCONT);
      MeasurePictures(decoder, in);
      r.Input = std::move(in);
    }
  }
  decoder.CloseFile();
  decoder.ReleasePicture();  // the conversion needs the memory more
  return r;
}

}  // namespace qarv
