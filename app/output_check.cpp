#include "app/output_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/output_file.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

// A descriptor opened read-only is enough for fsync; the folder is opened as a directory.
int SyncOne(const std::string& path, int flags, std::string& error, const char* what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A medium that lost every byte shows an empty file, which the engine does not keep.
    error = err == ENOENT ? Format("%s %s is no longer on the player", what, path.c_str())
                          : Format("%s %s could not be opened to be written out: %s", what, path.c_str(),
                                   PlayerErrorText(err).c_str());
    return err;
  }
  int err = 0;
  if (::fsync(fd) != 0) {
    err = errno;
    error = Format("%s %s could not be written out to the player: %s", what, path.c_str(), PlayerErrorText(err).c_str());
  } else if (!(flags & O_DIRECTORY)) {
    // The pages just written out are dropped, so that reading the file back reads the medium
    // and not this computer's memory of what was sent to it.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  // A late write-back error can also surface at close.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) {
    err = errno;
    error = Format("%s %s could not be written out to the player: %s", what, path.c_str(), PlayerErrorText(err).c_str());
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

TWrittenCheck CheckWrittenFile(TFFDecoder& decoder, const TConversionJob& job, int64_t written_us) {
  const std::string& path = job.OutFile;
  auto not_kept = [](std::string why) { return TWrittenCheck{false, true, std::move(why)}; };
  if (!decoder.LoadFile(path)) return not_kept(path + " does not read back as media: " + decoder.LastErrMsg());
  const bool has_video = decoder.FirstVideoStreamIndex() >= 0;
  const TVideoStreamInfo video = has_video ? decoder.FirstVideoStreamInfo() : TVideoStreamInfo{};
  const int64_t duration = decoder.FileStreamInfo().Duration;
  decoder.CloseFile();
  if (!has_video) return not_kept(path + " holds no video");
  // The decoder names a codec with its long name after it: "mpeg4(MPEG-4 part 2)".
  const std::string codec = video.CodecName.substr(0, video.CodecName.find('('));
  if (!job.Output.VideoCodec.empty() && codec != job.Output.VideoCodec)
    return not_kept(Format("%s holds %s video where %s was written", path.c_str(), codec.c_str(),
                           job.Output.VideoCodec.c_str()));
  if (job.Width > 0 && (video.Width != job.Width || video.Height != job.Height))
    return not_kept(Format("%s holds pictures of %dx%d where %dx%d were written", path.c_str(), video.Width,
                           video.Height, job.Width, job.Height));
  constexpr int64_t kSecond = 1000000;
  if ((written_us > 0 || job.ExpectedDuration > 0) && duration <= 0)
    return not_kept(path + " does not say how long it lasts");
  // The engine's figure is where its shortest stream reached: the file lasts at least that long.
  if (written_us > 0 && duration + kSecond < written_us)
    return not_kept(Format("%s lasts %.1f s where %.1f s were written", path.c_str(), duration / 1e6, written_us / 1e6));
  // A damaged input converts as far as it can be read: the file is whole, the video is not. One
  // that gave more than it said (program streams joined from pieces state the last piece's
  // length) lost nothing.
  if (job.ExpectedDuration > 0 && duration + kSecond < job.ExpectedDuration)
    return TWrittenCheck{true, false,
                         Format("%s gives %.1f s of the %.1f s it says it lasts", job.InputFile.c_str(), duration / 1e6,
                                job.ExpectedDuration / 1e6)};
  return {};
}

}  // namespace qarv
