#include "app/output_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "avlib/utils.h"

namespace qarv {

namespace {

// A descriptor opened read-only is enough for fsync; the folder is opened as a directory.
int SyncOne(const std::string& path, int flags, std::string& error, const char* what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    error = Format("%s %s could not be opened to be written out: %s", what, path.c_str(), std::strerror(err));
    return err;
  }
  int err = 0;
  if (::fsync(fd) != 0) {
    err = errno;
    error = Format("%s %s could not be written out to the player: %s", what, path.c_str(), std::strerror(err));
  }
  // A late write-back error can also surface at close.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) {
    err = errno;
    error = Format("%s %s could not be written out to the player: %s", what, path.c_str(), std::strerror(err));
  }
  return err;
}

}  // namespace

int SyncToMedium(const std::string& path, std::string& error) {
  if (const int err = SyncOne(path, O_RDONLY, error, "the file")) return err;
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return SyncOne(folder, O_RDONLY | O_DIRECTORY, error, "the folder");
}

std::string CheckWrittenFile(TFFDecoder& decoder, const TConversionJob& job) {
  const std::string& path = job.OutFile;
  if (!decoder.LoadFile(path)) return path + " does not read back as media: " + decoder.LastErrMsg();
  const bool has_video = decoder.FirstVideoStreamIndex() >= 0;
  const TVideoStreamInfo video = has_video ? decoder.FirstVideoStreamInfo() : TVideoStreamInfo{};
  const int64_t duration = decoder.FileStreamInfo().Duration;
  decoder.CloseFile();
  if (!has_video) return path + " holds no video";
  // The decoder names a codec with its long name after it: "mpeg4(MPEG-4 part 2)".
  const std::string codec = video.CodecName.substr(0, video.CodecName.find('('));
  if (!job.Output.VideoCodec.empty() && codec != job.Output.VideoCodec)
    return Format("%s holds %s video where %s was written", path.c_str(), codec.c_str(), job.Output.VideoCodec.c_str());
  if (job.Width > 0 && (video.Width != job.Width || video.Height != job.Height))
    return Format("%s holds pictures of %dx%d where %dx%d were written", path.c_str(), video.Width, video.Height,
                  job.Width, job.Height);
  if (job.ExpectedDuration > 0) {
    if (duration <= 0) return path + " does not say how long it lasts";
    if (std::llabs(duration - job.ExpectedDuration) > 1000000)
      return Format("%s lasts %.1f s where %.1f s were expected", path.c_str(), duration / 1e6,
                    job.ExpectedDuration / 1e6);
  }
  return {};
}

}  // namespace qarv
