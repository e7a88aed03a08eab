#include "avlib/unicode_io.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "avlib/entry_points.h"
#include "avlib/media_stream.h"

namespace qarv {

const char* const kUnicodeURLPrefix = "unicode:utf8:";
const char* const kKnownURLPrefixes = ":unicode:stream:gopher:http:pipe:rtp:tcp:udp:";

namespace {

constexpr size_t kPrefixLength = 13;
constexpr int kIOBufferSize = 64 * 1024;

// Converts between charsets with iconv; false when the text cannot be represented.
bool Convert(const std::string& text, const char* to, const char* from, std::string& out) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* dst = out.data();
  size_t out_left = out.size();
  size_t r = ::iconv(cd, &in, &in_left, &dst, &out_left);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1) || in_left != 0) return false;
  out.resize(out.size() - out_left);
  return true;
}

// Everything after the second ':' (the "unicode:utf8:" head).
std::string StripUnicodeHead(const std::string& url) {
  size_t first = url.find(':');
  size_t second = first == std::string::npos ? std::string::npos : url.find(':', first + 1);
  return second == std::string::npos ? std::string() : url.substr(second + 1);
}

// What one of our I/O contexts reads and writes: a file we opened, or a caller's stream.
struct TUnicodeFile {
  int fd = -1;
  TMediaStream* stream = nullptr;
};

std::mutex& OwnedLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_set<AVIOContext*>& Owned() {
  static std::unordered_set<AVIOContext*> owned;
  return owned;
}

bool IsOwned(AVIOContext* ctx) {
  std::lock_guard lock(OwnedLock());
  return Owned().count(ctx) > 0;
}

