// qarv-convert: the player conversion job on the command line.
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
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
#include "cli/json_output.h"
#include "cli/messages.h"
#include "decoder/ff_decoder.h"
#include "encoder/encoder.h"

namespace qarv::cli {

// The returned root ends with a slash in both branches, and List relies on that when it appends
// "Video/". On failure the reason has already been printed, so callers just return a status.
std::optional<std::string> FindPlayer(const std::optional<std::string>& device) {
  if (device) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder is accepted.
    if (::stat(device->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "qarv-convert: %s is not a folder\n", device->c_str());
      return std::nullopt;
    }
    // back() needs a string that is not empty; ParseOptions sees to that by refusing an empty
    // --device value.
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

// The text is kept by hand: a new option needs its line here as well as its entry in kLongOptions
// and its case in ParseOptions, and a changed exit status or player label must be changed here
// too.
void PrintUsage(FILE* out) {
  std::fputs(
      "usage: qarv-convert [-d DIR] [-f] [-q|-v] [--eject] [--audio LANG|N] [--subtitles LANG|N|none] [--] FILE...\n"
      "                                                 convert each FILE onto the player; prints each output path\n"
      "       qarv-convert [-d DIR] --eject             unmount the player and power it off, as a file manager does\n"
      "       qarv-convert [-d DIR] -l [--json]         the player's videos: name, a tab, details\n"
      "       qarv-convert --estimate [--json] FILE     the predicted size of FILE's conversion, in bytes\n"
      "       qarv-convert [--audio LANG|N] [--subtitles LANG|N|none] --probe [--json] FILE\n"
      "                                                 describe FILE, its tracks, and what the player gets of it\n"
      "       qarv-convert --thumbnail FILE OUT.bmp     write the list's thumbnail of FILE at its decoded size\n"
      "       qarv-convert --version                    program version and FFmpeg libraries\n"
      "       qarv-convert -h                           this text\n"
      "Options, in any order; \"--\" ends them (a file after it may begin with \"-\"):\n"
      "  -d, --device DIR   take DIR as the player's root; without it the player is found among the\n"
      "                     mounted drives by its label \"Orvan Q3\"\n"
      "  -f, --force        convert a file even when its predicted size exceeds the player's free space\n"
      "  -q, --quiet        print nothing but the results and the errors (no progress)\n"
      "  -v, --verbose      also the media libraries' warnings and errors; -vv adds their information,\n"
      "                     -vvv their debugging lines (each with its level and component)\n"
      "  -l, --list         list the player's videos\n"
      "      --eject        eject the player; with files, once all of them finished (not after a failure)\n"
      "      --audio LANG|N the track of an ISO 639 language code (en, eng, zh, chi) or the track numbered N\n"
      "                     as --probe lists them; a file without it is a usage error\n"
      "      --subtitles LANG|N|none\n"
      "                     burn in the subtitles of a language code or the track numbered N, or none\n"
      "      --json         --list, --probe and --estimate print one JSON document instead (the\n"
      "                     fields are listed in the manual page)\n"
      "  -h, --help         this text\n"
      "The sound is otherwise the track in the language of the locale (LC_ALL, LC_MESSAGES, LANG), else\n"
      "the one the file flags default, else the first, and never a commentary where its language has\n"
      "another. More than two channels become stereo. Subtitles are burned in when a track is flagged\n"
      "forced, or when the sound is not in the locale's language and subtitles in it exist.\n"
      "On a terminal the progress is one line redrawn in place, with the time left once it can be told;\n"
      "otherwise one line per report. Its texts are Chinese in a zh locale, English otherwise.\n"
      "Each file gets one line: its output path on standard output, or why it failed on standard error;\n"
      "an unplugged player stops the files after it. The first failure's status is the exit status.\n"
      "Exit status: 0 done, 1 conversion failed, 2 usage, 3 not readable as media or no video in it,\n"
      "4 FFmpeg libraries not loadable, 5 player folder missing, read-only or full (or the file would\n"
      "not fit, or the player did not take it whole), 6 no player found, 7 player unplugged\n"
      "during the conversion (what was written stays), 8 the player could not be ejected (in use, not\n"
      "allowed, no udisks2) or is not a drive of its own, 130 interrupted (the partial file is removed).\n",
      out);
}

// The program's own version is printed before the libraries are loaded, so it appears even when
// loading fails and the status is kLibraries. The device library is requested besides the
// encoder's set because the table below lists it.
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
    // The version is one packed number, with the major part above bit 16 and eight bits each for
    // minor and micro: 3940198 is 60.31.102.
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

// --probe --json: the same as one document, printed only once it is whole (a usage error
// prints none).
int ProbeJson(TFFDecoder& decoder, const std::string& file, const std::string& audio, const std::string& subtitles) {
  TJsonWriter w;
  w.Object();
  WriteFileMembers(w, decoder);
  TProbeResult probe = ProbeInput(decoder, file);
  // The requests are applied to the input before WritePlanMembers plans from it. The first one
  // that fails ends the call, and the text gathered in `w` is dropped unprinted.
  if (probe && (!TakeAudioRequest(*probe.Input, audio) || !TakeSubtitleRequest(*probe.Input, subtitles))) return kUsage;
  // A refused file is still a valid answer: without a track request the document carries the
  // refusal and the status is kOk. With a request there is no input to look for the track in, so
  // the call fails instead.
  if (!probe && (!audio.empty() || !subtitles.empty())) {
    std::fprintf(stderr, "qarv-convert: %s\n", probe.Message.c_str());
    return kNotMedia;
  }
  WritePlanMembers(w, probe);
  w.End();
  std::fputs(w.Text().c_str(), stdout);
  return kOk;
}

// Loads the libraries, then the file, and describes it as text or hands the open decoder to
// ProbeJson. The text is printed as it is made, so a track request that fails leaves the file's
// description and the picture line already on standard output.
int Probe(const std::string& file, const std::string& audio, const std::string& subtitles, bool json) {
  TFFDecoder decoder;
  if (!LoadDecoder(decoder)) return kLibraries;
  if (!decoder.LoadFile(file)) {
    std::fprintf(stderr, "qarv-convert: %s\n", decoder.LastErrMsg().c_str());
    return kNotMedia;
  }
  if (json) return ProbeJson(decoder, file, audio, subtitles);
  std::string text = decoder.FileInfoText();
  // Removes just the carriage return and searches again from the start, until no pair is left; a
  // single "\r" elsewhere in the text stays.
  for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;) text.erase(pos, 1);
  std::fputs(text.c_str(), stdout);
  // What the conversion would make of the pictures and the sound.
  if (TProbeResult probe = ProbeInput(decoder, file)) {
    const TPicturePlan plan = PlanPicture(*probe.Input);
    std::printf("Player picture: %s\n", plan.Summary().c_str());
    // The error lists the tracks.
    if (!TakeAudioRequest(*probe.Input, audio) || !TakeSubtitleRequest(*probe.Input, subtitles)) return kUsage;
    const TAudioPlan sound = PlanAudio(*probe.Input);
    // Planned after the sound, whose plan it takes, and after both requests have been applied to
    // the input.
    const TSubtitlePlan subs = PlanSubtitles(*probe.Input, sound);
    // The subtitle filter is handed to the picture's plan, which returns one chain with both; the
    // line is left out when that chain is empty.
    if (const std::string filters = plan.Filters(subs.Filter(file, plan)); !filters.empty())
      std::printf("Filters: %s\n", filters.c_str());
    for (const TAudioTrack& t : probe.Input->AudioTracks) std::printf("Audio track %s\n", t.Description().c_str());
    for (const TSubtitleTrack& t : probe.Input->SubtitleTracks) std::printf("Subtitle track %s\n", t.Description().c_str());
    std::printf("Player sound: %s%s\n", sound.Summary().c_str(),
                sound.Why.empty() ? "" : (" (" + sound.Why + ")").c_str());
    std::printf("Player subtitles: %s%s\n", subs.Summary().c_str(), subs.Why.empty() ? "" : (" (" + subs.Why + ")").c_str());
    // The options exist as text for the library, so they are split and joined again as
    // "name=value" with spaces between. Without options there is no line.
    if (const std::string mix = sound.Options(); !mix.empty()) {
      std::string line;
      for (const TOptionLine& o : ParseExtOptions(mix)) line += (line.empty() ? "" : " ") + o.Name + "=" + o.Value;
      std::printf("Downmix: %s\n", line.c_str());
    }
  } else if (!audio.empty() || !subtitles.empty()) {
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
  // The picture is sought only after the file has opened; a failure of either step leaves its
  // reason in the decoder's last message.
  if (!decoder.LoadFile(file) || !MakeThumbnail(decoder, kFullSizeThumbnail, bitmap)) {
    std::string why = decoder.LastErrMsg();
    // A file that opened but has no video stream gets a clearer reason than the decoder's message.
    // The handle is tested first, so the stream is asked for only when a file is open.
    if (decoder.FileHandle() && decoder.FirstVideoStreamIndex() < 0) why = "no picture in " + file;
    std::fprintf(stderr, "qarv-convert: %s\n", why.c_str());
    return kNotMedia;
  }
  std::string error;
  // A picture that cannot be written is a fault of the output and not of the media, hence another
  // status than above.
  if (!bitmap.SaveToBMP(out, error)) {
    std::fprintf(stderr, "qarv-convert: %s\n", error.c_str());
    return kOutput;
  }
  return kOk;
}

// The window's rows without their pictures, which a text line does not show: the same lister,
// asked for no thumbnails. Each line (each row of the JSON document) is printed as its row
// arrives, in folder order.
int List(const std::optional<std::string>& device, bool json) {
  // The player is looked for before the libraries are loaded, so a missing player is reported
  // without waiting for them.
  std::optional<std::string> root = FindPlayer(device);
  if (!root) return kNoPlayer;
  TFFDecoder decoder;  // loads the libraries for the lister's own decoders
  if (!LoadDecoder(decoder)) return kLibraries;
  TJsonWriter w;
  // Leaves the object and its "videos" array open; the rows are added by the callback and both
  // containers are ended after the leftovers are known.
  if (json) w.Object().Key("player").String(*root).Key("videos").Array();
  // The callback uses `w` and `root` scope by reference, and the array is closed right after the
  // listing, so every row must have arrived by the time ListVideoFolder returns. Each row is owned
  // by the callback and freed when it ends.
  ListVideoFolder(*root, TListOptions{}, [&](std::unique_ptr<TQarvVEVideoInfoRec> row) {
    if (!json) {
      std::printf("%s\t%s\n", row->VideoName.c_str(), row->VideoOther.c_str());
      return;
    }
    WriteListRow(w, *row);
    // Take empties the text but not the writer's nesting, so the next row still starts with its
    // comma. The flush hands each row on at once even when standard output is a pipe, which is
    // otherwise buffered in blocks.
    std::fputs(w.Take().c_str(), stdout);
    std::fflush(stdout);
  });
  // Listing changes nothing on the player; what a killed conversion left is said, not hidden.
  const std::vector<TLeftover> leftovers = FindLeftovers(*root + "Video/");
  // This goes to standard error in both forms, so the rows or the JSON document on standard output
  // stay free of it.
  for (const TLeftover& l : leftovers)
    std::fprintf(stderr, "qarv-convert: %s (%s) is the unfinished file of an interrupted conversion; the next "
                 "conversion removes it\n", l.Path.c_str(), SizeText(l.Bytes).c_str());
  if (json) {
    // The first End closes "videos". The two below close "leftovers" and the document, and the
    // last of them adds the final line break.
    w.End().Key("leftovers").Array();
    for (const TLeftover& l : leftovers) WriteLeftover(w, l);
    w.End().End();
    std::fputs(w.Take().c_str(), stdout);
  }
  return kOk;
}

}  // namespace

namespace {

// What the command line asks for: the options, in any order, and the operands.
enum class TMode { Convert, List, Estimate, Probe, Thumbnail, Version, Help };

// The values are optional so that an option not given differs from one given. An empty ModeName
// means that no command was chosen and the mode is still the default, a conversion.
struct TOptions {
  TMode Mode = TMode::Convert;
  std::string ModeName;  // the option that chose the mode, as the messages name it
  std::optional<std::string> Device, Audio, Subtitles;
  bool Force = false, Eject = false, Quiet = false, Json = false;
  int Verbose = 0;
  std::vector<std::string> Files;
};

// A usage error names what is wrong in one line; the usage itself is a --help away.
int UsageError(const std::string& what) {
  // Returns the status, so that a caller can report and leave in one statement.
  std::fprintf(stderr, "qarv-convert: %s\nTry 'qarv-convert --help'.\n", what.c_str());
  return kUsage;
}

// Options without a letter get values from 256 up, beyond every character code, so they cannot
// clash with a short option. ParseOptions relies on that limit when it tells unknown letters from
// long options.
enum TLongOnly {
  kEstimateOption = 256,
  kProbeOption,
  kThumbnailOption,
  kVersionOption,
  kEjectOption,
  kAudioOption,
  kSubtitlesOption,
  kJsonOption
};

// With no flag pointer getopt_long returns the last field, so a long option and its letter reach
// the same case. The row of nulls ends the table for getopt_long and for the loops that walk it.
const option kLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},     {"force", no_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},            {"verbose", no_argument, nullptr, 'v'},
    {"list", no_argument, nullptr, 'l'},             {"help", no_argument, nullptr, 'h'},
    {"estimate", no_argument, nullptr, kEstimateOption}, {"probe", no_argument, nullptr, kProbeOption},
    {"thumbnail", no_argument, nullptr, kThumbnailOption}, {"version", no_argument, nullptr, kVersionOption},
    {"eject", no_argument, nullptr, kEjectOption},   {"audio", required_argument, nullptr, kAudioOption},
    {"subtitles", required_argument, nullptr, kSubtitlesOption}, {"json", no_argument, nullptr, kJsonOption},
    {nullptr, 0, nullptr, 0}};

