// The player's job on arbitrary bytes, as the window runs it (the input probed once, then a
// conversion session with every core), kept short by a time limit. A finished conversion must
// read back; any other end but an unplug must leave nothing on the player.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/conversion_session.h"
#include "app/input_probe.h"
#include "decoder/ff_decoder.h"
#include "tests/fuzz/fuzz_input.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

const std::string& PlayerFolder() {
  static const std::string dir = [] {
    const fs::path p = fs::temp_directory_path() / ("qarv-fuzz-convert-" + std::to_string(::getpid()));
    fs::create_directories(p / "Video");
    return p.string() + "/";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LoadLibrariesOnce();
  static TFFDecoder decoder;
  fuzz::TMemoryFile file(data, size);
  TProbeResult probe = ProbeInput(decoder, file.Path());
  if (!probe) return 0;  // the window takes only videos
  TSessionOutcome outcome;
  {
    TConversionSession session(PlayerFolder());
    session.SetTimeLimit(500000);  // half a second of output keeps one run short
    if (!session.Start(*probe.Input)) return 0;
    outcome = session.Wait();
  }
  const bool there = fs::exists(outcome.OutFile);
  if (outcome.End == TSessionEnd::Finished) {
    TFFDecoder check;
    if (!there || !check.LoadFile(outcome.OutFile)) {
      std::fprintf(stderr, "a finished conversion left an output that does not open: %s\n", check.LastErrMsg().c_str());
      std::abort();
    }
  } else if (there) {
    std::fprintf(stderr, "a conversion that did not finish left %s behind\n", outcome.OutFile.c_str());
    std::abort();
  }
  std::error_code ignored;
  fs::remove(outcome.OutFile, ignored);
  return 0;
}
