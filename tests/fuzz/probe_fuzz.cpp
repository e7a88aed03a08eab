// The probe decoder on arbitrary bytes: everything the video list and the thumbnails ask of a
// file, then the same decoder reused for the next input.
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
  if (decoder.FirstAudioStreamIndex() >= 0) {
    decoder.Seek(0, sfBackward);
    for (int i = 0; i < 4 && decoder.DecodeAudio(); ++i) {
    }
  }
  decoder.CloseFile();
  return 0;
}
