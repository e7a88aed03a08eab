#include "app/conversion_job.h"

#include "app/job_settings.h"
#include "app/output_file.h"

namespace qarv {

TConversionJob DeriveJob(const TProbedInput& input, const std::string& video_dir) {
  TConversionJob job;
  InitInputOptions(job.Input);
  job.Input.FileName = input.Path;
  job.Input.ForceFormat = input.ForceFormat;
  job.InputFile = job.Input.FileName;

  InitOutputOptions(job.Output);
  // The picture as it is meant to be seen (turned upright, its pixels' shape, without black bars)
  // fitted into the player's 3:2 screen: the engine's filters make it, and the frame size follows
  // from them, so none is set here.
  job.Picture = PlanPicture(input);
  job.Width = job.Picture.Width;
  job.Height = job.Picture.Height;
  job.Output.FrameRate = job.Picture.RateText();
  job.Output.FrameAspectRatio = "1.5";
  job.Output.ExtOptions = "qscale=4\r\n" + job.Output.ExtOptions;
  job.Output.ExtOptions += TPicturePlan::ColourOptions();
  if (const std::string filters = job.Picture.Filters(); !filters.empty())
    job.Output.ExtOptions += "vf=" + filters + "\r\n";
  job.Output.AudioBitrate = 64000;
  job.Output.FileExt = ".mp4";
  // Current muxers would pick H.264 for ".mp4"; the player plays MPEG-4 Part 2 at a fixed
  // quantiser, and AAC.
  job.Output.VideoCodec = "mpeg4";
  job.Output.AudioCodec = "aac";
  job.Output.FileName = FreeOutputName(video_dir, job.InputFile);
  job.OutFile = job.Output.FileName;
  job.OutName = PlayerFileName(job.InputFile);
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
