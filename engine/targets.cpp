// Targets: disc and tape formats (VCD, SVCD, DVD, DV, DV50) that set codec, container, frame
// size and rate, bit rates and muxing values at once, for the PAL, NTSC or film norm.
#include <cmath>

#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {

enum TNorm { nPAL, nNTSC, nFILM, nUnknown };

// Expects a settled norm: nUnknown would fall into the default branch and get the film rate, so
// SetTarget resolves it first.
const char* NormFrameRate(TNorm norm) {
  switch (norm) {
    case nPAL: return "25";
    case nNTSC: return "30000/1001";
    default: return "24000/1001";
  }
}

// A rate of 23.976 counts as NTSC here, not film, so detection never yields nFILM; that norm comes
// only from an explicit "film" or from the default.
TNorm NormOfRate(int64_t millirate) {
  if (millirate == 25000) return nPAL;
  if (millirate == 29970 || millirate == 23976) return nNTSC;
  return nUnknown;
}

// Rounds to thousandths so that fractional rates compare as integers: 30000/1001 gives 29970 and
// 24000/1001 gives 23976. The caller must rule out a zero denominator.
int64_t MilliRate(AVRational rate) {
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(rate.num) * 1000 / rate.den));
}

}  // namespace

// Splits a prefixed name into norm and kind, so "pal-dvd" becomes "pal" and "dvd". Without a
// prefix the norm stays "auto" and SetTarget works it out, with NTSC as the last resort. The
// prefixes are case-sensitive.
void TCustomFFmpeg::ParseTarget(const std::string& text) {
  std::string kind = Trim(text);
  std::string norm = "auto";
  if (kind.rfind("pal-", 0) == 0) {
    norm = "pal";
    kind.erase(0, 4);
  } else if (kind.rfind("ntsc-", 0) == 0) {
    norm = "ntsc";
    kind.erase(0, 5);
  } else if (kind.rfind("film-", 0) == 0) {
    norm = "film";
    kind.erase(0, 5);
  }
  SetTarget(kind, norm, "ntsc");
}

// An explicit norm wins; any other text means detection, which tries frame_rate, then the inputs,
// then default_norm. An unknown kind throws before any setting has been changed.
void TCustomFFmpeg::SetTarget(const std::string& kind, const std::string& norm, const std::string& default_norm) {
  if (!LibrariesLoaded()) throw FFmpegException("The media libraries are not loaded.");
  TNorm n;
  if (norm == "pal") n = nPAL;
  else if (norm == "ntsc") n = nNTSC;
  else if (norm == "film") n = nFILM;
  else {
    if (frame_rate.den == 0) throw FFmpegException("frame_rate is invalid.");
    n = NormOfRate(MilliRate(frame_rate));
    // Otherwise the first video stream of the inputs whose rate names a norm decides.
    for (int i = 0; n == nUnknown && i < nb_input_files; ++i) {
      for (AVCodecContext* dec : input_codec_contexts[i]) {
        // Streams without a usable rate are passed over, which also keeps MilliRate from dividing
        // by zero.
        if (!dec || dec->codec_type != AVMEDIA_TYPE_VIDEO || dec->framerate.num == 0 || dec->framerate.den == 0) continue;
        n = NormOfRate(MilliRate(dec->framerate));
        // Leaves the inner loop only; the outer loop then ends through its own test of n.
        if (n != nUnknown) break;
      }
    }
    if (n == nUnknown) n = default_norm == "film" ? nFILM : default_norm == "ntsc" ? nNTSC : nPAL;
    if (verbose > 0) DefaultLogger()->Log(this, llVerbose, "Assuming %s for target.", n == nPAL ? "PAL" : "NTSC");
  }

  // Film takes the NTSC branch of each choice below, so a film DVD is 720x480 and differs from
  // NTSC only in its frame rate.
  const bool pal = n == nPAL;
  // Fills in an aspect only when none was set, so a ratio chosen before the target is kept.
  auto defaultAspect = [this](const char* ratio) {
    if (frame_aspect_ratio != 0) return;
    DefaultLogger()->Log(this, llInfo, Format("Assuming %s for aspect ratio", ratio));
    SetAspectRatio(ratio);
  };

  if (kind == "vcd") {
    SetVideoCodec("mpeg1video");
    SetAudioCodec("mp2");
    SetForcedFormat("vcd");
    SetFrameSize(pal ? "352x288" : "352x240");
    SetFrameRate(NormFrameRate(n));
    // Both values give groups of about 0.6 s: 15 pictures at 25 per second, or 18 at 29.97.
    SetDefaultOption("g", pal ? "15" : "18");
    // Equal average, maximum and minimum rates ask for a constant bit rate, unlike the SVCD and
    // DVD branches, whose minimum is 0.
    SetDefaultOption("b", "1150000");
    SetDefaultOption("maxrate", "1150000");
    SetDefaultOption("minrate", "1150000");
    SetDefaultOption("bufsize", "327680");
    SetDefaultOption("ab", "224000");
    SetAudioSampleRate(44100);
    SetAudioChannels(2);
    SetDefaultOption("packetsize", "2324");
    SetDefaultOption("muxrate", "1411200");
    // The player's buffer: the first packets may be sent up to 0.44 s before they are shown.
    mux_preload = 0.44f;
    defaultAspect("4:3");
  } else if (kind == "svcd") {
    SetVideoCodec("mpeg2video");
    SetAudioCodec("mp2");
    SetForcedFormat("svcd");
    SetFrameSize(pal ? "480x576" : "480x480");
    SetFrameRate(NormFrameRate(n));
    SetDefaultOption("g", pal ? "15" : "18");
    SetDefaultOption("b", "2040000");
    SetDefaultOption("maxrate", "2516000");
    SetDefaultOption("minrate", "0");
    SetDefaultOption("bufsize", "1835008");
    // Space for the scan offset user data; once a codec flag, now an option of the encoder.
    SetDefaultOption("scan_offset", "1");
    SetDefaultOption("ab", "224000");
    SetAudioSampleRate(44100);
    SetDefaultOption("packetsize", "2324");
    // Only mono is raised to stereo; other channel counts stay as they were.
    if (audio_channels == 1) SetAudioChannels(2);
    defaultAspect("4:3");
  } else if (kind == "dvd") {
    SetVideoCodec("mpeg2video");
    SetAudioCodec("ac3");
    SetForcedFormat("dvd");
    SetFrameSize(pal ? "720x576" : "720x480");
    SetFrameRate(NormFrameRate(n));
    SetDefaultOption("g", pal ? "15" : "18");
    SetDefaultOption("b", "6000000");
    SetDefaultOption("maxrate", "9000000");
    SetDefaultOption("minrate", "0");
    SetDefaultOption("bufsize", "1835008");
    SetDefaultOption("packetsize", "2048");
    SetDefaultOption("muxrate", "10080000");
    SetDefaultOption("ab", "448000");
    SetAudioSampleRate(48000);
    if (audio_channels == 1) SetAudioChannels(2);
    defaultAspect("16:9");
  } else if (kind == "dv" || kind == "dv50") {
    // No codec, bit rate or aspect is set for DV, only the container and the picture and sound
    // layout.
    SetForcedFormat("dv");
    SetFrameSize(pal ? "720x576" : "720x480");
    // DV50 uses 4:2:2 for every norm, while plain DV is 4:2:0 for PAL and 4:1:1 otherwise.
    SetPixelFormat(kind == "dv50" ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    SetFrameRate(NormFrameRate(n));
    SetAudioSampleRate(48000);
    SetAudioChannels(2);
  } else {
    throw FFmpegException("Unknown target type");
  }
}

}  // namespace qarv
