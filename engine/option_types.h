// Small types of the engine's option state: the generic option store, the post-hook set and the
// hook contexts, and the built-in preset record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "avlib/ffmpeg.h"
#include "decoder/bitmap.h"
#include "decoder/rgb_convert.h"

namespace qarv {

// The generic option store: library option templates and the names (with values where a
// template did not take them) recorded by SetDefaultOption, in recording order.
struct TFFOptions {
  std::vector<std::string> opt_names;
  std::vector<std::optional<std::string>> opt_values;  // none when a template took the value
  int opt_name_count = 0;
  // Indexed by media type: video, audio, data, subtitle, attachment.
  AVCodecContext* avcodec_opts[AVMEDIA_TYPE_NB] = {};
  AVFormatContext* avformat_opts = nullptr;
  SwsContext* sws_opts = nullptr;
  // The resampler's settings (mixing levels, rematrix limits, filter): a context never opened,
  // whose recorded options each audio resampler receives when it is made.
  SwrContext* swr_opts = nullptr;
};

enum TPostHook { phPreview, phBitmap, phHBITMAP };

class TPostHooks {
public:
  constexpr TPostHooks() = default;
  constexpr TPostHooks(std::initializer_list<TPostHook> hooks) {
    for (TPostHook h : hooks) bits_ |= Bit(h);
  }
  constexpr bool Contains(TPostHook h) const { return (bits_ & Bit(h)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TPostHooks With(TPostHook h) const { return FromBits(bits_ | Bit(h)); }
  constexpr TPostHooks Without(TPostHook h) const { return FromBits(bits_ & ~Bit(h)); }
  constexpr bool operator==(const TPostHooks&) const = default;

private:
  static constexpr uint8_t Bit(TPostHook h) { return static_cast<uint8_t>(1u << h); }
  static constexpr TPostHooks FromBits(unsigned bits) {
    TPostHooks r;
    r.bits_ = static_cast<uint8_t>(bits);
    return r;
  }
  uint8_t bits_ = 0;
};

// The preview window that shows output pictures while converting (phPreview).
class TPreviewer {
public:
  virtual ~TPreviewer() = default;
  // False once the user has closed the window.
  virtual bool PaintFrame(const TBitmap& ABitmap, int AFrameNumber, int64_t APTS) = 0;
};

struct TPostHookContext {
  TRGBConvertContext Context;  // RGB conversion of output pictures
  std::unique_ptr<TPreviewer> Previewer;
  int64_t preview_last_time = 0;
  int64_t preview_cur_time = 0;
};

struct TOptionsPreset {
  const char* Name;
  const char* Value;  // option lines "key=value", separated by line feeds
};

}  // namespace qarv
