/*
 * Writes the members of the JSON documents from the decoder's open file, the probe's plans and the
 * list's rows. WriteFileMembers and WritePlanMembers add members to an object that the caller has
 * opened and will end, while WriteListRow, WriteLeftover and WriteEstimate write whole objects. An
 * unknown value becomes null, through the writer's `known` arguments or the Name helper, so its
 * member stays in the document. FFmpeg is called through FF, so its libraries must be loaded
 * before file or plan members are written.
 */
#include "cli/json_output.h"

#include "app/audio_plan.h"
#include "app/input_probe.h"
#include "app/output_file.h"
#include "app/picture_plan.h"
#include "app/size_estimate.h"
#include "app/subtitle_plan.h"
#include "app/video_library.h"
#include "avlib/entry_points.h"
#include "decoder/ff_decoder.h"
#include "encoder/option_records.h"

namespace qarv::cli {

namespace {

// Every tag as the file has it: keys are the container's own, not translated for people.
void WriteTags(TJsonWriter& w, const AVDictionary* tags) {
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the last entry back
  // moves on to the next. Without tags the result is an empty object, not null.
  w.Object();
  const AVDictionaryEntry* e = nullptr;
  while (tags && (e = FF.av_dict_get(tags, "", e, AV_DICT_IGNORE_SUFFIX))) w.Key(e->key).String(e->value ? e->value : "");
  w.End();
}

// A missing tag and an empty one both come back as "", so callers test for empty and write null in
// both cases. With no flags the key must match whole, but in any letter case.
std::string Tag(const AVDictionary* tags, const char* key) {
  const AVDictionaryEntry* e = tags ? FF.av_dict_get(tags, key, nullptr, 0) : nullptr;
  return e && e->value ? e->value : "";
}

// A library's name for a value, null where it has none.
TJsonWriter& Name(TJsonWriter& w, const char* name) { return name ? w.String(name) : w.Null(); }

// A time in `tb` units as seconds; AV_NOPTS_VALUE is unknown.
TJsonWriter& StreamTime(TJsonWriter& w, int64_t t, AVRational tb) {
  // A start time may be below zero, so the time is passed on as known whatever its sign. At a time
  // base of 1/90000, t = 45000 becomes 500000 microseconds and is written as 0.5.
  if (t == AV_NOPTS_VALUE || tb.den == 0) return w.Null();
  return w.Seconds(FF.av_rescale_q(t, tb, AVRational{1, 1000000}), true);
}

// Orders not listed here, the unknown one among them, give nullptr, which Name turns into null.
const char* FieldOrderName(int order) {
  switch (order) {
    case AV_FIELD_PROGRESSIVE: return "progressive";
    case AV_FIELD_TT: return "tt";
    case AV_FIELD_BB: return "bb";
    case AV_FIELD_TB: return "tb";
    case AV_FIELD_BT: return "bt";
    default: return nullptr;
  }
}

// The descriptor's profile list ends with an entry of FF_PROFILE_UNKNOWN. A stream whose own
// profile has that value is turned away before the search, and a codec without a list has no names
// to offer.
const char* ProfileName(const AVCodecParameters* par) {
  const AVCodecDescriptor* desc = FF.avcodec_descriptor_get(par->codec_id);
  if (!desc || !desc->profiles || par->profile == FF_PROFILE_UNKNOWN) return nullptr;
  for (const AVProfile* p = desc->profiles; p->profile != FF_PROFILE_UNKNOWN; ++p)
    if (p->profile == par->profile) return p->name;
  return nullptr;
}

// Every stream gets the members up to "default" and its metadata at the end. Video and audio
// streams add their own in between; other types, such as subtitles, have no further members. `i`
// must be a valid index into the open file's streams.
void WriteStream(TJsonWriter& w, TFFDecoder& decoder, int i) {
  const AVStream* st = decoder.FileHandle()->streams[i];
  const AVCodecParameters* par = st->codecpar;
  const AVCodecDescriptor* desc = FF.avcodec_descriptor_get(par->codec_id);
  const std::string language = Tag(st->metadata, "language");
  w.Object().Key("index").Int(i);
  w.Key("type");
  Name(w, FF.av_get_media_type_string(par->codec_type));
  w.Key("codec").String(FF.avcodec_get_name(par->codec_id));
  w.Key("codec_long_name");
  Name(w, desc ? desc->long_name : nullptr);
  w.Key("profile");
  Name(w, ProfileName(par));
  w.Key("language").String(language, !language.empty());
  w.Key("time_base").Ratio(st->time_base.num, st->time_base.den);
  w.Key("start_time");
  StreamTime(w, st->start_time, st->time_base);
  w.Key("duration");
  StreamTime(w, st->duration, st->time_base);
  w.Key("bit_rate").Int(par->bit_rate, par->bit_rate > 0);
  // The disposition is a set of bits; the mask leaves one, and the conversion to bool makes it
  // true or false.
  w.Key("default").Bool(st->disposition & AV_DISPOSITION_DEFAULT);
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    TVideoStreamInfo v;
    decoder.GetVideoStreamInfo(i, v);
    w.Key("size").Size(v.Width, v.Height);
    w.Key("pixel_format");
    Name(w, FF.av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
    w.Key("sample_aspect_ratio").Ratio(v.SampleAspect.num, v.SampleAspect.den);
    // Of the stored picture, as the sample aspect makes it; null where that is unknown.
    const bool aspect_known = v.SampleAspect.num > 0 && v.SampleAspect.den > 0 && v.Width > 0 && v.Height > 0;
    w.Key("display_aspect_ratio");
    // A 720x576 picture with a sample aspect of 16:15 gives 11520 / 8640, about 1.333. The
    // products are formed in double, so large sizes cannot overflow an int.
    if (aspect_known)
      w.Number(static_cast<double>(v.Width) * v.SampleAspect.num / (static_cast<double>(v.Height) * v.SampleAspect.den));
    else
      w.Null();
    w.Key("frame_rate").Ratio(v.FrameRate.num, v.FrameRate.den);
    w.Key("real_frame_rate").Ratio(v.RealFrameRate.num, v.RealFrameRate.den);
    w.Key("rotation").Int(v.Rotation);
    w.Key("field_order");
    Name(w, FieldOrderName(v.FieldOrder));
    // The libraries name "unspecified" too; that is null here, as every unknown.
    auto colour = [&](const char* key, const char* name, bool known) {
      w.Key(key);
      Name(w, known ? name : nullptr);
    };
    colour("color_range", FF.av_color_range_name(static_cast<AVColorRange>(v.ColorRange)),
           v.ColorRange != AVCOL_RANGE_UNSPECIFIED);
    colour("color_space", FF.av_color_space_name(static_cast<AVColorSpace>(v.ColorSpace)),
           v.ColorSpace != AVCOL_SPC_UNSPECIFIED);
    colour("color_primaries", FF.av_color_primaries_name(static_cast<AVColorPrimaries>(v.ColorPrimaries)),
           v.ColorPrimaries != AVCOL_PRI_UNSPECIFIED);
    colour("color_transfer", FF.av_color_transfer_name(static_cast<AVColorTransferCharacteristic>(v.ColorTransfer)),
           v.ColorTransfer != AVCOL_TRC_UNSPECIFIED);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    w.Key("sample_rate").Int(par->sample_rate, par->sample_rate > 0);
    w.Key("channels").Int(par->ch_layout.nb_channels, par->ch_layout.nb_channels > 0);
    char layout[128] = {};
    // For a layout of unspecified order the library would describe just the number of channels,
    // which "channels" already gives, so the layout is null then. A result of zero or less means
    // that no description was made.
    const bool described = par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
                           FF.av_channel_layout_describe(&par->ch_layout, layout, sizeof layout) > 0;
    w.Key("channel_layout").String(layout, described);
    w.Key("sample_format");
    Name(w, FF.av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)));
  }
  w.Key("metadata");
  WriteTags(w, st->metadata);
  w.End();
}

