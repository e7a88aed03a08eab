#include "app/conversion_job.h"

#include <cstdio>

#include "app/job_settings.h"
#include "decoder/rotation.h"

namespace qarv {

TConversionJob DeriveJob(const TProbedInput& input, const std::string& video_dir) {
  TConversionJob job;
  InitInputOptions(job.Input);
  job.Input.FileName = input.Path;
  job.Input.ForceFormat = input.ForceFormat;
  job.InputFile = job.Input.FileName;

  InitOutputOptions(job.Output);
  // The size as the picture is seen: phones record upright videos turned, with a display matrix.
  int width = input.Video.Width, height = input.Video.Height;
  TurnedSize(input.Video.Rotation, width, height);
  job.Output.FrameSize = CapFrameSize(width, height);
  if (std::sscanf(job.Output.FrameSize.c_str(), "%dx%d", &job.Width, &job.Height) != 2) job.Width = job.Height = 0;
  job.Output.FrameRate = CapFrameRate(input.Video.FrameRate.num, input.Video.FrameRate.den);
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
  job.ExpectedDuration = input.Duration;
  return job;
}

bool StartConversionJob(TFFEncoder& encoder, TConversionJob& job, std::string& error) {
  encoder.SetAutoRotate(job.AutoRotate);
  encoder.SetThreads(job.Threads);
  if (job.Output.TimeLength > 0 && (job.ExpectedDuration < 0 || job.Output.TimeLength < job.ExpectedDuration))
    job.ExpectedDuration = job.Output.TimeLength;
  job.TaskIndex = encoder.AddTask(job.Input.FileName, &job.Input);
  if (job.TaskIndex < 0) {
    error = encoder.LastErrMsg();
    return false;
  }
  if (!encoder.SetOutputFile(job.TaskIndex, job.Output.FileName, &job.Output)) job.OutputError = encoder.LastErrMsg();
  encoder.SetThreadPriority(tpTimeCritical);
  encoder.Start(1);
  return true;
}

}  // namespace qarv
