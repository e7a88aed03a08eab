// qarv-convert: the player conversion job on the command line.
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_plan.h"
#include "app/device_detection.h"
#include "app/input_probe.h"
#include "app/output_file.h"
#include "app/picture_plan.h"
#include "app/size_estimate.h"
#include "app/video_library.h"
#include "avlib/loader.h"
#include "avlib/utils.h"
#include "cli/commands.h"
#include "decoder/ff_decoder.h"
#include "encoder/encoder.h"

namespace qarv::cli {

std::optional<std::string> FindPlayer(const std::optional<std::string>& device) {
  if (device) {
    struct stat st;
    if (::stat(device->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "qarv-convert: %s is not a folder\n", device->c_str());
      return std::nullopt;
    }
    return device->back() == '/' ? *device : *device + "/";
  }
  if (std::optional<std::string> root = TDeviceScanner().ScanForDevice()) return *root + "/";
  std::fprintf(stderr, "qarv-convert: no player found (a removable drive labelled \"%s\")\n", kDeviceLabel);
  return std::nullopt;
}

}  // namespace qarv::cli

namespace {

using namespace qarv;
using namespace qarv::cli;

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: qarv-convert [--device DIR] [--force] [--eject] [--audio LANG|N] FILE...\n"
      "                                                 convert each FILE onto the player; prints each output path\n"
      "       qarv-convert [--device DIR] --eject       unmount the player and power it off, as a file manager does\n"
      "       qarv-convert [--device DIR] --list        the player's videos: name, a tab, details\n"
      "       qarv-convert --estimate FILE              the predicted size of FILE's conversion, in bytes\n"
      "       qarv-convert [--audio LANG|N] --probe FILE\n"
      "                                                 describe FILE, its tracks, and what the player gets of it\n"
      "       qarv-convert --thumbnail FILE OUT.bmp     write the list's thumbnail of FILE at its decoded size\n"
      "       qarv-convert --version                    program version and FFmpeg libraries\n"
      "       qarv-convert --help                       this text\n"
      "Without --device the player is found among the mounted drives by its label \"Orvan Q3\".\n"
      "A file whose predicted size exceeds the player's free space is refused unless --force is given.\n"
      "The sound is the track in the language of the locale (LC_ALL, LC_MESSAGES, LANG), else the one\n"
      "the file flags default, else the first, and never a commentary where its language has another;\n"
      "--audio takes the track of an ISO 639 language code (en, eng, zh, chi) or the track numbered N\n"
      "as --probe lists them; a file without it is a usage error. More than two channels become stereo.\n"
      "Each file gets one line: its output path on standard output, or why it failed on standard error;\n"
      "an unplugged player stops the files after it. The first failure's status is the exit status.\n"
      "With --eject and files, the player is ejected once all of them finished (not after a failure).\n"
      "Exit status: 0 done, 1 conversion failed, 2 usage, 3 not readable as media or no video in it,\n"
      "4 FFmpeg libraries not loadable, 5 player folder missing, read-only or full (or the file would\n"
      "not fit, or the player did not take it whole), 6 no player found, 7 player unplugged\n"
      "during the conversion (what was written stays), 8 the player could not be ejected (in use, not\n"
      "allowed, no udisks2) or is not a drive of its own, 130 interrupted (the partial file is removed).\n",
      out);
}

int PrintVersion() {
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
    std::printf("lib%-12s %-10s %s\n", LibraryItem(lib).Name, version.c_str(), loader.LoadedFrom(lib).c_str());
  }
  return kOk;
}

// Loads the decoder's libraries; false after printing why.
bool LoadDecoder(TFFDecoder& decoder) {
  if (decoder.LoadAVLib(ApplicationFolder() + "LibAV")) return true;
  std::fprintf(stderr, "qarv-convert: %s\n", decoder.LastErrMsg().c_str());
  return false;
}