// The switch has no default, so a compiler can warn when a new enumerator lacks its name; the
// return after it serves values outside the enum. The names are part of the documented output.
const char* BarsName(TBarsAround bars) {
  switch (bars) {
    case TBarsAround::None: return "none";
    case TBarsAround::AboveBelow: return "above_below";
    case TBarsAround::LeftRight: return "left_right";
    case TBarsAround::AllRound: return "all_round";
  }
  return "none";
}

// None breaks out to the last return, which also covers values outside the enum. WritePlanMembers
// asks for a name just when the probe gave no input.
const char* RefusalName(TInputRefusal refusal) {
  switch (refusal) {
    case TInputRefusal::Unreadable: return "unreadable";
    case TInputRefusal::NotMedia: return "not_media";
    case TInputRefusal::NoVideo: return "no_video";
    case TInputRefusal::None: break;
  }
  return "none";
}

// Follows the picture from the source through crop and scaling to the padded frame: "picture_size"
// is without the bars, "frame_size" is the plan's full width and height. Sizes that are not
// positive come out as null.
void WritePicture(TJsonWriter& w, const TPicturePlan& plan) {
  w.Object();
  w.Key("summary").String(plan.Summary());
  w.Key("source_size").Size(plan.SourceWidth, plan.SourceHeight);
  w.Key("source_sample_aspect_ratio").Ratio(plan.SourceSampleAspect.num, plan.SourceSampleAspect.den);
  w.Key("crop").InlineObject();
  w.Key("left").Int(plan.Crop.Left).Key("top").Int(plan.Crop.Top);
  w.Key("right").Int(plan.Crop.Right).Key("bottom").Int(plan.Crop.Bottom).End();
  w.Key("picture_size").Size(plan.PictureWidth, plan.PictureHeight);
  w.Key("frame_size").Size(plan.Width, plan.Height);
  w.Key("padding").InlineObject().Key("left").Int(plan.PadLeft).Key("top").Int(plan.PadTop).End();
  w.Key("bars").String(BarsName(plan.Bars()));
  const std::string aspect = plan.AspectText();
  w.Key("aspect").String(aspect, !aspect.empty());
  w.Key("fitted").Bool(plan.Fitted);
  w.Key("source_matrix");
  Name(w, FF.av_color_space_name(static_cast<AVColorSpace>(plan.SourceMatrix)));
  w.Key("wide_gamut").Bool(plan.WideGamut);
  w.Key("tone_map");
  // With neither transfer chosen the name is nullptr, so "tone_map" is null.
  Name(w, plan.ToneMap == TToneMap::PQ ? "pq" : plan.ToneMap == TToneMap::HLG ? "hlg" : nullptr);
  // DeinterlaceAll counts only while Deinterlace is set; with it unset the answer is "none"
  // whatever the other flag holds.
  w.Key("deinterlace").String(!plan.Deinterlace ? "none" : plan.DeinterlaceAll ? "all" : "flagged");
  w.Key("frame_rate").Ratio(plan.Rate.num, plan.Rate.den);
  // A rate of 30000/1001 is written exactly as "frame_rate" and as about 29.97 here. The test of
  // the denominator keeps a plan without a rate from dividing by zero.
  w.Key("fps").Number(plan.Rate.den ? static_cast<double>(plan.Rate.num) / plan.Rate.den : 0.0);
  // These are the picture's filters alone; the subtitle filter has its own member in
  // WriteSubtitles. The text probe prints both as one chain.
  const std::string filters = plan.Filters();
  w.Key("filters").String(filters, !filters.empty());
  w.End();
}

