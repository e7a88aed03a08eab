// The probe decoder on arbitrary bytes: everything the video list and the thumbnails ask of a
// file, then the same decoder reused for the next input. Inputs of odd length also go through
// what other callers of the decoder use: stepping between pictures and key frames (seeks back
// and forth), the picture's own rows, subtitle information and audio converted to a set rate and
// channel count. Deciding by the length keeps each input meaning one thing.
#include <cstddef>
#include <cstdint>

#include "decoder/ff_decoder.h"
#include "tests/fuzz/fuzz_input.h"

using namespace qarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LoadLibrariesOnce();
  static TFFDecoder decoder;  // reused: what one file leaves behind must not hurt the next
  fuzz::TMemoryFile file(data, size);
  if (!decoder.LoadFile(file.Path())) return 0;
  (void)decoder.FileInfoText();
  (void)decoder.FileStreamInfo();
  const TVideoStreamInfo video = decoder.FirstVideoStreamInfo();
  (void)decoder.FirstAudioStreamInfo();
  if (decoder.FirstVideoStreamIndex() >= 0) {
    // As the thumbnail does: the middle, else the start.
    if (!decoder.Seek(video.DurationScaled > 0 ? video.DurationScaled / 2 : 0)) decoder.Seek(0);
    for (int i = 0; i < 3 && decoder.Decode(); ++i) {
      for (int bits : {24, 32}) {
        decoder.SetBitmapBitsPixel(bits);
        TBitmap bitmap;
        decoder.CopyToBitmap(bitmap);
      }
    }
  }
  const bool stepping = size % 2 == 1;
  if (stepping) {
    (void)decoder.FirstSubtitleStreamInfo();
    if (decoder.FirstVideoStreamIndex() >= 0) {
      decoder.DecodeNextKeyFrame();
      (void)decoder.GetBitmapPtr();
      decoder.DecodePreviousFrame();
      (void)decoder.Position();
      decoder.DecodePreviousKeyFrame();
      TBitmap bitmap;
      decoder.CopyToBitmap(bitmap, 40, 30);
    }
  }
  if (decoder.FirstAudioStreamIndex() >= 0) {
    decoder.SetDesireAudioChannels(stepping ? 1 : 2);
    decoder.SetDesireAudioSampleRate(stepping ? 11025 : 44100);
    decoder.Seek(0, sfBackward);
    for (int i = 0; i < 4 && decoder.DecodeAudio(); ++i) {
    }
  }
  decoder.CloseFile();
  return 0;
}