// "--device" for the option whose value is `val`.
std::string OptionName(int val) {
  // Messages use the long name even when the letter was typed: 'd' gives "--device". A value that
  // is not in the table is shown as a letter.
  for (const option* o = kLongOptions; o->name; ++o)
    if (o->val == val) return std::string("--") + o->name;
  return std::string("-") + static_cast<char>(val);
}

// What an option's value is, for the line that says it is missing.
const char* ValueOf(int val) {
  // Serves the three options that take a value; the last text is the one for --audio.
  return val == 'd'                ? "a folder"
         : val == kSubtitlesOption ? "a language code, a track number or none"
                                   : "a language code or a track number";
}

// The option as the user typed it, without a value given with "=".
std::string AsTyped(const char* arg) {
  // "--list=x" gives "--list". Without "=" find returns npos and substr keeps the whole text.
  std::string text = arg ? arg : "";
  return text.substr(0, text.find('='));
}

// Reads the command line into `opts`; a usage error's status after saying it, else -1.
int ParseOptions(int argc, char** argv, TOptions& opts) {
  opterr = 0;  // its messages are ours, each naming the option
  // The leading colon makes getopt_long return ':' for a missing value, apart from the '?' of an
  // unknown option, so the two get different messages. The colon after "d" says that it takes a
  // value.
  const char* const kShort = ":d:fqvlh";
  for (int c; (c = getopt_long(argc, argv, kShort, kLongOptions, nullptr)) != -1;) {
    // Takes the first command and refuses a second, even the same one again. Like `value` below it
    // returns -1 to go on, or the status of the error it has printed.
    auto mode = [&](TMode m) {
      if (!opts.ModeName.empty())
        return OptionName(c) == opts.ModeName ? UsageError(opts.ModeName + " given twice")
                                              : UsageError(opts.ModeName + " and " + OptionName(c) + " cannot be combined");
      opts.Mode = m;
      opts.ModeName = OptionName(c);
      return -1;
    };
    auto value = [&](std::optional<std::string>& into) {
      if (into) return UsageError(OptionName(c) + " given twice");
      // Refuses an empty value such as "--audio=". Later code depends on it: an empty text stands
      // for no request there, and FindPlayer reads the folder's last character.
      if (!*optarg) return UsageError(OptionName(c) + " needs " + ValueOf(c));
      into = optarg;
      return -1;
    };
    int status = -1;
    switch (c) {
      case 'd': status = value(opts.Device); break;
      case kAudioOption: status = value(opts.Audio); break;
      case kSubtitlesOption: status = value(opts.Subtitles); break;
      case 'f': opts.Force = true; break;
      // Ejecting is a flag and not a mode, because it can also follow a conversion.
      case kEjectOption: opts.Eject = true; break;
      case kJsonOption: opts.Json = true; break;
      case 'q': opts.Quiet = true; break;
      case 'v': ++opts.Verbose; break;
      case 'l': status = mode(TMode::List); break;
      case kEstimateOption: status = mode(TMode::Estimate); break;
      case kProbeOption: status = mode(TMode::Probe); break;
      case kThumbnailOption: status = mode(TMode::Thumbnail); break;
      case kVersionOption: status = mode(TMode::Version); break;
      case 'h':
        // Asking for help is never wrong, whatever else the line holds.
        opts.Mode = TMode::Help;
        // Leaves without reading the rest of the line, so the checks below do not run and Files
        // stays empty; main needs neither to print the help.
        return -1;
      // For a missing value optopt holds the option's `val`, a letter or a number from TLongOnly,
      // and OptionName handles both.
      case ':': return UsageError(OptionName(optopt) + " needs " + ValueOf(optopt));
      default:
        // An unknown short option has optopt set to its letter; a known long one given a value
        // has optopt set to its own; an unknown or ambiguous long one has none.
        if (optopt && !std::strchr(kShort, optopt) && optopt < 256)
          return UsageError(std::string("unknown option -") + static_cast<char>(optopt));
        // What is left with optopt set is a known long option. For "--json=x" it is 263, which the
        // limit of 256 above keeps from being taken for an unknown letter.
        if (optopt) return UsageError(OptionName(optopt) + " takes no value");
        {
          // optind already points past the argument that failed, so the one before it is what the
          // user typed.
          const std::string typed = AsTyped(argv[optind - 1]);
          std::string matches;
          for (const option* o = kLongOptions; o->name; ++o)
            if (typed.size() > 2 && std::string("--") .append(o->name).rfind(typed, 0) == 0)
              matches += (matches.empty() ? "--" : ", --") + std::string(o->name);
          // Long names may be shortened as long as one option fits. "--e" fits two, so the message
          // lists "--estimate, --eject"; a text that begins no name in the table is unknown.
          if (!matches.empty()) return UsageError("ambiguous option " + typed + " (" + matches + ")");
          return UsageError("unknown option " + typed);
        }
    }
    // The usage status is not negative, so -1 can mean that the option was taken and the loop goes
    // on.
    if (status >= 0) return status;
  }
  // getopt_long moves the operands behind the options, so from optind on there are just files,
  // also when options were typed between them.
  opts.Files.assign(argv + optind, argv + argc);
  if (opts.Quiet && opts.Verbose) return UsageError("--quiet and --verbose cannot be combined");
  // Each option that is not a command goes with the commands it means something to.
  const struct {
    // A row applies when its option was given and the chosen mode is not in its list. --quiet and
    // --verbose have no row and go with every command. A new option that suits only some commands
    // needs a row here, or it would be accepted and ignored by the others.
    bool given;
    const char* name;
    std::vector<TMode> modes;
  } belongs[] = {{opts.Device.has_value(), "--device", {TMode::Convert, TMode::List}},
                 {opts.Audio.has_value(), "--audio", {TMode::Convert, TMode::Probe}},
                 {opts.Subtitles.has_value(), "--subtitles", {TMode::Convert, TMode::Probe}},
                 {opts.Force, "--force", {TMode::Convert}},
                 {opts.Eject, "--eject", {TMode::Convert}},
                 {opts.Json, "--json", {TMode::List, TMode::Probe, TMode::Estimate}}};
  // The first row that does not fit ends the check, so one mistake is named at a time: "--list
  // --force" says that --force does not go with --list. Without a command the message speaks of a
  // conversion.
  for (const auto& b : belongs)
    if (b.given && std::find(b.modes.begin(), b.modes.end(), opts.Mode) == b.modes.end())
      return UsageError(std::string(b.name) + " does not go with " +
                        (opts.ModeName.empty() ? std::string("a conversion") : opts.ModeName));
  const size_t files = opts.Files.size();
  switch (opts.Mode) {
    case TMode::Convert:
      // No files is right only with --eject, which then stands alone. main relies on this: when it
      // finds no files in Convert mode, it ejects without testing the flag again.
      if (files == 0 && !opts.Eject) return UsageError("no file to convert");
      // Ejecting alone has no sound or subtitles to choose, so a track request without files is an
      // error and is not silently dropped.
      if (files == 0 && opts.Audio) return UsageError("--audio needs a file to convert");
      if (files == 0 && opts.Subtitles) return UsageError("--subtitles needs a file to convert");
      break;
    case TMode::Estimate:
    case TMode::Probe:
      // ModeName holds the long name, so the message fits whichever command led here.
      if (files != 1) return UsageError(opts.ModeName + " takes one file");
      break;
    case TMode::Thumbnail:
      if (files != 2) return UsageError("--thumbnail takes a file and the picture to write (FILE OUT.bmp)");
      break;
    case TMode::List:
    case TMode::Version:
      if (files != 0) return UsageError(opts.ModeName + " takes no file");
      break;
    case TMode::Help:
      break;
  }
  return -1;
}

}  // namespace