int FileRead(void* opaque, uint8_t* buf, int size) {
  if (TMediaStream* s = static_cast<TUnicodeFile*>(opaque)->stream) {
    int n = s->Read(buf, size);
    return n < 0 ? AVERROR(EIO) : n == 0 ? AVERROR_EOF : n;
  }
  int fd = static_cast<TUnicodeFile*>(opaque)->fd;
  ssize_t n;
  do n = ::read(fd, buf, static_cast<size_t>(size));
  while (n < 0 && errno == EINTR);
  if (n < 0) return AVERROR(errno);
  if (n == 0) return AVERROR_EOF;
  return static_cast<int>(n);
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int FileWrite(void* opaque, const uint8_t* buf, int size) {
#else
int FileWrite(void* opaque, uint8_t* buf, int size) {
#endif
  if (TMediaStream* s = static_cast<TUnicodeFile*>(opaque)->stream) {
    int n = s->Write(buf, size);
    return n < 0 ? AVERROR(EIO) : n;
  }
  int fd = static_cast<TUnicodeFile*>(opaque)->fd;
  int done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, buf + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  return done;
}

int64_t FileSeek(void* opaque, int64_t pos, int whence) {
  if (TMediaStream* s = static_cast<TUnicodeFile*>(opaque)->stream) {
    int64_t r = (whence & AVSEEK_SIZE) ? s->Size() : s->Seek(pos, whence & ~AVSEEK_FORCE);
    return r < 0 ? -1 : r;
  }
  int fd = static_cast<TUnicodeFile*>(opaque)->fd;
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  off_t r = ::lseek(fd, static_cast<off_t>(pos), whence & ~AVSEEK_FORCE);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

}  // namespace

bool IsUnicodeURL(const std::string& url) {
  return url.size() > kPrefixLength && url.compare(0, kPrefixLength, kUnicodeURLPrefix) == 0;
}

bool NeedsCustomIO(const std::string& url) { return IsUnicodeURL(url) || FindMediaStream(url) != nullptr; }

bool NeedsUnicode(const std::string& name) {
  size_t colon = name.find(':');
  if (colon != std::string::npos &&
      std::string(kKnownURLPrefixes).find(":" + name.substr(0, colon) + ":") != std::string::npos)
    return false;
  const char* codeset = ::nl_langinfo(CODESET);
  std::string local, back;
  if (!Convert(name, codeset, "UTF-8", local) || !Convert(local, "UTF-8", codeset, back)) return true;
  return back != name;
}

namespace {

// Whether the libraries would read `name` as "protocol:rest" with a protocol they do not have.
// They take the text before the first ':' as a protocol whenever it is made of URL scheme
// characters only (an empty one included), and know no file without a protocol of that name;
// ':' is an ordinary character of Linux file names, so "clip:1.mp4" would be lost.
bool LooksLikeUnknownProtocol(const std::string& name) {
  static const char kSchemeChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  const size_t length = std::strspn(name.c_str(), kSchemeChars);
  if (length >= name.size() || name[length] != ':') return false;
  const std::string scheme = name.substr(0, length);
  if (!scheme.empty() && std::string(kKnownURLPrefixes).find(":" + scheme + ":") != std::string::npos)
    return false;  // ours, or a protocol always taken as one
  if (!FF.avio_enum_protocols) return false;  // libraries not loaded: nothing to compare with
  // A nested scheme ("crypto+file") is known when its outer protocol is.
  const std::string outer = scheme.substr(0, scheme.find('+'));
  for (int output = 0; output <= 1; ++output) {
    void* opaque = nullptr;
    while (const char* p = FF.avio_enum_protocols(&opaque, output))
      if (scheme == p || outer == p) return false;
  }
  return true;
}

constexpr char kFilePrefix[] = "file:";
constexpr size_t kFilePrefixLength = sizeof kFilePrefix - 1;

}  // namespace

// A name that needs no wrapping is passed as its own bytes: file names on Linux are byte
// strings, and ours are those bytes, so re-encoding them would name another file. One that
// the libraries would mistake for a URL goes to their file protocol explicitly.
std::string FileNameToURL(const std::string& name) {
  if (NeedsUnicode(name)) return kUnicodeURLPrefix + name;
  if (LooksLikeUnknownProtocol(name)) return kFilePrefix + name;
  return name;
}

std::string URLToFileName(const std::string& url) {
  if (IsUnicodeURL(url)) return StripUnicodeHead(url);
  // Only the head FileNameToURL adds is taken off: a "file:" URL given as such stays one.
  if (url.compare(0, kFilePrefixLength, kFilePrefix) == 0) {
    std::string name = url.substr(kFilePrefixLength);
    if (!NeedsUnicode(name) && LooksLikeUnknownProtocol(name)) return name;
  }
  return url;
}

int OpenMediaIO(AVIOContext** pb, const std::string& url, int flags) {
  *pb = nullptr;
  auto* file = new TUnicodeFile;
  if (TMediaStream* stream = FindMediaStream(url)) {
    file->stream = stream;
    // Writing starts a stream afresh, as creating a file would.
    if ((flags & AVIO_FLAG_WRITE) && (stream->Seek(0, SEEK_SET) < 0 || !stream->Truncate())) {
      delete file;
      return AVERROR(EIO);
    }
  } else if (IsUnicodeURL(url)) {
    std::string path = StripUnicodeHead(url);
    int oflags;
    if ((flags & AVIO_FLAG_READ_WRITE) == AVIO_FLAG_READ_WRITE)
      oflags = O_RDWR | O_CREAT | O_TRUNC;
    else if (flags & AVIO_FLAG_WRITE)
      oflags = O_WRONLY | O_CREAT | O_TRUNC;
    else
      oflags = O_RDONLY;
    file->fd = ::open(path.c_str(), oflags | O_CLOEXEC, 0666);
    if (file->fd < 0) {
      delete file;
      return AVERROR(ENOENT);
    }
  } else {
    delete file;
    return FF.avio_open2(pb, url.c_str(), flags, nullptr, nullptr);
  }
  auto* buffer = static_cast<unsigned char*>(FF.av_malloc(kIOBufferSize));
  AVIOContext* ctx = buffer ? FF.avio_alloc_context(buffer, kIOBufferSize,
                                                    (flags & AVIO_FLAG_WRITE) ? 1 : 0, file,
                                                    &FileRead, &FileWrite, &FileSeek)
                            : nullptr;
  if (!ctx) {
    FF.av_free(buffer);
    if (file->fd >= 0) ::close(file->fd);
    delete file;
    return AVERROR(ENOMEM);
  }
  {
    std::lock_guard lock(OwnedLock());
    Owned().insert(ctx);
  }
  *pb = ctx;
  return 0;
}

void CloseMediaIO(AVIOContext** pb) {
  AVIOContext* ctx = *pb;
  if (!ctx) return;
  bool ours;
  {
    std::lock_guard lock(OwnedLock());
    ours = Owned().erase(ctx) > 0;
  }
  if (!ours) {
    FF.avio_closep(pb);
    return;
  }
  if (ctx->write_flag) FF.avio_flush(ctx);
  auto* file = static_cast<TUnicodeFile*>(ctx->opaque);
  FF.av_freep(&ctx->buffer);  // the context may have replaced the buffer it was given
  FF.avio_context_free(pb);
  if (file->fd >= 0) ::close(file->fd);  // a caller's stream stays the caller's
  delete file;
}

int OpenMediaInput(AVFormatContext** ps, const std::string& url, const AVInputFormat* fmt,
                   AVDictionary** options, int ctx_flags) {
  *ps = nullptr;
  AVFormatContext* ctx = FF.avformat_alloc_context();
  if (!ctx) return AVERROR(ENOMEM);
  ctx->flags |= ctx_flags;
  AVIOContext* pb = nullptr;
  if (NeedsCustomIO(url)) {
    int ret = OpenMediaIO(&pb, url, AVIO_FLAG_READ);
    if (ret < 0) {
      FF.avformat_free_context(ctx);
      return ret;
    }
    ctx->pb = pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  int ret = FF.avformat_open_input(&ctx, url.c_str(), fmt, options);  // frees ctx on failure
  if (ret < 0) {
    CloseMediaIO(&pb);
    return ret;
  }
  *ps = ctx;
  return 0;
}

void CloseMediaInput(AVFormatContext** ps) {
  if (!*ps) return;
  // A custom context set up by another caller stays that caller's to close.
  AVIOContext* pb = ((*ps)->flags & AVFMT_FLAG_CUSTOM_IO) ? (*ps)->pb : nullptr;
  FF.avformat_close_input(ps);
  if (pb && IsOwned(pb)) CloseMediaIO(&pb);
}

}  // namespace qarv
