#include "app/input_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qarv {

namespace {

TProbeResult Refused(TInputRefusal why, std::string message) {
  TProbeResult r;
  r.Refusal = why;
  r.Message = std::move(message);
  return r;
}

}  // namespace

TProbeResult ProbeInput(TFFDecoder& decoder, const std::string& path, const std::string& force_format) {
  // The libraries' own message for a missing or locked file is an error code's text: say it in
  // plain words first.
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0)
    return Refused(TInputRefusal::Unreadable, path + " cannot be read: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Refused(TInputRefusal::Unreadable, path + " is not a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refused(TInputRefusal::Unreadable, path + " cannot be read: " + std::strerror(errno));
  ::close(fd);

  if (!decoder.LoadFile(path, force_format)) {
    std::string why = decoder.LastErrMsg();
    return Refused(TInputRefusal::NotMedia, path + " is not readable as media" + (why.empty() ? "" : ": " + why));
  }
  TProbeResult r;
  if (decoder.FirstVideoStreamIndex() < 0) {
    r = Refused(TInputRefusal::NoVideo, path + " has no video");
  } else {
    TProbedInput in;
    in.Video = decoder.FirstVideoStreamInfo();
    // A damaged header can leave the picture without a size: there is nothing to scale.
    if (in.Video.Width <= 0 || in.Video.Height <= 0) {
      r = Refused(TInputRefusal::NoVideo, path + " gives its pictures no size");
    } else {
      in.Path = path;
      in.ForceFormat = force_format;
      in.Container = decoder.FormatName();
      in.HasAudio = decoder.FirstAudioStreamIndex() >= 0;
      if (in.HasAudio) in.AudioSampleRate = decoder.FirstAudioStreamInfo().SampleRate;
      const int64_t file_duration = decoder.FileStreamInfo().Duration;
      in.Duration = file_duration > 0 ? file_duration : in.Video.DurationScaled > 0 ? in.Video.DurationScaled : -1;
      r.Input = std::move(in);
    }
  }
  decoder.CloseFile();
  return r;
}

}  // namespace qarv
