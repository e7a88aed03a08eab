#include "cli/messages.h"

#include <unistd.h>

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/log_file.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "encoder/encoder.h"

namespace qarv::cli {

namespace {

bool g_quiet = false;

// Standard error is shared by the progress line (main thread) and library messages (any
// thread): whoever writes first ends a line drawn in place, so the two never run together.
std::mutex g_err_lock;
bool g_line_drawn = false;

void EndDrawnLine() {
  if (g_line_drawn) std::fputc('\n', stderr);
  g_line_drawn = false;
}

}  // namespace

bool ChineseMessages() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value && *value) return std::string(value).rfind("zh", 0) == 0;
  return false;
}

const char* Text(TText id) {
  const bool zh = ChineseMessages();
  switch (id) {
    case TText::Progress: return zh ? "\xe8\xbf\x9b\xe5\xba\xa6:%s%%  FPS:%d/\xe7\xa7\x92" : "progress %s %%  %d fps";  // 进度 秒
    case TText::Converted: return zh ? "\xe5\xb7\xb2\xe8\xbd\xac\xe6\x8d\xa2 %s  FPS:%d/\xe7\xa7\x92" : "converted %s  %d fps";  // 已转换
    case TText::Left: return zh ? "  \xe5\x89\xa9\xe4\xbd\x99 %s" : "  %s left";  // 剩余
    case TText::Writing: return zh ? "\xe6\xad\xa3\xe5\x9c\xa8\xe5\x86\x99\xe5\x85\xa5\xe6\x92\xad\xe6\x94\xbe\xe5\x99\xa8\xe2\x80\xa6"  // 正在写入播放器…
                                   : "writing to the player\xe2\x80\xa6";
  }
  return "";
}

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

std::string DurationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  return h > 0 ? Format("%lld:%02lld:%02lld", h, m, s) : Format("%lld:%02lld", m, s);
}

std::string ProgressText(int64_t current_us, int64_t total_us, int fps, int64_t left) {
  if (total_us <= 0) return Format(Text(TText::Converted), DurationText(current_us / 1000000).c_str(), fps);
  const long long tenths = std::llround(static_cast<double>(current_us) * 1000 / static_cast<double>(total_us));
  std::string text = Format(Text(TText::Progress), Format("%lld.%lld", tenths / 10, std::llabs(tenths % 10)).c_str(), fps);
  if (left >= 0) text += Format(Text(TText::Left), DurationText(left).c_str());
  return text;
}

// The speed is measured from the first report on, not from the start: opening the input and the
// encoders would make the first seconds look slow.
constexpr auto kSettle = std::chrono::seconds(3);

TProgressPrinter::TProgressPrinter() : tty_(::isatty(STDERR_FILENO) == 1) {}

void TProgressPrinter::Show(const TProgressInfo& p) {
  if (g_quiet) return;
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    start_ = now;
    start_us_ = p.CurrentDuration;
  }
  int64_t left = -1;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (now - start_ >= kSettle && p.TotalDuration > 0 && p.CurrentDuration > start_us_) {
    const double speed = static_cast<double>(p.CurrentDuration - start_us_) / elapsed;  // output µs per second
    left = std::llround(static_cast<double>(p.TotalDuration - p.CurrentDuration) / speed);
  }
  const std::string text = ProgressText(p.CurrentDuration, p.TotalDuration, p.FPS, left);
  std::lock_guard lock(g_err_lock);
  if (tty_) {
    // Erasing to the end of the line: a shorter text must not leave the tail of a longer one.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    g_line_drawn = true;
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

void TProgressPrinter::Done() {
  std::lock_guard lock(g_err_lock);
  EndDrawnLine();
  started_ = false;
}

void TProgressPrinter::Writing() {
  Done();
  if (!g_quiet) std::fprintf(stderr, "%s\n", Text(TText::Writing));
}

void ShowLibraryMessages(int verbose) {
  if (verbose <= 0) return;
  const TLogLevel shown = verbose == 1 ? llWarning : verbose == 2 ? llInfo : llDebug;
  TFFLogger* router = DefaultLogger();
  // Set before the libraries load, which applies it to them: lines above it are not even made.
  router->SetLogLevel(shown);
  // The command runs no event loop outside its conversions' waits: lines are printed on the
  // thread that logged them.
  router->SetTriggerEventInMainThread(false);
  router->OnLog = [shown](const void*, uint32_t, TLogLevel level, const std::string& text) {
    // The router lets the engine's verbose lines through at every level but quiet.
    if (level > shown || BlankLogText(text)) return;
    const std::string line = LogLine(level, text);
    std::lock_guard lock(g_err_lock);
    EndDrawnLine();
    std::fprintf(stderr, "%s\n", line.c_str());
  };
}

}  // namespace qarv::cli
