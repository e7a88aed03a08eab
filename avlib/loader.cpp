#include "avlib/loader.h"

#include <dlfcn.h>
#include <fenv.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <vector>

#include "avlib/elf_needed.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

const TLibraryItem kLibraryTable[kLibraryCount] = {
    {avCodec, "avcodec", LIBAVCODEC_VERSION_MAJOR, &FF.avcodec_version},
    {avCore, "swresample", LIBSWRESAMPLE_VERSION_MAJOR, &FF.swresample_version},
    {avDevice, "avdevice", LIBAVDEVICE_VERSION_MAJOR, &FF.avdevice_version},
    {avFilter, "avfilter", LIBAVFILTER_VERSION_MAJOR, &FF.avfilter_version},
    {avFormat, "avformat", LIBAVFORMAT_VERSION_MAJOR, &FF.avformat_version},
    {avUtil, "avutil", LIBAVUTIL_VERSION_MAJOR, &FF.avutil_version},
    {swScale, "swscale", LIBSWSCALE_VERSION_MAJOR, &FF.swscale_version},
    // The C run-time needs no binding: the standard library serves the engine's file and string
    // work. It counts as loaded.
    {myUtil, "c", 6, nullptr},
    // Kept for completeness of the set; nothing loads it.
    {lbSDL, "SDL", -1, nullptr},
};

// Unloading releases our handle and clears the bindings, but the code stays mapped: several of
// FFmpeg's dependencies keep process-wide state from their initialisers that would be left
// dangling (or leaked) by unmapping them, and a thread still returning from library code would
// crash. A later load finds the same module again.
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DlError() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

// Loads the libraries that `file` needs and that `folder` holds, deepest first, so that the
// dynamic loader finds them already loaded (by soname) instead of taking the system's copies.
// The handles are returned for the caller to release once the library itself holds them.
void PreloadFolderDependencies(const std::string& folder, const std::string& file,
                               std::set<std::string>& visited, std::vector<void*>& handles) {
  std::vector<std::string> needed;
  std::string error;
  if (!ReadElfNeeded(file, needed, error)) return;
  for (const std::string& dep : needed) {
    std::string path = folder + "/" + dep;
    if (!visited.insert(dep).second || !FileExists(path)) continue;
    PreloadFolderDependencies(folder, path, visited, handles);
    if (void* h = ::dlopen(path.c_str(), kOpenFlags)) handles.push_back(h);
  }
}

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Floating-point exceptions stay masked in the whole process while the media layer is in use.
struct TProcessFloatingPoint {
  TProcessFloatingPoint() { ::fedisableexcept(FE_ALL_EXCEPT); }
} g_process_floating_point;

}  // namespace

const TLibraryItem& LibraryItem(TLibrary lib) { return kLibraryTable[lib]; }

std::string LibraryFileName(TLibrary lib) {
  const TLibraryItem& item = kLibraryTable[lib];
  std::string name = "lib" + std::string(item.Name) + ".so";
  if (item.Version >= 0) name += "." + std::to_string(item.Version);
  return name;
}

void* LoadLibraryFrom(const std::string& folder, const std::string& name, std::string& error) {
  ::dlerror();
  std::string dir = WithoutTrailingSlash(folder);
  if (!dir.empty() && FileExists(dir + "/" + name)) {
    std::string path = dir + "/" + name;
    std::set<std::string> visited{name};
    std::vector<void*> deps;
    PreloadFolderDependencies(dir, path, visited, deps);
    void* handle = ::dlopen(path.c_str(), kOpenFlags);
    if (!handle) error = DlError();
    for (void* h : deps) ::dlclose(h);  // the library holds its own references now
    return handle;
  }
  void* handle = ::dlopen(name.c_str(), kOpenFlags);
  if (!handle) error = DlError();
  return handle;
}

TFFLoader::TFFLoader() {
  for (int i = 0; i < kLibraryCount; ++i) status_[i].Lib = static_cast<TLibrary>(i);
}

