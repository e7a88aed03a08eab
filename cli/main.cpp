// qarv-convert: the player conversion job on the command line.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "avlib/loader.h"
#include "avlib/utils.h"

namespace {

enum ExitCode { kOk = 0, kUsage = 2, kLibraries = 4 };

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: qarv-convert --version\n"
      "  --version    print the program version and the loaded FFmpeg libraries\n",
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

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return PrintVersion();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return kOk;
  }
  PrintUsage(stderr);
  return kUsage;
}
