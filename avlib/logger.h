// The log router: every diagnostic line of the FFmpeg libraries, the decoder and the engine.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "avlib/component.h"
#include "avlib/utils.h"

namespace qarv {

enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// FFmpeg's numeric level of a TLogLevel ((ordinal - 1) * 8) and back (clamped).
int LogLevelToAV(TLogLevel level);
TLogLevel AVToLogLevel(int avLevel);

struct TLogInfo {
  const void* Sender = nullptr;
  uint32_t ThreadID = 0;
  TLogLevel LogLevel = llInfo;
  std::string LogMsg;
};

using TLogEvent = std::function<void(const void* Sender, uint32_t AThreadID, TLogLevel ALogLevel,
                                     const std::string& ALogMsg)>;

// The router's handler. Assigned on one thread while other threads deliver lines, so it is
// swapped and read under a lock; a call runs on its own reference to the handler.
class TLogEventSlot {
public:
  TLogEventSlot& operator=(TLogEvent fn);
  explicit operator bool() const;
  void operator()(const void* Sender, uint32_t AThreadID, TLogLevel ALogLevel,
                  const std::string& ALogMsg) const;

private:
  mutable std::mutex lock_;
  std::shared_ptr<const TLogEvent> fn_;
};

struct TRouterLife;

class TFFLogger : public TFFBaseComponent {
public:
  // Becomes the process's router. An auto-created router is replaced (it stays alive, since
  // other threads may still hold it, and is current again once the application's router goes);
  // a second router made by the application is refused with EAssertionFailed.
  TFFLogger();
  // Waits for deliveries in progress on other threads; lines still queued for the main thread
  // are dropped.
  ~TFFLogger() override;

  // Routes the libraries' log output through this unit and applies the level.
  void InstallAVLogCallback();

  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel level);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool value) { FTriggerEventInMainThread = value; }
  bool AutoCreated() const { return FAutoCreated; }

  // A level name ("quiet" ... "debug", any case) or a library level number; EConvertError else.
  void OptLogLevel(const std::string& text);

  void Log(const void* Sender, TLogLevel ALogLevel, const std::string& ALogMsg);
  template <typename A, typename... Rest>
  void Log(const void* Sender, TLogLevel ALogLevel, const char* fmt, A&& a, Rest&&... rest) {
    if (OnLog) Log(Sender, ALogLevel, Format(fmt, std::forward<A>(a), std::forward<Rest>(rest)...));
  }

  // The payload of the last delivery.
  TLogInfo LogInfo() const;

  TLogEventSlot OnLog;

private:
  explicit TFFLogger(bool autoCreated);
  friend TFFLogger* DefaultLogger();
  friend void DeliverLibraryLine(TLogInfo info);
  static void Deliver(std::shared_ptr<TRouterLife> life, TLogInfo info, bool stampSender);
  void ApplyLevel();

  bool FAutoCreated = false;
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<TLogLevel> FLogLevel{llInfo};
  std::shared_ptr<TRouterLife> life_;
  mutable std::mutex info_lock_;
  TLogInfo FLogInfo;
};

// The current router; one is created on first use.
TFFLogger* DefaultLogger();

// "name: reason" for an FFmpeg error code.
std::string ErrorText(const std::string& name, int code);

// The library's log callback (exposed for tests that feed it directly).
void LibraryLogCallback(void* avcl, int level, const char* fmt, va_list vl);

}  // namespace qarv
