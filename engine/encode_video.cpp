// Decoded pictures on their way to the video encoder: frame-rate synchronisation by duplicating
// or dropping, scaling (also when the input changes its size in mid-stream; on the encoder's
// threads where no hook needs the scaled picture), forced key frames, the output hook and the post
// hooks, encoding, and the per-frame statistics file.
#include <cmath>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/ffmpeg.h"
#include "engine/picture_copy.h"

namespace qarv {

namespace {

// The four thresholds of the synchronisation, in frames.
constexpr long double kDropBehind = -1.1L;
constexpr long double kVfrDrop = -0.6L;
constexpr long double kVfrJump = 0.6L;
constexpr long double kDuplicate = 1.1L;
// An input whose pictures come at most this far apart, in output pictures, is thinned out evenly.
constexpr long double kFasterInput = 0.9L;
// A picture due this far or more after the next output picture leaves a gap, which the picture
// before it fills; nearer ones come at the next output picture, at most this much early (a
// steady offset or jitter under it moves nothing).
constexpr long double kGap = 0.9L;

// The post hooks may be changed from another thread while converting.
bool AnyPostHook(const TPostHooks& hooks) {
  std::lock_guard guard(PostHookLock());
  return !hooks.Empty();
}

TAVPicture PictureOf(const AVFrame* f) {
  TAVPicture p;
  for (int i = 0; i < 4; ++i) {
    p.data[i] = f->data[i];
    p.linesize[i] = f->linesize[i];
  }
  return p;
}

}  // namespace

void TCustomFFmpeg::RunVideoHook(TVideoHookEvent& event, TRGBConvertContext& ctx, bool& converted, int64_t APTS,
                                 int frame_number, AVFrame* picture) {
  const auto fmt = static_cast<AVPixelFormat>(picture->format);
  const TAVPicture pic = PictureOf(picture);
  converted = ctx.ConvertToRGB(pic, fmt, picture->width, picture->height, true);
  bool stop_hook = !converted;
  bool update = true;
  if (!converted) {
    DefaultLogger()->Log(this, llError, "Cannot initialize the toRGB conversion context");
  } else {
    TVideoHookEvent handler = event;
    try {
      handler(this, *ctx.Bitmap, frame_number, APTS, update, stop_hook);
    } catch (const std::exception& e) {
      DefaultLogger()->Log(this, llError, std::string("Error occurs VideoHook event: ") + e.what());
      update = false;
    }
    if (update) {
      ctx.CopyBitmapToRGB();
      // When the picture itself was the RGB source the rows are already back in it.
      if (ctx.RGBPictureRef == &ctx.RGBPicture &&
          !ctx.ConvertFromRGB(pic, fmt, picture->width, picture->height)) {
        DefaultLogger()->Log(this, llError, "Cannot initialize the fromRGB conversion context");
        stop_hook = true;
      }
    } else if (AnyPostHook(PostHooks)) {
      converted = false;  // the bitmap may no longer show the picture
    }
  }
  if (stop_hook) event = nullptr;
}

// The hooks may be changed from another thread, and a handler or the preview window may wait for
// such a thread (a handler raised through the main thread waits for it): the lock is held only to
// read the hooks and to record the outcome, never while a picture is shown. The bitmap handed out
// is the convert thread's own and stays valid while it is shown. The preview window is taken out
// while it paints, so that turning the preview off meanwhile does not free it under the painter.
void TCustomFFmpeg::RunPostHooks(AVFrame* picture, bool converted, int64_t APTS, int frame_number) {
  TPostHooks hooks;
  std::unique_ptr<TPreviewer> previewer;
  {
    std::lock_guard guard(PostHookLock());
    hooks = PostHooks;
    if (!hooks.Contains(phPreview)) OutputVideoHook.Previewer.reset();
  }
  TRGBConvertContext& ctx = OutputVideoHook.Context;
  auto convert = [&]() {
    if (converted && ctx.Bitmap) return true;  // the output hook has just filled the bitmap
    return ctx.ConvertToRGB(PictureOf(picture), static_cast<AVPixelFormat>(picture->format), picture->width,
                            picture->height, true);
  };
  auto due = [&]() {
    const int64_t now = Now();
    OutputVideoHook.preview_cur_time = now;
    return now - OutputVideoHook.preview_last_time > PreviewInterval;
  };
  TPostHooks failed;
  if (hooks.Contains(phBitmap) && OnPreviewBitmap) {
    if (due()) {
      if (convert()) {
        TPreviewBitmapEvent handler = OnPreviewBitmap;
        handler(this, *ctx.Bitmap, frame_number, APTS);
      } else {
        DefaultLogger()->Log(this, llError, "Cannot initialize the toRGB conversion context");
        failed = failed.With(phBitmap);
      }
      OutputVideoHook.preview_last_time = OutputVideoHook.preview_cur_time;
    }
  } else if (hooks.Contains(phPreview) && due()) {
    {
      std::lock_guard guard(PostHookLock());
      if (PostHooks.Contains(phPreview)) previewer = std::move(OutputVideoHook.Previewer);
    }
    // The preview window is the application's; without one installed nothing is shown.
    if (previewer) {
      if (!convert()) {
        DefaultLogger()->Log(this, llError, "Cannot initialize the toRGB conversion context");
        failed = failed.With(phPreview);
      } else if (!previewer->PaintFrame(*ctx.Bitmap, frame_number, APTS)) {
        failed = failed.With(phPreview);
      }
      OutputVideoHook.preview_last_time = OutputVideoHook.preview_cur_time;
    }
  }
  if (failed.Empty() && !previewer) return;
  std::lock_guard guard(PostHookLock());
  // Only what failed here is turned off: changes made meanwhile stay.
  if (failed.Contains(phBitmap)) PostHooks = PostHooks.Without(phBitmap);
  if (failed.Contains(phPreview)) PostHooks = PostHooks.Without(phPreview);
  // The window goes back unless the preview was turned off or another window was installed.
  if (!PostHooks.Contains(phPreview)) OutputVideoHook.Previewer.reset();
  else if (!OutputVideoHook.Previewer) OutputVideoHook.Previewer = std::move(previewer);
}

void TCustomFFmpeg::DoVideoOut(AVFormatContext* s, TAVOutputStream* ost, TAVInputStream* ist, AVFrame* in_picture,
                               int& frame_size) {
  AVCodecContext* enc = EncoderOf(ost);
  frame_size = 0;
  const long double sync_ipts = static_cast<long double>(ost->sync_ist->pts - start_time) / AV_TIME_BASE /
                                (static_cast<long double>(enc->time_base.num) / enc->time_base.den);
  int64_t nb_frames = 1;
  // Copies of the picture encoded last, filling the gap before this one: until this picture is
  // due, the one before is what is seen.
  int64_t nb_before = 0;
  TEncodeWorker* worker = EncodeWorkerFor(ost, enc);
  const bool scale_on_worker = worker && worker->CanScale() && !EnableFilter && ost->video_resample &&
                               !OnOutputVideoHook && !AnyPostHook(PostHooks);
  const int keeps_last = scale_on_worker ? 1 : !EnableFilter && ost->video_resample ? 2 : 3;

  if (video_sync_method != 0) {
    const long double vdelta = sync_ipts - ost->sync_opts;
    const bool variable = video_sync_method == 2 || (video_sync_method < 0 && (s->oformat->flags & AVFMT_VARIABLE_FPS));
    // The input's picture interval in output pictures; 0 when its rate is unknown.
    AVRational in_rate = ist->st->avg_frame_rate;
    if (in_rate.num <= 0 || in_rate.den <= 0) in_rate = ist->st->r_frame_rate;
    const long double step = in_rate.num > 0 && in_rate.den > 0 && enc->time_base.num > 0
                                 ? static_cast<long double>(in_rate.den) * enc->time_base.den / in_rate.num / enc->time_base.num
                                 : 0;
    if (!variable && step > 0 && step < kFasterInput) {
      // A faster input (50 to 25, 120 to 30): every output picture shows the input picture nearest
      // its time, which takes every second (fourth) one in even steps; tolerance for late or early
      // pictures would keep two neighbours and skip the next.
      nb_frames = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(static_cast<double>(sync_ipts + step / 2) - 1e-6)) -
                                           ost->sync_opts);
    } else if (vdelta < kDropBehind) {
      nb_frames = 0;
    } else if (variable) {
      if (vdelta <= kVfrDrop) nb_frames = 0;
      else if (vdelta > kVfrJump) ost->sync_opts = std::llround(static_cast<double>(sync_ipts));
    } else if (vdelta >= kGap && ost->last_kept == keeps_last) {
      // A slower input (15 into 30, a phone that slowed down in the dark): this picture comes at
      // its own time, not early.
      nb_before = std::llround(static_cast<double>(vdelta));
    } else if (vdelta > kDuplicate) {
      nb_frames = std::llround(static_cast<double>(vdelta));  // nothing before it to show
    }
  } else {
    ost->sync_opts = std::llround(static_cast<double>(sync_ipts));
  }
  // Nothing starts past the time limit. The limit is checked on packets, and a picture without a
  // presentation time can decode far ahead: its gap would otherwise be filled with copies for hours.
  const int64_t synced = nb_frames;
  // Room left before the time limit and the picture limit, filled in time order.
  int64_t room = static_cast<int64_t>(max_frames[AVMEDIA_TYPE_VIDEO]) - ost->frame_number;
  if (recording_time != INT64_MAX && nb_frames > 0) {
    const int64_t end = FF.av_rescale_q(recording_time, kMicroseconds, enc->time_base);
    room = std::min<int64_t>(room, std::max<int64_t>(0, end - ost->sync_opts));
  }
  if (video_sync_method != 0) {
    if (synced == 0) {
      nb_frames_drop += 1;
      ShowDupOrDrop = true;
      if (verbose > 2) DefaultLogger()->Log(this, llVerbose, "*** drop!");
    } else if (nb_frames + nb_before > 1) {
      const int64_t copies = std::min(nb_frames + nb_before, std::max<int64_t>(room, 0)) - 1;
      if (copies > 0) {
        nb_frames_dup += static_cast<int>(copies);
        ShowDupOrDrop = true;
        if (verbose > 2) DefaultLogger()->Log(this, llVerbose, "*** %d dup!", static_cast<int>(copies));
      }
    }
  }
  nb_before = std::min(nb_before, std::max<int64_t>(room, 0));
  nb_frames = std::min(nb_frames, room - nb_before);
  if (nb_frames + nb_before <= 0) return;

  const TAVOutputStream* lead = LeadOf(ost);
  const int template_flags = Options.avcodec_opts[AVMEDIA_TYPE_VIDEO] ? Options.avcodec_opts[AVMEDIA_TYPE_VIDEO]->flags : 0;
  using TPrepare = TEncodeWorker::TPrepare;
  // Encodes `picture` once at the next output time; `prepare` tells the encoder's threads what to
  // do with it.
  auto encode = [&](AVFrame* picture, TPrepare prepare) {
    PausePoint();
    if (Broken) return false;
    const int hook_frame_number = ost->frame_number + 1;
    AVFrame* frame = encode_frame_;
    FF.av_frame_unref(frame);
    if (FF.av_frame_ref(frame, picture) < 0) throw FFmpegException("Video encoding failed");
    frame->interlaced_frame = in_picture->interlaced_frame;
    if (template_flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME))
      frame->top_field_first = top_field_first == -1 ? in_picture->top_field_first : top_field_first;
    frame->quality = static_cast<int>(std::lround(same_quality ? ist->quality : lead->quality));
    frame->pict_type = me_threshold ? in_picture->pict_type : AV_PICTURE_TYPE_NONE;
    frame->pts = ost->sync_opts;
    if (ost->forced_kf_index < ost->forced_kf_count &&
        frame->pts >= ost->forced_kf_pts[ost->forced_kf_index]) {
      frame->pict_type = AV_PICTURE_TYPE_I;
      ost->forced_kf_index += 1;
    }
    const int64_t hook_pts = FF.av_rescale_q(ost->sync_opts, enc->time_base, kMicroseconds);
    bool converted = false;
    if (OnOutputVideoHook) {
      if (!PrepareCopy(&OutputPicture, frame->format, frame->width, frame->height) ||
          FF.av_frame_copy(OutputPicture, frame) < 0) {
        DefaultLogger()->Log(this, llError, "hook buf malloc error.");
      } else {
        RunVideoHook(OnOutputVideoHook, OutputVideoHook.Context, converted, hook_pts, hook_frame_number,
                     OutputPicture);
        TakePicture(frame, OutputPicture);
      }
    }
    // Post hooks turned on by another thread since this picture went to the scaler threads act
    // from the next picture: this one has not been scaled here.
    if (!scale_on_worker && AnyPostHook(PostHooks)) RunPostHooks(frame, converted, hook_pts, hook_frame_number);

    if (worker) {
      const bool taken = worker->Send(frame, s, ost, scale_on_worker ? prepare : TPrepare::None);
      FF.av_frame_unref(frame);
      CollectEncoded(false);  // throws the encoder's failure
      if (!taken) throw FFmpegException("Video encoding failed");
    } else {
      int ret = FF.avcodec_send_frame(enc, frame);
      FF.av_frame_unref(frame);
      if (ret < 0) throw FFmpegException("Video encoding failed");
      ReceiveEncoded(s, ost, enc, &frame_size);
    }
    ost->sync_opts += 1;
    ost->frame_number += 1;
    return true;
  };

  // The gap first, while the picture before is still where it was kept (the scaler below writes
  // over pict_tmp).
  if (nb_before > 0) {
    AVFrame* before = keeps_last == 1 ? in_picture : keeps_last == 2 ? ost->pict_tmp : ost->last_picture;
    for (int64_t i = 0; i < nb_before; ++i)
      if (!encode(before, TPrepare::Repeat)) return;
  }
  if (nb_frames <= 0) return;

  AVFrame* final_picture = in_picture;
  // Behind a filter graph the picture has the graph's size and format: a change of the decoded
  // pictures is told where they go into the graph.
  if (!EnableFilter && (ost->resample_height != in_picture->height || ost->resample_width != in_picture->width ||
                        ost->resample_pix_fmt != in_picture->format)) {
    const char* name = FF.av_get_pix_fmt_name(static_cast<AVPixelFormat>(in_picture->format));
    DefaultLogger()->Log(this, llQuiet, "Input Stream #%d.%d frame size changed to %dx%d, %s", ist->file_index,
                         ist->index, in_picture->width, in_picture->height, name ? name : "none");
    if (!ost->video_resample) {
      // The sizes matched at the start, so no scaler was made: it is made now.
      ost->video_resample = 1;
      NewScaledPicture(ost, enc);
    }
  }
  if (!EnableFilter && ost->video_resample) {
    const bool changed = ost->resample_height != in_picture->height || ost->resample_width != in_picture->width ||
                         ost->resample_pix_fmt != in_picture->format;
    if (scale_on_worker || changed) {
      // The worker's threads have scalers of their own (also for a new size); the loop's, with its
      // slice threads, is made when it scales again.
      if (ost->img_resample_ctx) FF.sws_freeContext(ost->img_resample_ctx);
      ost->img_resample_ctx = nullptr;
    }
    if (!scale_on_worker) {
      final_picture = ost->pict_tmp;
      if (!ost->img_resample_ctx) {
        sws_flags = ScalerFlags();
        ost->img_resample_ctx = NewScaler(in_picture->width, in_picture->height,
                                          static_cast<AVPixelFormat>(in_picture->format), enc->width, enc->height,
                                          enc->pix_fmt);
        if (!ost->img_resample_ctx) throw FFmpegException("Cannot get resampling context");
      }
      // The encoder may still hold the last scaled picture: the new one then gets a buffer of its
      // own (nothing to copy, every pixel is scaled anew).
      if (!FF.av_frame_is_writable(ost->pict_tmp)) NewScaledPicture(ost, enc);
      if (scaler_threads_ > 1) {
        // Whole frames, so that the scaler can share out the slices among its threads.
        const int ret = FF.sws_scale_frame(ost->img_resample_ctx, ost->pict_tmp, in_picture);
        if (ret < 0) throw FFmpegException(ErrorText("sws_scale_frame()", ret));
      } else {  // measured faster on one thread
        FF.sws_scale(ost->img_resample_ctx, in_picture->data, in_picture->linesize, 0, in_picture->height,
                     ost->pict_tmp->data, ost->pict_tmp->linesize);
      }
    }
  }
  if (!EnableFilter) {
    ost->resample_height = in_picture->height;
    ost->resample_width = in_picture->width;
    ost->resample_pix_fmt = in_picture->format;
  }

  for (int64_t i = 0; i < nb_frames; ++i)
    if (!encode(final_picture, i == 0 ? TPrepare::Scale : TPrepare::Repeat)) break;
  // Kept for a gap before the next picture, where neither scaler keeps it.
  ost->last_kept = keeps_last;
  if (keeps_last == 3) {
    if (!ost->last_picture && !(ost->last_picture = FF.av_frame_alloc())) throw FFmpegException("Video encoding failed");
    FF.av_frame_unref(ost->last_picture);
    if (FF.av_frame_ref(ost->last_picture, final_picture) < 0) ost->last_kept = 0;
  }
}

