// Run-time loading of the FFmpeg libraries and binding of their entry points.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "avlib/entry_points.h"

namespace qarv {

enum TLibrary : int { avCodec, avCore, avDevice, avFilter, avFormat, avUtil, swScale, myUtil, lbSDL };
constexpr int kLibraryCount = 9;

// A set of libraries, one bit each (bit number = enumeration order).
class TLibraries {
public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> libs) {
    for (TLibrary l : libs) bits_ |= Bit(l);
  }
  constexpr bool Contains(TLibrary l) const { return (bits_ & Bit(l)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TLibraries operator+(TLibraries o) const { return FromBits(bits_ | o.bits_); }
  constexpr TLibraries operator+(TLibrary l) const { return FromBits(bits_ | Bit(l)); }
  constexpr bool operator==(const TLibraries&) const = default;

private:
  static constexpr uint16_t Bit(TLibrary l) { return static_cast<uint16_t>(1u << l); }
  static constexpr TLibraries FromBits(uint16_t b) {
    TLibraries r;
    r.bits_ = b;
    return r;
  }
  uint16_t bits_ = 0;
};

constexpr TLibraries DecoderLibraries{avCodec, avCore, avFormat, avUtil, swScale, myUtil};
constexpr TLibraries EncoderLibraries = DecoderLibraries + avFilter;
constexpr TLibraries AllLibraries{avCodec, avCore, avDevice, avFilter, avFormat,
                                  avUtil,  swScale, myUtil, lbSDL};

// Static description of one library.
struct TLibraryItem {
  TLibrary Lib;
  const char* Name;     // "avcodec", "swresample", ...
  int Version;          // major version the headers were made for; -1 when not versioned
  unsigned (**VersionFunc)(void);  // slot of its version function in FF, or null
};

const TLibraryItem& LibraryItem(TLibrary lib);

// File name of a library as the dynamic loader knows it: "libavcodec.so.59".
std::string LibraryFileName(TLibrary lib);

// Run-time status of one library: loaded when Handle is set and its entry points are bound.
struct TLibraryStatus {
  TLibrary Lib;
  std::string Name;
  void* Handle = nullptr;
  bool Fixuped = false;
};

// Loads `name` from `folder` when the folder holds it, loading the dependencies it finds in the
// same folder first so that they are not taken from the system; otherwise through the standard
// search. Returns the module handle, or null with the system's message in `error`.
void* LoadLibraryFrom(const std::string& folder, const std::string& name, std::string& error);

// Whether an entry point releases what an object holds (frees, closes, unreferences): those stay
// bound across an unload, so that objects made before it can still be destroyed.
bool IsReleasingEntry(const char* name);

class TFFLoader {
public:
  TFFLoader();
  TFFLoader(const TFFLoader&) = delete;
  TFFLoader& operator=(const TFFLoader&) = delete;

  bool Load(TLibrary lib);
  // Loads the members in enumeration order; at the first failure the whole set is unloaded.
  bool Load(TLibraries libs);
  bool Loaded(TLibrary lib) const;
  bool Loaded(TLibraries libs) const;
  void Unload(TLibrary lib);
  void Unload(TLibraries libs);

  const TLibraryStatus& Status(TLibrary lib) const { return status_[lib]; }
  // The file a loaded library actually came from (empty when not loaded).
  std::string LoadedFrom(TLibrary lib) const;
  // The library's own version number (AV_VERSION_INT form), 0 when not loaded or not versioned.
  unsigned LibraryVersion(TLibrary lib) const;

  const std::string& LastErrMsg() const { return last_err_msg_; }
  const std::string& LibraryPath() const { return library_path_; }
  void SetLibraryPath(const std::string& path) { library_path_ = path; }
  bool InstallLogger() const { return install_logger_; }
  void SetInstallLogger(bool value) { install_logger_ = value; }

private:
  void Bind(TLibrary lib, const std::string& file);
  // Clears the library's bindings; with `keep_release`, those that free, close or unreference
  // stay (the library stays mapped), so that objects made before an unload can still be destroyed.
  void Unbind(TLibrary lib, bool keep_release = false);

  TLibraryStatus status_[kLibraryCount];
  bool install_logger_ = true;
  std::string last_err_msg_;
  std::string library_path_;
};

// The process-wide loader.
TFFLoader& FFLoader();

// Serialises every codec open and close of the process; held only across that one call.
std::recursive_mutex& CodecLock();
// avcodec_open2 and avcodec_free_context under the codec lock. A decoder makes no picture larger
// than kMaxPicturePixels.
int LockedCodecOpen(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options);
void LockedCodecFree(AVCodecContext** ctx);
// avformat_find_stream_info with the decoders it opens capped as above.
int FindStreamInfo(AVFormatContext* ic);
// Why the input's streams cannot be true, or "" when they can: a time base that is not positive;
// a negative sample rate, channel count or picture size; and, for audio the libraries can decode,
// a zero rate or channel count (decoding and resampling need them). Such values would otherwise
// reach rate, size and timestamp arithmetic that assumes positive numbers.
std::string ImpossibleStreamParameter(const AVFormatContext* ic);

// Keeps floating-point exceptions masked for a scope (media code must never trap), restoring the
// previous environment afterwards. The process starts with them masked as well.
class TFloatingPointGuard {
public:
  TFloatingPointGuard();
  ~TFloatingPointGuard();
  TFloatingPointGuard(const TFloatingPointGuard&) = delete;
  TFloatingPointGuard& operator=(const TFloatingPointGuard&) = delete;

private:
  int saved_;
};

}  // namespace qarv
