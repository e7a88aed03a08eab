// Shared set-up of the engine tests: loaded libraries, a private folder, a log recorder and small
// clips made for the cases the standard fixtures do not cover.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "avlib/logger.h"
#include "engine/ffmpeg.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

namespace qarv::testing_support {

class EngineTest : public ::testing::Test {
protected:
  using TOptions = std::vector<std::pair<std::string, std::string>>;

  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A new engine with the capacity the encoder component uses.
  static std::unique_ptr<TCustomFFmpeg> NewEngine() { return std::make_unique<TCustomFFmpeg>(20); }
  // A small clip in the private folder (video 64x48 mpeg4 unless the spec says otherwise).
  std::string MakeClip(const std::string& name, fixtures::TClipSpec spec) const;
  // Copies `src` into a Matroska file whose video stream declares sample aspect ratio `sar`.
  std::string RemuxWithAspect(const std::string& src, const std::string& name, AVRational sar) const;
  // A file that the raw MPEG-4 video reader ("m4v") opens as one stream of unknown size and
  // pixel format.
  std::string MakeSizelessVideo(const std::string& name) const;
  std::vector<std::string> FilesInDir() const;
  std::string Out(const std::string& name) const { return (dir_ / name).string(); }
  // An engine converting `inputs` into `output` with the options given before the output.
  static std::unique_ptr<TCustomFFmpeg> Engine(const std::vector<std::string>& inputs, const std::string& output,
                                               const TOptions& options, bool join = false);
  static std::unique_ptr<TCustomFFmpeg> Engine(const std::string& input, const std::string& output,
                                               const TOptions& options) {
    return Engine(std::vector<std::string>{input}, output, options);
  }

  std::unique_ptr<fixtures::TTempFolder> temp_;
  std::filesystem::path dir_;
};

// Copies the streams and packets of `src` into `dst` in container `format` (empty: from the name).
// `prepare` may add to or change the output before its header is written; `edit` may change a
// packet (time stamps in its stream's time base) or return false to leave it out.
bool Remux(const std::string& src, const std::string& dst, const std::string& format,
           const std::function<bool(AVPacket* pkt, const AVStream* st)>& edit = nullptr,
           const std::function<bool(AVFormatContext* ic, AVFormatContext* oc)>& prepare = nullptr);

// Records the router's lines (delivered on the logging thread) while it lives.
class TLogCapture {
public:
  TLogCapture();
  int Count(const std::string& text) const;
  bool Has(const std::string& text) const { return Count(text) > 0; }
  std::vector<std::string> lines;
  std::vector<TLogLevel> levels;

private:
  TFFLogger logger_;
};

// The message of the FFmpegException `f` raises, or "(no exception)".
std::string Raised(const std::function<void()>& f);
// An integer setting of a library object (template or context) by option name.
int64_t OptInt(void* obj, const char* name);
std::string OptText(void* obj, const char* name);
std::string DictValue(AVDictionary* d, const char* key);

}  // namespace qarv::testing_support
