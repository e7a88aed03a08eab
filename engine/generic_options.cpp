// The generic option store: settings the option table does not know go to the libraries' own
// option system and are recorded, so that every codec, container, scaler and resampler context
// made later receives them.
#include <cstring>

#include "avlib/entry_points.h"
#include "avlib/logger.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {

// Flag mask of the codec template of each media type.
constexpr int kTypeFlags[AVMEDIA_TYPE_NB] = {AV_OPT_FLAG_VIDEO_PARAM, AV_OPT_FLAG_AUDIO_PARAM, 0,
                                             AV_OPT_FLAG_SUBTITLE_PARAM, 0};

const AVOption* FindOption(void* obj, const char* name, int flags = 0) {
  return obj ? FF.av_opt_find(obj, name, nullptr, flags, 0) : nullptr;
}

bool ClassKnows(const AVClass* const* cls, const char* name) {
  return *cls && FF.av_opt_find(const_cast<const AVClass**>(cls), name, nullptr, 0,
                                AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// Whether a codec's or a muxer's private options know `name`. Muxers count because container
// settings such as "muxrate" and "preload" are private options of theirs now.
bool SomePrivateClassKnows(const char* name) {
  void* it = nullptr;
  while (const AVCodec* c = FF.av_codec_iterate(&it))
    if (c->priv_class && ClassKnows(&c->priv_class, name)) return true;
  it = nullptr;
  while (const AVOutputFormat* f = FF.av_muxer_iterate(&it))
    if (f->priv_class && ClassKnows(&f->priv_class, name)) return true;
  return false;
}

// The library's bit rate settings serve video and audio encoders alike; here they are video
// settings, audio having its own through the "a" prefix ("ab").
bool VideoOnly(const char* name) {
  for (const char* v : {"b", "maxrate", "minrate", "bufsize"})
    if (std::strcmp(name, v) == 0) return true;
  return false;
}

}  // namespace

bool TCustomFFmpeg::SetDefaultOption(const std::string& name, const std::string& value) {
  if (Trim(name).empty()) return false;
  if (!Options.avcodec_opts[AVMEDIA_TYPE_VIDEO]) return false;
  const char* opt = name.c_str();
  const char* arg = value.c_str();
  const AVOption* o = nullptr;
  int ret = 0;

  const int types = VideoOnly(opt) ? AVMEDIA_TYPE_VIDEO + 1 : AVMEDIA_TYPE_NB;
  for (int type = 0; type < types && ret >= 0; ++type) {
    if (FindOption(Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], opt, kTypeFlags[type])) {
      o = FindOption(Options.avcodec_opts[type], opt);
      ret = FF.av_opt_set(Options.avcodec_opts[type], opt, arg, 0);
    }
  }
  if (!o) {
    for (void* tmpl : {static_cast<void*>(Options.avformat_opts), static_cast<void*>(Options.sws_opts),
                       static_cast<void*>(Options.swr_opts)}) {
      if (const AVOption* found = FindOption(tmpl, opt)) {
        o = found;
        ret = FF.av_opt_set(tmpl, opt, arg, 0);
        break;
      }
    }
  }
  if (!o && (opt[0] == 'a' || opt[0] == 'v' || opt[0] == 's')) {
    AVMediaType type = opt[0] == 'a'   ? AVMEDIA_TYPE_AUDIO
                       : opt[0] == 'v' ? AVMEDIA_TYPE_VIDEO
                                       : AVMEDIA_TYPE_SUBTITLE;
    if (const AVOption* found = FindOption(Options.avcodec_opts[type], opt + 1)) {
      o = found;
      ret = FF.av_opt_set(Options.avcodec_opts[type], opt + 1, arg, 0);
    }
  }
  if (o && ret < 0) {
    FF.av_log(nullptr, AV_LOG_ERROR, "Invalid value \"%s\" for option \"%s\"\n", arg, opt);
    return false;
  }
  if (!o && !SomePrivateClassKnows(opt)) return false;

  if (o) {
    Options.opt_names.push_back(o->name);
    Options.opt_values.push_back(std::nullopt);
  } else {
    Options.opt_names.push_back(name);
    Options.opt_values.push_back(value);
  }
  Options.opt_name_count = static_cast<int>(Options.opt_names.size());

  if (Options.avcodec_opts[AVMEDIA_TYPE_VIDEO]->debug || (Options.avformat_opts && Options.avformat_opts->debug))
    DefaultLogger()->SetLogLevel(llDebug);
  return true;
}

bool TCustomFFmpeg::SetDefaultOptionInt(const std::string& name, int value) {
  return SetDefaultOption(name, std::to_string(value));
}

void TCustomFFmpeg::SetContextOptions(void* ctx, void* tmpl, int flags, const AVCodec* codec) {
  if (!ctx) return;
  const AVClass* cls = *static_cast<const AVClass**>(ctx);
  void* priv = nullptr;
  if (cls && std::strcmp(cls->class_name, "AVCodecContext") == 0) {
    auto* avctx = static_cast<AVCodecContext*>(ctx);
    if (codec && codec->priv_class && avctx->priv_data) priv = avctx->priv_data;
  } else if (cls && std::strcmp(cls->class_name, "AVFormatContext") == 0) {
    auto* fmtctx = static_cast<AVFormatContext*>(ctx);
    if (fmtctx->oformat && fmtctx->oformat->priv_class && fmtctx->priv_data) priv = fmtctx->priv_data;
  }

  for (size_t i = 0; i < Options.opt_names.size(); ++i) {
    const char* name = Options.opt_names[i].c_str();
    const AVOption* o = FindOption(tmpl, name);
    if (o) {
      if ((o->flags & flags) != flags) continue;
      uint8_t* text = nullptr;
      if (FF.av_opt_get(tmpl, name, 0, &text) >= 0 && text) FF.av_opt_set(ctx, name, reinterpret_cast<char*>(text), 0);
      FF.av_free(text);
    } else if (priv && Options.opt_values[i] && FindOption(priv, name)) {
      FF.av_opt_set(priv, name, Options.opt_values[i]->c_str(), 0);
    }
  }
}

}  // namespace qarv
