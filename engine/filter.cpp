// Pictures between the decoder and the encoder: the video filter graph (made anew when the
// decoded pictures change their size), deinterlacing and the input hook, and the picture
// scalers (the loop's, and those the encoder's threads make for themselves).
#include <algorithm>
#include <cstring>
#include <system_error>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "decoder/rotation.h"
#include "engine/decoder_threads.h"
#include "engine/deinterlace.h"
#include "engine/ffmpeg.h"
#include "engine/filter_worker.h"
#include "engine/picture_copy.h"

namespace qarv {

unsigned TCustomFFmpeg::ScalerFlags() const {
  int64_t flags = sws_flags;
  if (Options.sws_opts) FF.av_opt_get_int(Options.sws_opts, "sws_flags", 0, &flags);
  return static_cast<unsigned>(flags);
}

// The graph takes pictures of the size and format in ost->resample_width, resample_height and
// resample_pix_fmt. Once the stream is being encoded, the encoder's size is fixed: the graph then
// replaces the one in use, which is freed, and scales its input to the size the filters had
// before and its output to the encoder's size, so that neither the filters nor the encoder see a
// change.
int TCustomFFmpeg::ConfigureFilters(TAVInputStream* ist, TAVOutputStream* ost) {
  AVCodecContext* enc = EncoderOf(ost);
  AVCodecContext* dec = ist->dec_ctx;
  AVFilterContext* const old_src = ost->encoding_needed ? ist->input_video_filter : nullptr;
  AVFilterGraph* const old = old_src ? old_src->graph : nullptr;
  // One graph per filtered stream; the engine's field holds the first. A replacement waits in the
  // list until it works.
  AVFilterGraph* g = FF.avfilter_graph_alloc();
  // Beside the decoder and the encoder: on two cores slices on two threads took the same time as
  // one on 1080p30 H.264 (whole processes, 5 paired rounds); more cores give the graph its share.
  if (g) g->nb_threads = ChooseFilterThreads(scaler_threads_);
  if (!g) {
    LastErrMsg = "Cannot allocate the filter graph";
    return AVERROR(ENOMEM);
  }
  if (graph || old) extra_graphs_.push_back(g);
  else graph = g;

  auto fail = [this](const char* what, int err) {
    LastErrMsg = ErrorText(what, err);
    return err;
  };
  // The size the user's filters see: the encoder's at first, afterwards what they saw before.
  int filter_w = enc->width, filter_h = enc->height;
  if (old) {
    // Past the graph's own leading filters (the turn and the input scaler).
    const AVFilterLink* in = old_src->outputs[0];
    while (in->dst && (std::strcmp(in->dst->name, "in_scale") == 0 || std::strncmp(in->dst->name, "turn", 4) == 0))
      in = in->dst->outputs[0];
    filter_w = in->w;
    filter_h = in->h;
  }
  const AVRational sar = dec->sample_aspect_ratio.num > 0 ? dec->sample_aspect_ratio : AVRational{1, 1};
  const std::string args =
      Format("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d", ost->resample_width,
             ost->resample_height, ost->resample_pix_fmt, AV_TIME_BASE, sar.num, sar.den);
  AVFilterContext* src = nullptr;
  int ret = FF.avfilter_graph_create_filter(&src, FF.avfilter_get_by_name("buffer"), "src", args.c_str(), nullptr, g);
  if (ret < 0) return fail("buffer", ret);
  // The sink offers exactly the encoder's pixel format.
  AVFilterContext* sink = FF.avfilter_graph_alloc_filter(g, FF.avfilter_get_by_name("buffersink"), "out");
  if (!sink) return fail("buffersink", AVERROR(ENOMEM));
  const enum AVPixelFormat fmts[] = {enc->pix_fmt};
  ret = FF.av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(fmts), sizeof fmts,
                          AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0) ret = FF.avfilter_init_str(sink, nullptr);
  if (ret < 0) return fail("buffersink", ret);

