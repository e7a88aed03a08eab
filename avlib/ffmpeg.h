// The FFmpeg headers the project compiles against. Only types, constants and inline helpers
// are used from them directly; every function is called through the entry-point table.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace qarv {

// The libraries' own time base: microseconds (AV_TIME_BASE units).
inline constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

// The highest sample rate audio is resampled from or to. Real audio stays at or below 768 kHz;
// the resampler's filter grows with the ratio of the rates, and a damaged header's absurd rate
// would make it gigabytes large.
inline constexpr int kMaxResampleRate = 768000;

// The most channels the codecs open with (the libraries' own limit, FF_SANE_NB_CHANNELS).
inline constexpr int kMaxChannels = 512;

// The largest picture a decoder makes, in pixels: twice 8K UHD. A damaged header may claim
// 30000x30000, which the libraries would allocate (over a gigabyte, and four times that as RGB).
inline constexpr int64_t kMaxPicturePixels = 2LL * 7680 * 4320;

}  // namespace qarv
