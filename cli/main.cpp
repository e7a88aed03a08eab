// qarv-convert: the player conversion job on the command line.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "avlib/loader.h"
#include "avlib/utils.h"
#include "decoder/ff_decoder.h"

namespace {

enum ExitCode { kOk = 0, kUsage = 2, kNotMedia = 3, kLibraries = 4, kOutput = 5 };

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: qarv-convert --probe FILE              describe FILE\n"
      "       qarv-convert --thumbnail FILE OUT.bmp  write the list's thumbnail of FILE\n"
      "       qarv-convert --version                 program version and FFmpeg libraries\n",
      out);
}

int PrintVersion() {
  using namespace qarv;
  std::printf("qarv-convert %s\n", QARV_VERSION);
  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath(ApplicationFolder() + "LibAV");
  const TLibraries libs = EncoderLibraries + avDevice;
  if (!loader.Load(libs)) {
    std::fprintf(stderr, "qarv-convert: %s\n", loader.LastErrMsg().c_str());
    return kLibraries;
  }
  for (TLibrary lib : {avUtil, avCodec, avFormat, avDevice, avFilter, swScale, avCore}) {
    unsigned v = loader.LibraryVersion(lib);
    std::string version = Format("%u.%u.%u", AV_VERSION_MAJOR(v), AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
    std::printf("lib%-12s %-10s %s\n", LibraryItem(lib).Name, version.c_str(),
                loader.LoadedFrom(lib).c_str());
  }
  return kOk;
}

// Loads the decoder's libraries; false after printing why.
bool LoadDecoder(qarv::TFFDecoder& decoder) {
  if (decoder.LoadAVLib(qarv::ApplicationFolder() + "LibAV")) return true;
  std::fprintf(stderr, "qarv-convert: %s\n", decoder.LastErrMsg().c_str());
  return false;
}

int Probe(const std::string& file) {
  qarv::TFFDecoder decoder;
  if (!LoadDecoder(decoder)) return kLibraries;
  if (!decoder.LoadFile(file)) {
    std::fprintf(stderr, "qarv-convert: %s\n", decoder.LastErrMsg().c_str());
    return kNotMedia;
  }
  std::string text = decoder.FileInfoText();
  for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.erase(pos, 1);
  std::fputs(text.c_str(), stdout);
  return kOk;
}

// The picture the video list shows for a file: the first key frame from the middle on.
int Thumbnail(const std::string& file, const std::string& out) {
  qarv::TFFDecoder decoder;
  if (!LoadDecoder(decoder)) return kLibraries;
  qarv::TBitmap bitmap;
  if (!decoder.LoadFile(file) || decoder.FirstVideoStreamIndex() < 0 ||
      !decoder.Seek(decoder.FirstVideoStreamInfo().DurationScaled / 2) || !decoder.Decode(-1) ||
      !decoder.CopyToBitmap(bitmap)) {
    std::string why = decoder.LastErrMsg();
    if (decoder.FileHandle() && decoder.FirstVideoStreamIndex() < 0) why = "no picture in " + file;
    std::fprintf(stderr, "qarv-convert: %s\n", why.c_str());
    return kNotMedia;
  }
  std::string error;
  if (!bitmap.SaveToBMP(out, error)) {
    std::fprintf(stderr, "qarv-convert: %s\n", error.c_str());
    return kOutput;
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return PrintVersion();
  if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) return Probe(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--thumbnail") == 0) return Thumbnail(argv[2], argv[3]);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return kOk;
  }
  PrintUsage(stderr);
  return kUsage;
}
