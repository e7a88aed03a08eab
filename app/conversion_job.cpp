#include "app/conversion_job.h"

#include "app/job_settings.h"
#include "decoder/rotation.h"

namespace qarv {

TConversionJob DeriveJob(TFFDecoder& decoder, const std::string& video_dir) {
  TConversionJob job;
  InitInputOptions(job.Input);
  job.Input.FileName = decoder.FileName();
  job.Input.ForceFormat = decoder.ForceFormat();
  job.InputFile = job.Input.FileName;

  InitOutputOptions(job.Output);
  TVideoStreamInfo info = decoder.FirstVideoStreamInfo();
  // The size as the picture is seen: phones record upright videos turned, with a display matrix.
  int width = info.Width, height = info.Height;
  TurnedSize(info.Rotation, width, height);
  job.Output.FrameSize = CapFrameSize(width, height);
  job.Output.FrameRate = CapFrameRate(info.FrameRate.num, info.FrameRate.den);
  job.Output.FrameAspectRatio = "1.5";
  job.Output.ExtOptions = "qscale=4\r\n" + job.Output.ExtOptions;
  job.Output.AudioBitrate = 64000;
  job.Output.FileExt = ".mp4";
  // Current muxers would pick H.264 for ".mp4"; the player plays MPEG-4 Part 2 at a fixed
  // quantiser, and AAC.
  job.Output.VideoCodec = "mpeg4";
  job.Output.AudioCodec = "aac";
  job.Output.FileName = FreeOutputName(video_dir, job.InputFile);
  job.OutFile = job.Output.FileName;
  return job;
}

bool StartConversionJob(TFFEncoder& encoder, const std::string& video_dir, TConversionJob& job, std::string& error) {
  job = DeriveJob(encoder.Decoder(), video_dir);
  // The player reads no display matrix: the pictures go onto it upright.
  encoder.SetAutoRotate(true);
  // Every core decodes and scales; the MPEG-4 encoder keeps one thread, as slices would change
  // (and enlarge) the stream.
  encoder.SetThreads(0);
  job.TaskIndex = encoder.AddTask(job.Input.FileName, &job.Input);
  if (job.TaskIndex < 0) {
    error = encoder.LastErrMsg();
    return false;
  }
  if (!encoder.SetOutputFile(job.TaskIndex, job.Output.FileName, &job.Output)) job.OutputError = encoder.LastErrMsg();
  encoder.Decoder().CloseFile();
  encoder.SetThreadPriority(tpTimeCritical);
  encoder.Start(1);
  return true;
}

}  // namespace qarv
