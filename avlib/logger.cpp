#include "avlib/logger.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <string.h>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/main_thread.h"

namespace qarv {

namespace {

constexpr size_t kLineBuffer = 2048;

// Process-wide state of the router. Never destroyed: the libraries may still log from other
// threads while the process winds down.
struct TRouterState {
  TFFLogger* current = nullptr;
  TFFLogger* auto_router = nullptr;  // kept once made: other threads may still hold it
  std::atomic<int> av_level{AV_LOG_INFO};
  std::mutex log_lock;  // serialises the library callback
  std::unordered_map<uint32_t, std::string> pending;  // per thread: text not yet ending in '\n'
  std::string previous_line;
  int repeat_count = 0;
};

TRouterState& State() {
  static TRouterState* state = new TRouterState;
  return *state;
}

// Guards `current` and `auto_router`. Recursive because DefaultLogger creates a router while
// holding it, and the constructor locks it again.
std::recursive_mutex& CurrentLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

void Append(char* buf, size_t& len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Append(char* buf, size_t& len, const char* fmt, ...) {
  if (len >= kLineBuffer - 1) return;
  va_list args;
  va_start(args, fmt);
  // vsnprintf returns the length the whole text needs, hence the clamp: with len 2040 and 20
  // characters to add, 7 are stored and len becomes 2047, not 2060.
  int n = std::vsnprintf(buf + len, kLineBuffer - len, fmt, args);
  va_end(args);
  if (n > 0) len = std::min(kLineBuffer - 1, len + static_cast<size_t>(n));
}

const char* ItemName(void* obj) {
  const AVClass* avc = *static_cast<AVClass**>(obj);
  if (!avc || !avc->item_name) return "";
  const char* name = avc->item_name(obj);
  return name ? name : "";
}

}  // namespace

// Ties a delivery to its router: the router is cleared when destruction begins and the
// destructor waits until no other thread is delivering through it.
struct TRouterLife {
  std::mutex lock;
  std::condition_variable idle;
  TFFLogger* router;
  int active = 0;
  explicit TRouterLife(TFFLogger* r) : router(r) {}
};

namespace {

// The lives this thread is delivering through, so that a handler destroying its own router
// does not wait for itself.
thread_local std::vector<const TRouterLife*> tl_delivering;

// Holds a router alive for the duration of one delivery step; empty if it is being destroyed.
class THold {
public:
  explicit THold(const std::shared_ptr<TRouterLife>& life) : life_(life.get()) {
    // Testing the router and counting the hold under one lock leaves no gap: the destructor either
    // finds this hold in `active` or has already cleared the router.
    std::lock_guard lock(life_->lock);
    router_ = life_->router;
    if (!router_) return;
    ++life_->active;
    tl_delivering.push_back(life_);
  }
  ~THold() {
    if (!router_) return;
    tl_delivering.erase(std::find(tl_delivering.begin(), tl_delivering.end(), life_));
    {
      std::lock_guard lock(life_->lock);
      --life_->active;
    }
    life_->idle.notify_all();
  }
  THold(const THold&) = delete;
  THold& operator=(const THold&) = delete;
  TFFLogger* router() const { return router_; }

private:
  // Not an owner: whoever makes the hold must keep its shared_ptr until the hold is gone.
  TRouterLife* life_;
  TFFLogger* router_ = nullptr;
};

}  // namespace

TLogEventSlot& TLogEventSlot::operator=(TLogEvent fn) {
  auto next = fn ? std::make_shared<const TLogEvent>(std::move(fn)) : nullptr;
  std::lock_guard lock(lock_);
  fn_.swap(next);
  return *this;  // the previous handler is released outside the lock, by `next`
}

TLogEventSlot::operator bool() const {
  std::lock_guard lock(lock_);
  return fn_ != nullptr;
}

void TLogEventSlot::operator()(const void* Sender, uint32_t AThreadID, TLogLevel ALogLevel,
                               const std::string& ALogMsg) const {
  // The handler is called with the lock released, so it may assign or test the slot itself; the
  // mutex is not recursive.
  std::shared_ptr<const TLogEvent> fn;
  {
    std::lock_guard lock(lock_);
    fn = fn_;
  }
  if (fn) (*fn)(Sender, AThreadID, ALogLevel, ALogMsg);
}

int LogLevelToAV(TLogLevel level) { return (static_cast<int>(level) - 1) * 8; }

TLogLevel AVToLogLevel(int avLevel) {
  // 32 to 39 give 5 (llInfo) and -8 gives 0 (llQuiet), but -7 to -1 truncate to 0 and give 1
  // (llPanic); 56 gives 8, clamped to llDebug.
  int ordinal = avLevel / 8 + 1;  // C++ division truncates toward zero
  if (ordinal < 0) ordinal = 0;
  if (ordinal > 7) ordinal = 7;
  return static_cast<TLogLevel>(ordinal);
}

TFFLogger::TFFLogger() : TFFLogger(false) {}

TFFLogger::TFFLogger(bool autoCreated)
    : FAutoCreated(autoCreated), life_(std::make_shared<TRouterLife>(this)) {
  FLogLevel = AVToLogLevel(State().av_level.load());
  std::lock_guard lock(CurrentLock());
  TFFLogger* current = State().current;
  // Only an application's router blocks another. An auto-created one is displaced but stays in
  // `auto_router`, where DefaultLogger finds it again.
  if (current && !current->FAutoCreated)
    throw EAssertionFailed("Allow creating only one instance of TFFLogger.");
  State().current = this;
  if (autoCreated) State().auto_router = this;
}

TFFLogger::~TFFLogger() {
  {
    std::lock_guard lock(CurrentLock());
    if (State().current == this) State().current = nullptr;
    if (State().auto_router == this) State().auto_router = nullptr;
  }
  std::unique_lock lock(life_->lock);
  // From here new holds come up empty, including those of library lines that copied `life_` before
  // the router was unregistered above. Only deliveries already counted in `active` are left to
  // wait for.
  life_->router = nullptr;
  const bool main = IsMainThread();
  for (;;) {
    // This thread's own deliveries cannot end before the destructor returns, so they are
    // discounted: a handler deleting its router sees 1 active and 1 mine, and leaves at once.
    auto mine = std::count(tl_delivering.begin(), tl_delivering.end(), life_.get());
    if (life_->active == mine) break;
    if (!main) {
      life_->idle.wait(lock);
      continue;
    }
    // A handler running on a worker may itself be waiting for the main thread.
    life_->idle.wait_for(lock, std::chrono::milliseconds(5));
    // The queued calls lock this same life through THold, so running them with it held would
    // deadlock. They find no router, do nothing, and release the workers waiting on them.
    lock.unlock();
    ProcessPendingMessages();
    lock.lock();
  }
}

TFFLogger* DefaultLogger() {
  std::lock_guard lock(CurrentLock());
  TRouterState& st = State();
  if (st.current) return st.current;
  if (!st.auto_router) return new TFFLogger(true);
  // The application's router may have changed the level while this one was displaced.
  st.auto_router->FLogLevel = AVToLogLevel(st.av_level.load());
  return st.current = st.auto_router;
}

void TFFLogger::InstallAVLogCallback() {
  Assert(FF.av_log_set_callback && FF.av_log_set_level,
         "InstallAVLogCallback: the library's log entry points are not bound");
  // The callback is not tied to this object: once the router is gone, lines go to whichever is
  // current, or are dropped when there is none.
  FF.av_log_set_callback(&LibraryLogCallback);
  ApplyLevel();
}

void TFFLogger::ApplyLevel() {
  // A level set before the libraries are loaded stays in FLogLevel alone; InstallAVLogCallback
  // passes it on later.
  if (!FF.av_log_set_level) return;
  State().av_level = LogLevelToAV(FLogLevel);
  FF.av_log_set_level(State().av_level);
}

void TFFLogger::SetLogLevel(TLogLevel level) {
  if (level == FLogLevel) return;
  FLogLevel = level;
  ApplyLevel();
}

void TFFLogger::OptLogLevel(const std::string& text) {
  static const struct {
    const char* name;
    int level;
  } kNames[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
                {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING},
                {"info", AV_LOG_INFO},       {"verbose", AV_LOG_VERBOSE},
                {"debug", AV_LOG_DEBUG}};
  for (const auto& n : kNames)
    if (strcasecmp(text.c_str(), n.name) == 0) {
      SetLogLevel(AVToLogLevel(n.level));
      return;
    }
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be a number: "32" gives llInfo, while "32x" stops before the end and is
  // refused, as are "+32" and a leading space.
  if (text.empty() || ec != std::errc() || ptr != end)
    throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  SetLogLevel(AVToLogLevel(value));
}

void TFFLogger::Log(const void* Sender, TLogLevel ALogLevel, const std::string& ALogMsg) {
  if (!OnLog) return;
  const TLogLevel threshold = FLogLevel;
  // Verbose messages pass at every threshold but quiet: at llError, llVerbose is delivered
  // although llInfo is not.
  bool passes = ALogLevel <= threshold || (ALogLevel == llVerbose && threshold != llQuiet);
  if (!passes) return;
  Deliver(life_, TLogInfo{Sender, CurrentThreadID(), ALogLevel, ALogMsg}, false);
}

TLogInfo TFFLogger::LogInfo() const {
  std::lock_guard lock(info_lock_);
  return FLogInfo;
}

// Static, because the router may be destroyed at any point up to the hold; only the shared life is
// sure to exist.
void TFFLogger::Deliver(std::shared_ptr<TRouterLife> life, TLogInfo info, bool stampSender) {
  // Each delivery works on its own copy, so concurrent Log calls cannot tear the payload.
  {
    THold hold(life);
    TFFLogger* router = hold.router();
    if (!router || !router->OnLog) return;
    if (stampSender) info.Sender = router;
    {
      std::lock_guard lock(router->info_lock_);
      router->FLogInfo = info;
    }
    if (!router->FTriggerEventInMainThread || IsMainThread()) {
      router->OnLog(info.Sender, info.ThreadID, info.LogLevel, info.LogMsg);
      return;
    }
  }
  // Not held while waiting for the main thread: the main thread may be destroying the router.
  // The call looks the router up again when it runs there.
  CallInMainThread([&life, &info] {
    // The captured references stay valid because CallInMainThread returns only after this has run.
    THold hold(life);
    if (TFFLogger* router = hold.router())
      router->OnLog(info.Sender, info.ThreadID, info.LogLevel, info.LogMsg);
  });
}

void DeliverLibraryLine(TLogInfo info) {
  std::shared_ptr<TRouterLife> life;
  {
    // Only the life is taken under the lock. Delivering with it held could deadlock, as the main
    // thread may need the lock before it can run the handler.
    std::lock_guard lock(CurrentLock());
    if (State().current) life = State().current->life_;
  }
  if (life) TFFLogger::Deliver(life, std::move(info), true);
}

void LibraryLogCallback(void* avcl, int level, const char* fmt, va_list vl) {
  TRouterState& st = State();
  if (level > st.av_level.load()) return;
  const uint32_t tid = CurrentThreadID();
  const TLogLevel log_level = AVToLogLevel(level);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(st.log_lock);
    char buf[kLineBuffer] = {};
    size_t len = 0;
    std::string& pending = st.pending[tid];
    // The prefix belongs at the start of a line, so text continuing this thread's unfinished line
    // gets none.
    if (avcl && pending.empty() && *static_cast<AVClass**>(avcl)) {
      const AVClass* avc = *static_cast<AVClass**>(avcl);
      if (avc->version >= AV_VERSION_INT(50, 15, 3) && avc->parent_log_context_offset) {
        void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(avcl) +
                                                 avc->parent_log_context_offset);
        if (parent && *static_cast<AVClass**>(parent))
          Append(buf, len, "[%s @ %08" PRIXPTR "] ", ItemName(parent),
                 reinterpret_cast<uintptr_t>(parent));
      }
      Append(buf, len, "[%s @ %08" PRIXPTR "]", ItemName(avcl), reinterpret_cast<uintptr_t>(avcl));
    }
    if (len < kLineBuffer - 1) {
      int n = std::vsnprintf(buf + len, kLineBuffer - len, fmt, vl);
      if (n > 0) len = std::min(kLineBuffer - 1, len + static_cast<size_t>(n));
    }
    std::string text(buf, len);

