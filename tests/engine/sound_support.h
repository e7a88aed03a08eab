// Shared by the sound tests: writing a WAV file sample by sample, decoding a file's sound into
// floating-point samples per channel (nothing clipped on the way), and measuring them as a meter
// would: peak and RMS level, the level of one tone, the share of a frequency band.
#pragma once

#include <string>
#include <vector>

namespace qarv::testing_support {

struct TSound {
  int rate = 0;
  std::vector<std::vector<float>> channels;
  size_t Length() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Writes `sound` as a 32-bit floating-point WAV file (the channels in WAV's default order).
bool WriteFloatWav(const std::string& path, const TSound& sound);

// The first audio stream of `path`, every sample as a float (1.0 is full scale); empty when there
// is none.
TSound DecodeSound(const std::string& path);

// Levels in dB of full scale (a sine whose peak is full scale has a peak level of 0 and an RMS
// level of -3); -200 for silence.
double PeakDb(const std::vector<float>& s);
double RmsDb(const std::vector<float>& s);
// The peak amplitude of the sine at `frequency` in `s` (a Hann-windowed single-frequency DFT over
// all of it): 0.25 for a sine of peak 0.25, whatever else sounds beside it.
double ToneAmplitude(const std::vector<float>& s, double frequency, int rate);
// The share of the energy of `s` between `low` and `high` Hz, in dB (eighth-order filters on
// either side).
double BandShareDb(const std::vector<float>& s, double low, double high, int rate);

double ToDb(double amplitude);

}  // namespace qarv::testing_support