bool TFFLoader::Load(TLibrary lib) {
  TLibraryStatus& st = status_[lib];
  if (lib == lbSDL) {
    last_err_msg_ = Format("Load library %s error: %s", LibraryFileName(lib).c_str(),
                           "this library is never loaded");
    return false;
  }
  std::string file = LibraryFileName(lib);
  if (!st.Handle) {
    std::string path = ExtractFilePath(file);
    std::string name = ExtractFileName(file);
    if (path.empty() && !library_path_.empty()) {
      path = library_path_;
      if (path.back() != '/') path += '/';
    }
    std::string error;
    void* handle = lib == myUtil ? ::dlopen(nullptr, RTLD_NOW) : LoadLibraryFrom(path, name, error);
    if (!handle) {
      last_err_msg_ = Format("Load library %s error: %s", (path + name).c_str(), error.c_str());
      return false;
    }
    st.Handle = handle;
  }
  if (!st.Fixuped) {
    try {
      Bind(lib, LoadedFrom(lib).empty() ? file : LoadedFrom(lib));
      st.Fixuped = true;
    } catch (const Exception& e) {
      last_err_msg_ = e.what();
    }
  }
  if (!st.Fixuped) Unload(lib);
  if (!st.Fixuped) return false;
  if (lib == avUtil && install_logger_) DefaultLogger()->InstallAVLogCallback();
  // avformat needs no protocol registration: names of the "unicode:utf8:" form are opened
  // through our own I/O context (see unicode_io.h).
  return true;
}

void TFFLoader::Bind(TLibrary lib, const std::string& file) {
  void* handle = status_[lib].Handle;
  for (int i = 0; i < kEntryPointCount; ++i) {
    const TEntryPointItem& e = kEntryPoints[i];
    if (e.Lib != lib) continue;
    ::dlerror();
    void* sym = ::dlsym(handle, e.Name);
    if (!sym) {
      std::string msg = DlError();
      Unbind(lib);
      throw Exception(Format("Load function %s@%s error: %s", e.Name, file.c_str(), msg.c_str()));
    }
    *e.Slot = sym;
  }
  const TLibraryItem& item = kLibraryTable[lib];
  if (item.VersionFunc) {
    int major = static_cast<int>(AV_VERSION_MAJOR((*item.VersionFunc)()));
    if (major != item.Version) {
      Unbind(lib);
      throw Exception(Format("Load library %s error: major version %d found, %d required",
                             file.c_str(), major, item.Version));
    }
  }
  if (lib == avDevice) FF.avdevice_register_all();
}

bool IsReleasingEntry(const char* name) {
  for (const char* word : {"free", "close", "unref", "uninit"})
    if (std::strstr(name, word)) return true;
  return false;
}

void TFFLoader::Unbind(TLibrary lib, bool keep_release) {
  if (lib == avUtil && FF.av_log_set_callback && FF.av_log_default_callback)
    FF.av_log_set_callback(FF.av_log_default_callback);  // our callback must not outlive the binding
  for (int i = 0; i < kEntryPointCount; ++i)
    if (kEntryPoints[i].Lib == lib && !(keep_release && IsReleasingEntry(kEntryPoints[i].Name))) *kEntryPoints[i].Slot = nullptr;
}

