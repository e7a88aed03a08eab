// What qarv-convert says on standard error besides its errors: the progress, in the locale's
// language, and the media libraries' messages when asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qarv {
struct TProgressInfo;
}

namespace qarv::cli {

// The program's few texts. The window's catalogue is Qt's, which the command does not link: these
// are its Chinese source texts for a zh locale, their English translations otherwise.
enum class TText { Progress, Converted, Left, Writing };
const char* Text(TText id);

// Whether the locale's messages are Chinese: the first of LC_ALL, LC_MESSAGES, LANG that is set.
bool ChineseMessages();

// --quiet: nothing but results and errors.
void SetQuiet(bool quiet);
bool Quiet();

// "1:23", or "1:02:03" from an hour on.
std::string DurationText(int64_t seconds);

// One progress report's text; `left` is the time still to go in seconds, negative while unknown.
std::string ProgressText(int64_t current_us, int64_t total_us, int fps, int64_t left);

// Progress on standard error: on a terminal one line redrawn in place, otherwise one line per
// report. The time left is told once the measured speed has settled.
class TProgressPrinter {
public:
  TProgressPrinter();
  void Show(const TProgressInfo& p);
  // The file's conversion is over: the line drawn in place is ended.
  void Done();
  // The conversion is over; its file is being written out and read back.
  void Writing();

private:
  bool tty_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  int64_t start_us_ = 0;
};

// Prints the libraries' (and the engine's) messages up to `verbose` (1 warnings and errors,
// 2 information, 3 debugging) with their level and component; 0 leaves them unsaid.
void ShowLibraryMessages(int verbose);

}  // namespace qarv::cli