void WriteSound(TJsonWriter& w, const TAudioPlan& plan) {
  // A negative stream means that the plan has no sound, and the whole "sound" member is null
  // instead of an object of nulls.
  if (plan.Stream < 0) {
    w.Null();
    return;
  }
  w.Object();
  w.Key("summary").String(plan.Summary());
  // "track" is the number that --audio accepts, while "stream" is the index into the "streams"
  // array. The two differ as soon as other streams come first.
  w.Key("track").Int(plan.Track.Number);
  w.Key("stream").Int(plan.Stream);
  w.Key("why").String(plan.Why);
  w.Key("channels").Int(plan.Channels, plan.Channels > 0);
  w.Key("downmix").Bool(plan.Downmix);
  w.Key("sample_rate").Int(plan.Rate, plan.Rate > 0);
  // The option text is split into names and values, each value written as a string. The object is
  // there even when there are no options, so a script can read it without a test for null.
  w.Key("downmix_options").Object();
  for (const TOptionLine& o : ParseExtOptions(plan.Options())) w.Key(o.Name).String(o.Value);
  w.End();
  w.End();
}

void WriteSubtitles(TJsonWriter& w, const TSubtitlePlan& plan, const std::string& path, const TPicturePlan& picture) {
  // Two negative values mean different things: a negative Track.Index is no track at all and gives
  // null, while a negative Stream is a chosen track that is not burned in, for which "unrendered"
  // can hold the reason.
  if (plan.Track.Index < 0) {
    w.Null();
    return;
  }
  w.Object();
  w.Key("summary").String(plan.Summary());
  w.Key("track").Int(plan.Track.Number);
  w.Key("stream").Int(plan.Track.Index);
  w.Key("why").String(plan.Why);
  w.Key("burned_in").Bool(plan.Stream >= 0);
  w.Key("unrendered").String(plan.Unrendered, !plan.Unrendered.empty());
  // The filter is made for this file and this picture plan, so it must get the same plan that
  // WritePicture wrote.
  const std::string filter = plan.Filter(path, picture);
  w.Key("filter").String(filter, !filter.empty());
  w.End();
}

}  // namespace

