/*
 * Writes test sounds as WAV files, decodes a file's audio back to floats and measures the samples.
 * Writing and decoding meet in TSound, which holds one float vector per channel, while the meters
 * take a single channel at a time. Peak, RMS and tone figures are linear amplitudes that ToDb
 * turns into decibels; the band share compares energies and takes its own logarithm. No state
 * outlives a call.
 */
#include "tests/engine/sound_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "avlib/entry_points.h"
#include "tests/engine/conversion_support.h"

namespace qarv::testing_support {

namespace {

// Emits the low byte first, as RIFF requires, whatever the host's byte order: 0x1234 in 2 bytes
// goes out as 34 12.
void Put(std::ofstream& f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One second-order section (RBJ's cookbook), run over `s` in place.
void Biquad(std::vector<double>& s, double frequency, int rate, bool highpass) {
  // The divisor 2 * M_SQRT1_2 sets Q to 0.707, a Butterworth response: flat in the passband and 3
  // dB down at `frequency`.
  const double w = 2 * M_PI * frequency / rate, alpha = std::sin(w) / (2 * M_SQRT1_2), c = std::cos(w);
  const double b1 = highpass ? -(1 + c) : 1 - c, b0 = highpass ? (1 + c) / 2 : (1 - c) / 2, b2 = b0;
  const double a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& x : s) {
    const double y = (b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
    // The older sample must be shifted before the newer one replaces it, and the input saved in x1
    // before the output overwrites it through the reference.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    x = y;
  }
}

double Energy(const std::vector<double>& s) {
  double e = 0;
  for (double x : s) e += x * x;
  return e;
}

}  // namespace

double ToDb(double amplitude) { return amplitude > 0 ? 20 * std::log10(amplitude) : -200; }

bool WriteFloatWav(const std::string& path, const TSound& sound) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t channels = static_cast<uint32_t>(sound.channels.size());
  const uint32_t bytes = static_cast<uint32_t>(sound.Length() * channels * 4);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36.
  Put(f, 36 + bytes, 4);
  f.write("WAVEfmt ", 8);
  Put(f, 16, 4);
  Put(f, 3, 2);  // IEEE float
  Put(f, channels, 2);
  Put(f, static_cast<uint32_t>(sound.rate), 4);
  Put(f, static_cast<uint32_t>(sound.rate) * channels * 4, 4);
  Put(f, channels * 4, 2);
  Put(f, 32, 2);
  f.write("data", 4);
  Put(f, bytes, 4);
  // Samples are interleaved frame by frame. Length() is that of the first channel, so the others
  // must be at least as long.
  for (size_t i = 0; i < sound.Length(); ++i)
    for (const auto& c : sound.channels) f.write(reinterpret_cast<const char*>(&c[i]), 4);
  return static_cast<bool>(f);
}

TSound DecodeSound(const std::string& path) {
  TSound sound;
  DecodeFirstStream(
      path, AVMEDIA_TYPE_AUDIO,
      [&](const AVStream*, const AVCodecContext* codec) {
        sound.rate = codec->sample_rate;
        sound.channels.assign(codec->ch_layout.nb_channels, {});
      },
      [&](const AVFrame* frame) {
        const auto fmt = static_cast<AVSampleFormat>(frame->format);
        const int ch = std::min<int>(frame->ch_layout.nb_channels, static_cast<int>(sound.channels.size()));
        const bool planar = FF.av_sample_fmt_is_planar(fmt);
        for (int c = 0; c < ch; ++c) {
          const uint8_t* plane = frame->extended_data[planar ? c : 0];
          for (int i = 0; i < frame->nb_samples; ++i) {
            // Planar audio has one plane per channel; packed audio shares plane 0, so frame 3 of
            // channel 1 in stereo is at 3 * 2 + 1 = 7.
            const int idx = planar ? i : i * frame->ch_layout.nb_channels + c;
            double v = 0;
            switch (FF.av_get_packed_sample_fmt(fmt)) {
              case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(plane)[idx] / 32768.0; break;
              case AV_SAMPLE_FMT_S32: v = reinterpret_cast<const int32_t*>(plane)[idx] / 2147483648.0; break;
              case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(plane)[idx]; break;
              case AV_SAMPLE_FMT_DBL: v = reinterpret_cast<const double*>(plane)[idx]; break;
              default: break;
            }
            sound.channels[c].push_back(static_cast<float>(v));
          }
        }
        return true;
      });
  return sound;
}

double PeakDb(const std::vector<float>& s) {
  double peak = 0;
  for (float x : s) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  return ToDb(peak);
}

double RmsDb(const std::vector<float>& s) {
  double e = 0;
  for (float x : s) e += static_cast<double>(x) * x;
  // A full-scale sine has a mean square of 0.5, whose root 0.707 gives -3 dB.
  return s.empty() ? -200 : ToDb(std::sqrt(e / static_cast<double>(s.size())));
}

double ToneAmplitude(const std::vector<float>& s, double frequency, int rate) {
  const size_t n = s.size();
  if (n < 2 || rate <= 0) return 0;
  double re = 0, im = 0, weight = 0;
  for (size_t i = 0; i < n; ++i) {
    // The Hann window fades both ends to zero, so a tone that doesn't fit a whole number of cycles
    // leaks little into distant frequencies.
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
    const double phase = 2 * M_PI * frequency * static_cast<double>(i) / rate;
    re += w * s[i] * std::cos(phase);
    im -= w * s[i] * std::sin(phase);
    weight += w;
  }
  // A sine of peak 0.25 correlates to about 0.125 * weight; doubling and dividing by the window's
  // sum restores 0.25.
  return 2 * std::hypot(re, im) / weight;
}

double BandShareDb(const std::vector<float>& s, double low, double high, int rate) {
  std::vector<double> all(s.begin(), s.end()), band = all;
  // Four second-order passes make each slope eighth-order, and their 3 dB losses add up to 12 dB
  // at `low` and `high`.
  for (int i = 0; i < 4; ++i) {
    Biquad(band, low, rate, true);
    Biquad(band, high, rate, false);
  }
  const double total = Energy(all);
  // Energy is already squared, hence 10 rather than 20; the 1e-30 floor keeps the logarithm finite
  // when the band is empty.
  return total > 0 ? 10 * std::log10(std::max(Energy(band), 1e-30) / total) : -200;
}

}  // namespace qarv::testing_support