bool TFFLoader::Load(TLibraries libs) {
  Assert(!libs.Empty(), "TFFLoader::Load: empty library set");
  for (int i = 0; i < kLibraryCount; ++i) {
    TLibrary lib = static_cast<TLibrary>(i);
    if (libs.Contains(lib) && !Load(lib)) {
      Unload(libs);
      return false;
    }
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary lib) const {
  return status_[lib].Handle != nullptr && status_[lib].Fixuped;
}

bool TFFLoader::Loaded(TLibraries libs) const {
  Assert(!libs.Empty(), "TFFLoader::Loaded: empty library set");
  for (int i = 0; i < kLibraryCount; ++i)
    if (libs.Contains(static_cast<TLibrary>(i)) && !Loaded(static_cast<TLibrary>(i))) return false;
  return true;
}

void TFFLoader::Unload(TLibrary lib) {
  TLibraryStatus& st = status_[lib];
  if (st.Fixuped) {
    // Opened with RTLD_NODELETE: the code stays mapped after dlclose, so releasing calls stay valid.
    Unbind(lib, true);
    st.Fixuped = false;
  }
  if (st.Handle) {
    ::dlclose(st.Handle);
    st.Handle = nullptr;
  }
}

void TFFLoader::Unload(TLibraries libs) {
  Assert(!libs.Empty(), "TFFLoader::Unload: empty library set");
  for (int i = 0; i < kLibraryCount; ++i)
    if (libs.Contains(static_cast<TLibrary>(i))) Unload(static_cast<TLibrary>(i));
}

std::string TFFLoader::LoadedFrom(TLibrary lib) const {
  const TLibraryStatus& st = status_[lib];
  if (!st.Handle || lib == myUtil) return std::string();
  struct link_map* map = nullptr;
  if (::dlinfo(st.Handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return std::string();
  return map->l_name;
}

unsigned TFFLoader::LibraryVersion(TLibrary lib) const {
  const TLibraryItem& item = kLibraryTable[lib];
  if (!Loaded(lib) || !item.VersionFunc || !*item.VersionFunc) return 0;
  return (*item.VersionFunc)();
}

TFFLoader& FFLoader() {
  static TFFLoader loader;
  return loader;
}

std::recursive_mutex& CodecLock() {
  static std::recursive_mutex lock;
  return lock;
}

int LockedCodecOpen(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
  if (ctx && ctx->max_pixels > kMaxPicturePixels && (!codec || FF.av_codec_is_decoder(codec)))
    ctx->max_pixels = kMaxPicturePixels;
  std::lock_guard lock(CodecLock());
  return FF.avcodec_open2(ctx, codec, options);
}

int FindStreamInfo(AVFormatContext* ic) {
  // The decoders it opens to look at the first packets get the same picture cap.
  std::vector<AVDictionary*> options(ic->nb_streams, nullptr);
  for (AVDictionary*& d : options) FF.av_dict_set_int(&d, "max_pixels", kMaxPicturePixels, 0);
  const int ret = FF.avformat_find_stream_info(ic, options.empty() ? nullptr : options.data());
  for (AVDictionary*& d : options) FF.av_dict_free(&d);
  return ret;
}

std::string ImpossibleStreamParameter(const AVFormatContext* ic) {
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVStream* st = ic->streams[i];
    const AVCodecParameters* par = st->codecpar;
    auto refuse = [i](const char* what, long long value) {
      return Format("stream %u has an impossible %s (%lld): the file is damaged", i, what, value);
    };
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
      return Format("stream %u has an impossible time base (%d/%d): the file is damaged", i, st->time_base.num,
                    st->time_base.den);
    // Zero is "not known yet" for a stream nothing can decode; one that is decoded needs the value.
    const int least = FF.avcodec_find_decoder(par->codec_id) ? 1 : 0;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (par->sample_rate < least) return refuse("sample rate", par->sample_rate);
      if (par->ch_layout.nb_channels < least) return refuse("channel count", par->ch_layout.nb_channels);
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      // A zero size is one the container does not state: the decoder's first picture has it.
      if (par->width < 0) return refuse("picture width", par->width);
      if (par->height < 0) return refuse("picture height", par->height);
    }
  }
  return {};
}

void LockedCodecFree(AVCodecContext** ctx) {
  if (!*ctx) return;
  std::lock_guard lock(CodecLock());
  FF.avcodec_free_context(ctx);
}

TFloatingPointGuard::TFloatingPointGuard() : saved_(::fedisableexcept(FE_ALL_EXCEPT)) {}

TFloatingPointGuard::~TFloatingPointGuard() {
  if (saved_ > 0) ::feenableexcept(saved_);
}

}  // namespace qarv