// Adds four members to the object open in `w`. The format context belongs to the decoder, so the
// decoder must keep its file open during the call.
void WriteFileMembers(TJsonWriter& w, TFFDecoder& decoder) {
  const AVFormatContext* fc = decoder.FileHandle();
  const TFileStreamInfo info = decoder.FileStreamInfo();
  w.Key("file").Object();
  w.Key("path").String(decoder.FileName());
  w.Key("format").String(decoder.FormatName());
  w.Key("format_long_name").String(decoder.FormatLongName());
  // An empty file has the known size 0, so only a negative size is null; for the bit rate and time
  // stamp below, 0 counts as unknown too.
  w.Key("size").Int(decoder.FileSize(), decoder.FileSize() >= 0);
  w.Key("duration").Seconds(info.Duration);
  // The container's start time is already in microseconds, unlike those of streams and chapters,
  // and needs no rescaling. It may be negative, so it is null only for AV_NOPTS_VALUE.
  w.Key("start_time").Seconds(fc->start_time, fc->start_time != AV_NOPTS_VALUE);
  w.Key("bit_rate").Int(info.BitRate, info.BitRate > 0);
  w.Key("time_stamp").Int(info.TimeStamp, info.TimeStamp > 0);
  w.Key("metadata");
  WriteTags(w, fc->metadata);
  w.End();

  w.Key("streams").Array();
  for (unsigned i = 0; i < fc->nb_streams; ++i) WriteStream(w, decoder, static_cast<int>(i));
  w.End();

  w.Key("chapters").Array();
  for (unsigned c = 0; c < fc->nb_chapters; ++c) {
    const AVChapter* ch = fc->chapters[c];
    w.Object().Key("start");
    // Each chapter has a time base of its own, which need not be that of a stream.
    StreamTime(w, ch->start, ch->time_base);
    w.Key("end");
    StreamTime(w, ch->end, ch->time_base);
    w.Key("metadata");
    WriteTags(w, ch->metadata);
    w.End();
  }
  w.End();

  w.Key("programs").Array();
  for (unsigned p = 0; p < fc->nb_programs; ++p) {
    const AVProgram* prog = fc->programs[p];
    // The MPEG-TS demuxer names them "service_provider" and "service_name"; older versions
    // used "provider_name" and "name".
    std::string provider = Tag(prog->metadata, "service_provider"), name = Tag(prog->metadata, "service_name");
    // Each name falls back by itself, so a program with one new key and one old key still gets
    // both values.
    if (provider.empty()) provider = Tag(prog->metadata, "provider_name");
    if (name.empty()) name = Tag(prog->metadata, "name");
    w.Object().Key("id").Int(prog->id);
    w.Key("provider").String(provider, !provider.empty());
    w.Key("name").String(name, !name.empty());
    w.Key("streams").Array();
    // These are indexes into the "streams" array above, not the ids the container gives its
    // streams.
    for (unsigned k = 0; k < prog->nb_stream_indexes; ++k) w.Int(prog->stream_index[k]);
    w.End();
    w.Key("metadata");
    WriteTags(w, prog->metadata);
    w.End();
  }
  w.End();
}