void TCustomFFmpeg::DoVideoStats(AVFormatContext*, TAVOutputStream* ost, int frame_size) {
  if (!vstats_file) {
    vstats_file = std::fopen(vstats_filename.c_str(), "w");
    if (!vstats_file) throw FFmpegException("fopen fail: " + vstats_filename);
  }
  AVCodecContext* enc = EncoderOf(ost);
  std::fprintf(vstats_file, "frame= %5d q= %2.1f ", ost->frame_number,
               static_cast<double>(ost->coded_quality) / FF_QP2LAMBDA);
  if (enc->flags & AV_CODEC_FLAG_PSNR)
    std::fprintf(vstats_file, "PSNR= %6.2f ",
                 -10.0 * std::log10(static_cast<double>(ost->coded_error[0]) /
                                    (static_cast<double>(enc->width) * enc->height * 255.0 * 255.0)));
  std::fprintf(vstats_file, "f_size= %6d ", frame_size);
  double ti1 = static_cast<double>(ost->sync_opts) * av_q2d(enc->time_base);
  if (ti1 < 0.01) ti1 = 0.01;
  const double bitrate = frame_size * 8 / av_q2d(enc->time_base) / 1000.0;
  const double avg_bitrate = static_cast<double>(video_size) * 8 / ti1 / 1000.0;
  std::fprintf(vstats_file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               static_cast<double>(video_size) / 1024, ti1, bitrate, avg_bitrate);
  std::fprintf(vstats_file, "type= %c\n", FF.av_get_picture_type_char(static_cast<AVPictureType>(ost->coded_pict_type)));
}

}  // namespace qarv
