// Makes the fuzz targets' starting inputs in a folder given on the command line: small clips of
// every kind the test generator makes (and damaged copies) for the media targets, typical option
// lines, and a machine with the player plugged in for the device readers. Nothing is kept in the
// repository.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fixtures/media_fixtures.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  for (const char* sub : {"media", "options", "device"}) fs::create_directories(dir / sub);

  // Media: the standard set, small and short, so that each run of a target stays quick.
  int made = 0;
  for (const fixtures::TFixture& f : fixtures::StandardFixtures()) {
    if (f.damaged) continue;
    fixtures::TClipSpec spec = f.spec;
    spec.path = (dir / "media" / (f.name + fs::path(f.spec.path).extension().string())).string();
    spec.duration = 0.4;
    if (spec.video_codec == "h263") {
      spec.width = 128;  // one of the sizes the codec has
      spec.height = 96;
    } else {
      spec.width = 64;
      spec.height = 48;
    }
    std::string error;
    if (!fixtures::MakeClip(spec, error)) {
      std::fprintf(stderr, "%s: %s\n", f.name.c_str(), error.c_str());
      return 1;
    }
    made += 1;
    if (made % 3 == 0) {  // some damaged copies too
      const std::string damaged = spec.path + ".damaged";
      fs::copy_file(spec.path, damaged, fs::copy_options::overwrite_existing);
      if (!fixtures::DamageFile(damaged, error)) {
        std::fprintf(stderr, "%s: %s\n", f.name.c_str(), error.c_str());
        return 1;
      }
    }
  }
  // A phone video: turned by its display matrix.
  fixtures::TClipSpec phone;
  phone.path = (dir / "media" / "phone.mp4").string();
  phone.video_codec = "libx264";
  phone.audio_codec = "aac";
  phone.width = 64;
  phone.height = 48;
  phone.duration = 0.4;
  phone.display_rotation = -90;
  std::string error;
  if (!fixtures::MakeClip(phone, error)) {
    std::fprintf(stderr, "phone: %s\n", error.c_str());
    return 1;
  }

  // Options: the first byte chooses one option (even) or an extra-options text (odd).
  const char* const one[] = {"qscale\n4", "s\n720x480", "r\n30000/1001", "aspect\n1.5", "ab\n64000",
                             "vcodec\nmpeg4", "acodec\naac", "target\nntsc-dvd", "vf\nscale=32:24",
                             "ss\n0.1", "threads\nauto", "vpre\nhq", "force_key_frames\n0,0.1"};
  int n = 0;
  for (const char* text : one) Write(dir / "options" / ("one" + std::to_string(n++)), std::string(1, '\0') + text);
  const char* const extra[] = {"qscale=4\r\n", "s=32x24\r\nr=10<CRLF>aspect=4:3", "newaudio\r\nab=32000",
                               "target=pal-vcd", "vcodec=mpeg4\r\nvtag=xvid\r\nb=200k"};
  for (const char* text : extra) Write(dir / "options" / ("extra" + std::to_string(n++)), std::string(1, '\1') + text);

  // Device: mount table, udev entry and the removable flag, separated by NUL bytes.
  const std::string table =
      "21 1 0:20 / /proc rw - proc proc rw\n"
      "36 25 8:17 / @ROOT@/media/Orvan\\040Q3 rw,nosuid - vfat @ROOT@/dev/sdb1 rw,uid=1000\n";
  const std::string udev = "S:disk/by-label/Orvan\\x20Q3\nE:ID_FS_LABEL=Orvan_Q3\nE:ID_FS_LABEL_ENC=Orvan\\x20Q3\n";
  Write(dir / "device" / "player", table + '\0' + udev + '\0' + "1\n");
  Write(dir / "device" / "fixed", table + '\0' + "E:ID_FS_LABEL=DATA\n" + '\0' + "0\n");
  return 0;
}