    // Repeats are counted, not delivered, until different text arrives from any thread. "X\n"
    // three times and then "Y\n" gives X, "Last message repeated 2 times", Y; the notice carries
    // the level and thread of Y.
    if (!text.empty() && text.back() == '\n' && text == st.previous_line) {
      ++st.repeat_count;
    } else {
      if (st.repeat_count > 0) {
        lines.push_back(Format("    Last message repeated %d times", st.repeat_count));
        st.repeat_count = 0;
      }
      st.previous_line = text;
      pending += text;
      // One call may complete several lines or none: "a\nb\nc" yields a and b, and c waits for
      // this thread's next call.
      for (size_t pos; (pos = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, pos));
        pending.erase(0, pos + 1);
      }
    }
    // Keeps the map from growing with each thread that ever logged. `pending` refers into the map
    // and is dead after this.
    if (pending.empty()) st.pending.erase(tid);
  }
  // Delivered outside the lock: a main-thread delivery must not stall a main thread that is
  // itself logging. Each thread's lines keep their order.
  for (std::string& line : lines) DeliverLibraryLine(TLogInfo{nullptr, tid, log_level, std::move(line)});
}

std::string ErrorText(const std::string& name, int code) {
  const char* reason = nullptr;
  switch (code) {
    case AVERROR(ENOENT): reason = "No such file or directory"; break;
    case AVERROR(EIO): reason = "I/O error"; break;
    case AVERROR(ENOMEM): reason = "Not enough memory"; break;
    case AVERROR_INVALIDDATA: reason = "Invalid data found when processing input"; break;
    case AVERROR_EOF: reason = "End of file"; break;
    case AVERROR(EDOM): reason = "Number syntax expected in filename"; break;
    case AVERROR(EILSEQ):
    case AVERROR_DEMUXER_NOT_FOUND: reason = "Unknown format"; break;
    case AVERROR_PROTOCOL_NOT_FOUND: reason = "Unsupported network protocol"; break;
    case AVERROR_PATCHWELCOME: reason = "Not yet implemented in FFmpeg"; break;
  }
  if (reason) return name + ": " + reason;
  // The system's own error numbers have words of their own (in English, whatever the locale).
  if (code < 0 && code > -4096)
    if (const char* words = strerrordesc_np(-code)) return name + ": " + words;
  return name + ": " + Format("Error number %d occurred", code);
}

}  // namespace qarv