// Sets the locale, reads the options and runs one command, whose status becomes the exit status.
// Quiet and verbose are set before the command starts, so they hold from its first message.
int main(int argc, char** argv) {
  // This sets every category from the environment, so the numeric one has to be put back after it,
  // not before.
  std::setlocale(LC_ALL, "");
  // Numbers in option texts are read by the C library's strtod: a decimal comma must not change them.
  std::setlocale(LC_NUMERIC, "C");
  TOptions opts;
  // Zero or more is a final status, already explained to the user; -1 means that the options are
  // complete and agree with each other.
  if (const int status = ParseOptions(argc, argv, opts); status >= 0) return status;
  SetQuiet(opts.Quiet);
  ShowLibraryMessages(opts.Verbose);
  switch (opts.Mode) {
    case TMode::Help:
      PrintUsage(stdout);
      return kOk;
    case TMode::Version: return PrintVersion();
    case TMode::Estimate: return Estimate(opts.Files[0], opts.Json);
    case TMode::Probe:
      // An empty text means no request. It cannot be confused with a given value, because
      // ParseOptions refuses empty ones.
      return Probe(opts.Files[0], opts.Audio.value_or(""), opts.Subtitles.value_or(""), opts.Json);
    case TMode::Thumbnail: return Thumbnail(opts.Files[0], opts.Files[1]);
    case TMode::List: return List(opts.Device, opts.Json);
    case TMode::Convert: break;
  }
  // Only Convert gets here, as the other modes return inside the switch. Without files the command
  // line was --eject alone; with files the flag is handed to Convert, which ejects as part of its
  // own run.
  if (opts.Files.empty()) return Eject(opts.Device);
  return Convert(opts.Device, opts.Files, opts.Force, opts.Eject, opts.Audio.value_or(""), opts.Subtitles.value_or(""));
}
