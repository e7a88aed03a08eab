// The option surface on arbitrary text. Either one option (a name from the table, picked by the
// first byte, or the text itself, and a value) through ParseOption on a fresh engine, which must
// then still convert a real clip; or an extra-options text given to the encoder component's
// output of a real clip, which then runs. A refused value is a message (a qarv exception or a
// false return), never a crash, and the engine or encoder goes on working.
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "avlib/exceptions.h"
#include "encoder/encoder.h"
#include "encoder/option_records.h"
#include "engine/ffmpeg.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fuzz/fuzz_input.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

const fs::path& Folder() {
  static const fs::path dir = [] {
    const fs::path p = fs::temp_directory_path() / ("qarv-fuzz-options-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

// A short real clip with sound, made once.
const std::string& Clip() {
  static const std::string path = [] {
    fixtures::TClipSpec spec;
    spec.path = (Folder() / "clip.mkv").string();
    spec.video_codec = "mpeg4";
    spec.audio_codec = "aac";
    spec.width = 64;
    spec.height = 48;
    spec.duration = 0.3;
    std::string error;
    if (!fixtures::MakeClip(spec, error)) {
      std::fprintf(stderr, "cannot make the clip: %s\n", error.c_str());
      std::abort();
    }
    return spec.path;
  }();
  return path;
}

// Options whose whole job reaches outside the conversion: files read or written under names from
// the value. They do what they say; a fuzzer must not run them. (`fpre` reads a file the target
// writes itself, below.)
const std::set<std::string> kLeftOut = {"vstats", "vstats_file", "pass", "passlogfile", "i"};

void OneOption(const std::string& text) {
  static const std::vector<std::string> names = TCustomFFmpeg::OptionNames();
  std::string name, value;
  const size_t cut = text.find('\n');
  if (cut == std::string::npos) return;
  name = text.substr(0, cut);
  value = text.substr(cut + 1);
  // A one-byte name picks an entry of the table, so that every option is reached quickly.
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x80)
    name = names[static_cast<unsigned char>(name[0]) % names.size()];
  if (kLeftOut.count(LowerAscii(name))) return;
  // A preset file's value is a file name: the text becomes the file, so that the preset reader
  // (its line forms, old x264 settings, codec lines) sees arbitrary contents.
  const fs::path preset = Folder() / "fuzz.ffpreset";
  if (LowerAscii(name) == "fpre") {
    std::ofstream(preset, std::ios::binary | std::ios::trunc) << value;
    value = preset.string();
  }
  const std::string out = (Folder() / "one.mp4").string();
  TCustomFFmpeg e(20);
  e.SetVerbose(-1);
  try {
    e.ParseOption(name, value);
  } catch (const Exception&) {
    // refused with a message: the engine must still be usable
  }
  try {
    // The same engine then converts a few pictures of a real clip (the option may well make
    // that fail, but cleanly).
    if (e.OpenInputFile(Clip())) {
      e.ParseOption("vframes", "3");
      e.ParseOption("t", "0.2");
      if (e.OpenOutputFile(out, false) > 0) e.StartConvert(false);
    }
  } catch (const Exception&) {
  }
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(preset, ignored);
}

void ExtraOptions(const std::string& text) {
  static TFFEncoder encoder;
  static std::mutex m;
  static std::condition_variable cv;
  static bool done = false;
  static const bool wired = [] {
    encoder.SetVerbose(-1);
    encoder.OnTerminate = [](TCustomEncoder*, const TTerminateInfo& info) {
      if (info.TaskIndex >= 0) return;
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    };
    return true;
  }();
  (void)wired;
  for (const TOptionLine& line : ParseExtOptions(text))  // a text naming one of them is not run
    if (kLeftOut.count(LowerAscii(line.Name))) return;
  const std::string out = (Folder() / "extra.mp4").string();
  const int task = encoder.AddTask(Clip());
  if (task < 0) return;
  // The limits last, so that the text cannot lift them.
  encoder.SetOutputFile(task, out, text + "\r\nvframes=3\r\nt=0.2");
  {
    std::lock_guard lock(m);
    done = false;
  }
  encoder.Start(1);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [] { return done; });
  }
  encoder.ClearTasks();
  std::error_code ignored;
  fs::remove(out, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LoadLibrariesOnce();
  if (size < 1 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    ExtraOptions(text);
  else
    OneOption(text);
  return 0;
}