  const unsigned flags = ScalerFlags();
  AVFilterContext* first = src;
  // Upright first, then to the size the filters and the encoder expect.
  auto add_turn = [&](const char* name, const char* filter, const char* filter_args) {
    AVFilterContext* f = nullptr;
    int r = FF.avfilter_graph_create_filter(&f, FF.avfilter_get_by_name(filter), name, filter_args, nullptr, g);
    if (r >= 0) r = FF.avfilter_link(first, 0, f, 0);
    if (r >= 0) first = f;
    return r;
  };
  if (ist->turn == 90) ret = add_turn("turn", "transpose", "dir=clock");
  else if (ist->turn == 270) ret = add_turn("turn", "transpose", "dir=cclock");
  else if (ist->turn == 180 && (ret = add_turn("turn_h", "hflip", nullptr)) >= 0) ret = add_turn("turn_v", "vflip", nullptr);
  if (ret < 0) return fail("transpose", ret);
  int turned_w = ost->resample_width, turned_h = ost->resample_height;
  TurnedSize(ist->turn, turned_w, turned_h);
  if (filter_w != turned_w || filter_h != turned_h) {
    AVFilterContext* scale = nullptr;
    const std::string scale_args = Format("%d:%d:flags=%u", filter_w, filter_h, flags);
    ret = FF.avfilter_graph_create_filter(&scale, FF.avfilter_get_by_name("scale"), "in_scale", scale_args.c_str(),
                                          nullptr, g);
    if (ret >= 0) ret = FF.avfilter_link(first, 0, scale, 0);
    if (ret < 0) return fail("scale", ret);
    first = scale;
  }
  // A replacement ends in a scaler that passes pictures of the encoder's size as they are.
  AVFilterContext* last = sink;
  if (old) {
    AVFilterContext* scale = nullptr;
    const std::string scale_args = Format("%d:%d:flags=%u", enc->width, enc->height, flags);
    ret = FF.avfilter_graph_create_filter(&scale, FF.avfilter_get_by_name("scale"), "out_scale", scale_args.c_str(),
                                          nullptr, g);
    if (ret >= 0) ret = FF.avfilter_link(scale, 0, sink, 0);
    if (ret < 0) return fail("scale", ret);
    last = scale;
  }
  g->scale_sws_opts = FF.av_strdup(Format("flags=0x%X", flags).c_str());

  // Bitmap subtitles come in as a second source, one canvas beside each picture.
  AVFilterContext* overlay = nullptr;
  if (overlay_stream >= 0 && !vfilters.empty()) {
    const int w = overlay_width > 0 ? overlay_width : filter_w, h = overlay_height > 0 ? overlay_height : filter_h;
    const std::string overlay_args =
        Format("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=1/1", w, h, AV_PIX_FMT_RGBA, AV_TIME_BASE);
    ret = FF.avfilter_graph_create_filter(&overlay, FF.avfilter_get_by_name("buffer"), "subtitles",
                                          overlay_args.c_str(), nullptr, g);
    if (ret < 0) return fail("buffer", ret);
    subtitle_overlay.Configure(w, h, dec->width, dec->height, overlay_area);
  }
  if (!vfilters.empty()) {
    AVFilterInOut* outputs = FF.avfilter_inout_alloc();
    AVFilterInOut* inputs = FF.avfilter_inout_alloc();
    AVFilterInOut* subtitles = overlay ? FF.avfilter_inout_alloc() : nullptr;
    if (!outputs || !inputs || (overlay && !subtitles)) {
      FF.avfilter_inout_free(&outputs);
      FF.avfilter_inout_free(&inputs);
      FF.avfilter_inout_free(&subtitles);
      return fail(vfilters.c_str(), AVERROR(ENOMEM));
    }
    outputs->name = FF.av_strdup("in");
    outputs->filter_ctx = first;
    outputs->pad_idx = 0;
    outputs->next = subtitles;
    if (subtitles) {
      subtitles->name = FF.av_strdup("subtitles");
      subtitles->filter_ctx = overlay;
      subtitles->pad_idx = 0;
      subtitles->next = nullptr;
    }
    inputs->name = FF.av_strdup("out");
    inputs->filter_ctx = last;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    ret = FF.avfilter_graph_parse_ptr(g, vfilters.c_str(), &inputs, &outputs, nullptr);
    FF.avfilter_inout_free(&outputs);
    FF.avfilter_inout_free(&inputs);
    if (ret < 0) return fail(vfilters.c_str(), ret);
  } else {
    ret = FF.avfilter_link(first, 0, last, 0);
    if (ret < 0) return fail("buffersink", ret);
  }
  ret = FF.avfilter_graph_config(g, nullptr);
  if (ret < 0) return fail(vfilters.empty() ? "scale" : vfilters.c_str(), ret);
  ist->input_video_filter = src;
  ist->output_video_filter = sink;
  ist->overlay_filter = overlay;
  if (!old) {
    const int w = FF.av_buffersink_get_w(sink), h = FF.av_buffersink_get_h(sink);
    // The display aspect (the input's, or "aspect") is meant for the pictures the encoder gets:
    // filters that change their size change the pixels' shape, not the picture's.
    if ((w != enc->width || h != enc->height) && frame_aspect_ratio > 0)
      ost->st->sample_aspect_ratio = enc->sample_aspect_ratio = SampleAspect(frame_aspect_ratio, w, h);
    enc->width = w;
    enc->height = h;
    return 0;
  }
  // The replacement takes the old graph's place.
  extra_graphs_.pop_back();
  auto place = std::find(extra_graphs_.begin(), extra_graphs_.end(), old);
  if (graph == old) graph = g;
  else if (place != extra_graphs_.end()) *place = g;
  else extra_graphs_.push_back(g);
  AVFilterGraph* freed = old;
  FF.avfilter_graph_free(&freed);
  return 0;
}