int Probe(const std::string& file, const std::string& audio) {
  TFFDecoder decoder;
  if (!LoadDecoder(decoder)) return kLibraries;
  if (!decoder.LoadFile(file)) {
    std::fprintf(stderr, "qarv-convert: %s\n", decoder.LastErrMsg().c_str());
    return kNotMedia;
  }
  std::string text = decoder.FileInfoText();
  for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.erase(pos, 1);
  std::fputs(text.c_str(), stdout);
  // What the conversion would make of the pictures and the sound.
  if (TProbeResult probe = ProbeInput(decoder, file)) {
    const TPicturePlan plan = PlanPicture(*probe.Input);
    std::printf("Player picture: %s\n", plan.Summary().c_str());
    if (const std::string filters = plan.Filters(); !filters.empty()) std::printf("Filters: %s\n", filters.c_str());
    for (const TAudioTrack& t : probe.Input->AudioTracks) std::printf("Audio track %s\n", t.Description().c_str());
    if (!TakeAudioRequest(*probe.Input, audio)) return kUsage;
    const TAudioPlan sound = PlanAudio(*probe.Input);
    std::printf("Player sound: %s%s\n", sound.Summary().c_str(),
                sound.Why.empty() ? "" : (" (" + sound.Why + ")").c_str());
    if (const std::string mix = sound.Options(); !mix.empty()) {
      std::string line;
      for (const TOptionLine& o : ParseExtOptions(mix)) line += (line.empty() ? "" : " ") + o.Name + "=" + o.Value;
      std::printf("Downmix: %s\n", line.c_str());
    }
  } else if (!audio.empty()) {
    std::fprintf(stderr, "qarv-convert: %s\n", probe.Message.c_str());
    return kNotMedia;
  }
  return kOk;
}

// The list's thumbnail of a file at its decoded size: the first key frame from the middle on.
int Thumbnail(const std::string& file, const std::string& out) {
  TFFDecoder decoder;
  if (!LoadDecoder(decoder)) return kLibraries;
  TBitmap bitmap;
  if (!decoder.LoadFile(file) || !MakeThumbnail(decoder, kFullSizeThumbnail, bitmap)) {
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

// The window's rows without their pictures, which a text line does not show: the same lister,
// asked for no thumbnails. Each line is printed as its row arrives, in folder order.
int List(const std::optional<std::string>& device) {
  std::optional<std::string> root = FindPlayer(device);
  if (!root) return kNoPlayer;
  TFFDecoder decoder;  // loads the libraries for the lister's own decoders
  if (!LoadDecoder(decoder)) return kLibraries;
  ListVideoFolder(*root, TListOptions{}, [](std::unique_ptr<TQarvVEVideoInfoRec> row) {
    std::printf("%s\t%s\n", row->VideoName.c_str(), row->VideoOther.c_str());
  });
  // Listing changes nothing on the player; what a killed conversion left is said, not hidden.
  for (const TLeftover& l : FindLeftovers(*root + "Video/"))
    std::fprintf(stderr, "qarv-convert: %s (%s) is the unfinished file of an interrupted conversion; the next "
                 "conversion removes it\n", l.Path.c_str(), SizeText(l.Bytes).c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Numbers in option texts are read by the C library's strtod: a decimal comma must not change them.
  std::setlocale(LC_NUMERIC, "C");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> device;
  if (args.size() >= 2 && args[0] == "--device") {
    device = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // The track to hear: before the command or among the conversion's options.
  std::optional<std::string> audio;
  auto take_audio = [&]() {
    if (args.empty() || args[0] != "--audio") return true;
    if (args.size() < 2 || audio || args[1].empty()) return false;
    audio = args[1];
    args.erase(args.begin(), args.begin() + 2);
    return true;
  };
  auto is = [&](const char* name, size_t count) { return args.size() == count && args[0] == name; };
  if (!take_audio()) {
    PrintUsage(stderr);
    return kUsage;
  }
  if (!device && is("--probe", 2)) return Probe(args[1], audio.value_or(""));
  if (!device && !audio && is("--version", 1)) return PrintVersion();
  if (!device && !audio && is("--thumbnail", 3)) return Thumbnail(args[1], args[2]);
  if (!device && !audio && is("--estimate", 2)) return Estimate(args[1]);
  if (!audio && is("--list", 1)) return List(device);
  if (!device && !audio && (is("--help", 1) || is("-h", 1))) {
    PrintUsage(stdout);
    return kOk;
  }
  bool force = false, eject = false;
  while (!args.empty() && (args[0] == "--force" || args[0] == "--eject" || args[0] == "--audio")) {
    if (args[0] == "--audio") {
      if (!take_audio()) break;
      continue;
    }
    (args[0] == "--force" ? force : eject) = true;
    args.erase(args.begin());
  }
  // Everything after "--" is a file, also a name that begins with "--".
  std::vector<std::string> files;
  bool known = true, after_dashes = false;
  for (const std::string& a : args) {
    if (!after_dashes && a == "--") {
      after_dashes = true;
    } else if (!after_dashes && a.rfind("--", 0) == 0) {
      known = false;  // an option this command does not take
      break;
    } else {
      files.push_back(a);
    }
  }
  if (known && !files.empty()) return Convert(device, files, force, eject, audio.value_or(""));
  if (known && eject && !audio) return Eject(device);
  PrintUsage(stderr);
  return kUsage;
}