// Both branches write the same four members in the same order, so a script finds each one whether
// or not the file can be converted. Exactly one of "player" and "refusal" is null.
void WritePlanMembers(TJsonWriter& w, const TProbeResult& probe) {
  if (!probe) {
    w.Key("audio_tracks").Null();
    w.Key("subtitle_tracks").Null();
    w.Key("player").Null();
    w.Key("refusal").Object();
    w.Key("kind").String(RefusalName(probe.Refusal)).Key("message").String(probe.Message);
    w.End();
    return;
  }
  const TProbedInput& input = *probe.Input;
  w.Key("audio_tracks").Array();
  for (const TAudioTrack& t : input.AudioTracks) {
    w.Object();
    w.Key("number").Int(t.Number).Key("stream").Int(t.Index);
    w.Key("codec").String(t.Codec, !t.Codec.empty());
    w.Key("channels").Int(t.Channels, t.Channels > 0);
    w.Key("channel_layout").String(t.Layout, !t.Layout.empty());
    w.Key("sample_rate").Int(t.SampleRate, t.SampleRate > 0);
    w.Key("language").String(t.Language, !t.Language.empty());
    w.Key("title").String(t.Title, !t.Title.empty());
    w.Key("default").Bool(t.Default).Key("forced").Bool(t.Forced).Key("commentary").Bool(t.Commentary);
    w.Key("description").String(t.Description());
    w.End();
  }
  w.End();
  w.Key("subtitle_tracks").Array();
  for (const TSubtitleTrack& t : input.SubtitleTracks) {
    w.Object();
    w.Key("number").Int(t.Number).Key("stream").Int(t.Index);
    w.Key("codec").String(t.Codec, !t.Codec.empty());
    w.Key("bitmap").Bool(t.Bitmap);
    w.Key("language").String(t.Language, !t.Language.empty());
    w.Key("title").String(t.Title, !t.Title.empty());
    w.Key("default").Bool(t.Default).Key("forced").Bool(t.Forced);
    w.Key("description").String(t.Description());
    w.End();
  }
  w.End();
  const TPicturePlan picture = PlanPicture(input);
  // The sound is planned before the subtitles because PlanSubtitles takes the sound plan. The
  // planners see just the input, so a track asked for by the user must have been put to it before
  // this call, as ProbeJson does.
  const TAudioPlan sound = PlanAudio(input);
  w.Key("player").Object();
  w.Key("picture");
  WritePicture(w, picture);
  w.Key("sound");
  WriteSound(w, sound);
  w.Key("subtitles");
  WriteSubtitles(w, PlanSubtitles(input, sound), input.Path, picture);
  w.End();
  w.Key("refusal").Null();
}

void WriteListRow(TJsonWriter& w, const TQarvVEVideoInfoRec& row) {
  // Drops the first character of the extension, so ".avi" is written as "avi". A name without an
  // extension gives an empty string, not null.
  std::string ext = ExtractFileExt(row.VideoName);
  if (!ext.empty()) ext.erase(0, 1);
  w.Object();
  w.Key("name").String(row.VideoName);
  w.Key("duration").Seconds(row.Duration);
  w.Key("size").Size(row.Width, row.Height);
  // A row without a width stands for a file without a picture; its "size" is null as well.
  w.Key("audio_only").Bool(row.Width <= 0);
  w.Key("extension").String(ext);
  w.Key("details").String(row.VideoOther);
  w.End();
}

void WriteLeftover(TJsonWriter& w, const TLeftover& leftover) {
  w.Object().Key("path").String(leftover.Path).Key("size").Int(leftover.Bytes).End();
}

// Sizes are in bytes. This object is the outermost container, so its End also adds the final line
// break.
void WriteEstimate(TJsonWriter& w, const std::string& file, const TSizeEstimate& estimate) {
  w.Object();
  w.Key("path").String(file);
  w.Key("size").Int(estimate.Bytes);
  w.Key("video_size").Int(estimate.VideoBytes);
  w.Key("audio_size").Int(estimate.AudioBytes);
  w.Key("container_size").Int(estimate.ContainerBytes);
  w.Key("samples").Int(estimate.Samples);
  w.End();
}

}  // namespace qarv::cli