void TCustomFFmpeg::StartFilterWorker(TAVInputStream* ist) {
  // One thread means one thread; two waiting pictures keep the graph busy between decodes.
  if (scaler_threads_ <= 1 || !ist->input_video_filter || !ist->output_video_filter) return;
  try {
    ist->filter_worker =
        std::make_unique<TFilterWorker>(ist->input_video_filter, ist->output_video_filter, 2, ist->overlay_filter);
  } catch (const std::system_error&) {
    // No thread to be had: the loop filters itself.
  }
}

namespace {

SwsContext* MakeScaler(int src_w, int src_h, AVPixelFormat src_fmt, int dst_w, int dst_h, AVPixelFormat dst_fmt,
                       unsigned flags, int threads) {
  SwsContext* sws = FF.sws_alloc_context();
  if (!sws) return nullptr;
  const struct {
    const char* name;
    int64_t value;
  } settings[] = {{"srcw", src_w},       {"srch", src_h},       {"src_format", src_fmt},
                  {"dstw", dst_w},       {"dsth", dst_h},       {"dst_format", dst_fmt},
                  {"sws_flags", static_cast<int64_t>(flags)}, {"threads", threads}};
  for (const auto& s : settings) {
    if (FF.av_opt_set_int(sws, s.name, s.value, 0) < 0) {
      FF.sws_freeContext(sws);
      return nullptr;
    }
  }
  if (FF.sws_init_context(sws, nullptr, nullptr) < 0) {
    FF.sws_freeContext(sws);
    return nullptr;
  }
  return sws;
}

}  // namespace

SwsContext* TCustomFFmpeg::NewScaler(int src_w, int src_h, AVPixelFormat src_fmt, int dst_w, int dst_h,
                                     AVPixelFormat dst_fmt) {
  return MakeScaler(src_w, src_h, src_fmt, dst_w, dst_h, dst_fmt, ScalerFlags(), scaler_threads_);
}

TEncodeWorker::TScalerMaker TCustomFFmpeg::WorkerScalerMaker(const AVCodecContext* enc) const {
  // Settled now: the worker must not read the engine's state while the loop runs. One slice
  // each: the worker's scaler threads take whole pictures side by side.
  const unsigned flags = ScalerFlags();
  const int dst_w = enc->width, dst_h = enc->height;
  const AVPixelFormat dst_fmt = enc->pix_fmt;
  return [=](int w, int h, AVPixelFormat fmt) { return MakeScaler(w, h, fmt, dst_w, dst_h, dst_fmt, flags, 1); };
}

void TCustomFFmpeg::NewScaledPicture(TAVOutputStream* ost, const AVCodecContext* enc) {
  if (!ost->pict_tmp && !(ost->pict_tmp = FF.av_frame_alloc()))
    throw FFmpegException("Cannot allocate temp picture, check pix fmt");
  FF.av_frame_unref(ost->pict_tmp);
  ost->pict_tmp->format = enc->pix_fmt;
  ost->pict_tmp->width = enc->width;
  ost->pict_tmp->height = enc->height;
  if (FF.av_frame_get_buffer(ost->pict_tmp, kScaledPictureAlign) < 0)
    throw FFmpegException("Cannot allocate temp picture, check pix fmt");
}

void TCustomFFmpeg::PreProcessVideoFrame(TAVInputStream* ist, AVFrame* picture) {
  ist->frame_number += 1;
  if (!do_deinterlace && !OnInputVideoHook) return;

  AVFrame* used = picture;
  if (!PrepareCopy(&InputPicture, picture->format, picture->width, picture->height)) {
    DefaultLogger()->Log(this, llError, "hook buf malloc error.");
    return;
  }
  if (do_deinterlace) {
    if (DeinterlacePicture(InputPicture->data, InputPicture->linesize, picture->data, picture->linesize,
                           static_cast<AVPixelFormat>(picture->format), picture->width, picture->height) < 0) {
      DefaultLogger()->Log(this, llError, "Deinterlacing failed.");
      // The hook then draws on the decoded picture itself.
      if (FF.av_frame_make_writable(picture) < 0) throw FFmpegException("Out of memory");
    } else {
      used = InputPicture;
    }
  } else {
    if (FF.av_frame_copy(InputPicture, picture) < 0) {
      DefaultLogger()->Log(this, llError, "hook buf malloc error.");
      return;
    }
    used = InputPicture;
  }

  if (OnInputVideoHook) {
    bool converted = false;
    RunVideoHook(OnInputVideoHook, InputVideoHook, converted, ist->pts, ist->frame_number, used);
  }
  // There are no frame-hook plug-ins to run (the vhook option is refused when options are parsed).
  if (used == InputPicture) TakePicture(picture, InputPicture);
}

}  // namespace qarv
