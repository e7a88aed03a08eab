#include "app/conversion_job.h"

#include "app/job_settings.h"
#include "app/output_file.h"

namespace qarv {

namespace {

// The engine's map line for the plan's track, the second of the output's streams.
std::string AudioMap(const TAudioPlan& audio) {
  return audio.Stream >= 0 ? "map=0:" + std::to_string(audio.Stream) + "\r\n" : "";
}

}  // namespace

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
  // The track the audio plan chose, mapped with the pictures the picture plan was made for;
  // the engine would otherwise take the track with the most channels.
  job.Audio = PlanAudio(input);
  job.Subtitles = PlanSubtitles(input, job.Audio);
  if (const std::string filters = job.Picture.Filters(job.Subtitles.Filter(input.Path, job.Picture)); !filters.empty())
    job.Output.ExtOptions += "vf=" + filters + "\r\n";
  job.Output.ExtOptions += job.Subtitles.Options(job.Picture);
  if (job.Audio.Stream >= 0 && input.VideoIndex >= 0) {
    job.Output.ExtOptions += "map=0:" + std::to_string(input.VideoIndex) + "\r\n";
    job.Output.ExtOptions += AudioMap(job.Audio);
    // Maps name every output stream; the player's files carry no subtitles.
    job.Output.DisableSubtitle = true;
  }
  job.Output.AudioChannels = job.Audio.Channels;
  job.Output.AudioSampleRate = job.Audio.Rate;
  job.Output.ExtOptions += job.Audio.Options();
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

TOutputOptions PicturesOnly(const TConversionJob& job) {
  TOutputOptions out = job.Output;
  out.DisableAudio = true;
  out.DisableSubtitle = true;
  // Nor the bitmap subtitles' source, which the samples' own filters do not overlay.
  for (const std::string& lines : {AudioMap(job.Audio), job.Subtitles.Options(job.Picture)})
    if (const size_t at = out.ExtOptions.rfind(lines); !lines.empty() && at != std::string::npos)
      out.ExtOptions.erase(at, lines.size());
  return out;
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
