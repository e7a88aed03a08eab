// Creating an output: its container, its streams as the inputs and options call for, the file
// itself, and join mode, in which several inputs are written one after another into one output.
#include <algorithm>
#include <ctime>
#include <filesystem>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/unicode_io.h"
#include "avlib/utils.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"
#include "engine/grow_array.h"

namespace qarv {

namespace fs = std::filesystem;

namespace {

// The old streaming-server feed: an "ffm" output on an http URL, whose streams came from the
// server. Neither the muxer nor the protocol behaviour it needed exist any more.
bool IsServerFeed(const std::string& url, const std::string& asked_format) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // "https:" does not pass, its fifth character being an s.
  if (url.rfind("http:", 0) != 0) return false;
  // An asked format decides alone; the extension counts only when none was given.
  if (!asked_format.empty()) return asked_format == "ffm";
  return url.size() >= 4 && LowerCase(url.substr(url.size() - 4)) == ".ffm";
}

void SetMuxerOption(AVFormatContext* oc, const char* name, int64_t value) {
  // The private data can be searched for options only if the muxer has a class for it. A muxer
  // without an option of this name is left as it is, with no error.
  if (oc->priv_data && oc->oformat->priv_class && FF.av_opt_find(oc->priv_data, name, nullptr, 0, 0))
    FF.av_opt_set_int(oc->priv_data, name, value, 0);
}

}  // namespace

// Returns the number of output slots now in use, not the index of the new one, or -1 with the
// reason in LastErrMsg. A failed context allocation throws instead. A join of three inputs into an
// empty engine returns 3.
int TCustomFFmpeg::OpenOutputFile(const std::string& file_name, bool join) {
  if (JoinMode) {
    LastErrMsg = "Cannot join more than one output file.";
    return -1;
  }
  if (!LibrariesLoaded()) {
    LastErrMsg = "The media libraries are not loaded.";
    return -1;
  }
  // A joined output takes one slot per input.
  const bool joining = join && nb_input_files > 1;
  // Checked for the whole join up front, because JoinInputs fills its slots without checking
  // again. With MaxFiles 4, two outputs and three inputs to join, 2 + 3 = 5 is refused, while a
  // plain output needs 2 + 1 = 3 and passes.
  if (nb_output_files + (joining ? nb_input_files : 1) > MaxFiles) {
    LastErrMsg = Format("max output files %d reached", MaxFiles);
    return -1;
  }
  EnableFilter = !vfilters.empty();

  const std::string url = FileNameToURL(file_name);
  if (IsServerFeed(url, last_asked_format)) {
    LastErrMsg = Format("%s: streaming server feeds are not supported", file_name.c_str());
    return -1;
  }
  const AVOutputFormat* file_oformat;
  if (!last_asked_format.empty()) {
    file_oformat = FF.av_guess_format(last_asked_format.c_str(), nullptr, nullptr);
    if (!file_oformat) {
      LastErrMsg = Format("Requested output format '%s' is not a suitable output format", last_asked_format.c_str());
      return -1;
    }
    // An asked format holds for one output; the next one is guessed from its own name.
    last_asked_format.clear();
  } else {
    file_oformat = FF.av_guess_format(nullptr, url.c_str(), nullptr);
    if (!file_oformat) {
      LastErrMsg = Format("Unable to find a suitable output format for '%s'", file_name.c_str());
      return -1;
    }
  }

  AVFormatContext* oc = nullptr;
  if (FF.avformat_alloc_output_context2(&oc, file_oformat, nullptr, url.c_str()) < 0 || !oc)
    throw FFmpegException("avformat_alloc_context failed");

  const int slot = nb_output_files;
  const size_t codecsBefore = output_codecs.size();
  bool counted = false, createdFile = false;
  // Undoes what this call has done so far. The I/O handle is closed and the stream records are
  // dropped before the context is freed, because the handle is held in the context and the records
  // point to its streams. A file that existed beforehand is not removed.
  auto fail = [&](const std::string& message) {
    LastErrMsg = message;
    if (oc->pb && !(file_oformat->flags & AVFMT_NOFILE)) CloseMediaIO(&oc->pb);
    if (createdFile) {
      std::error_code ec;
      fs::remove(URLToFileName(url), ec);
    }
    output_streams_for_file[slot].clear();
    FF.avformat_free_context(oc);
    if (counted) {
      output_files[slot] = nullptr;
      nb_output_files -= 1;
    }
    // Output codecs are matched to output streams by position.
    output_codecs.resize(codecsBefore);
    return -1;
  };

  // A kind of stream is wanted if it is copied, has a default codec in the container or has a
  // named codec. The inputs then narrow this, and the disable options have the last word, even
  // over a named codec. With no input open, the inputs' test is skipped.
  bool use_video = video_stream_copy || file_oformat->video_codec != AV_CODEC_ID_NONE || !video_codec_name.empty();
  bool use_audio = audio_stream_copy || file_oformat->audio_codec != AV_CODEC_ID_NONE || !audio_codec_name.empty();
  bool use_subtitle =
      subtitle_stream_copy || file_oformat->subtitle_codec != AV_CODEC_ID_NONE || !subtitle_codec_name.empty();
  if (nb_input_files > 0) {
    bool has_video = false, has_audio = false, has_subtitle = false;
    try {
      CheckInputStreamTypes(join, has_video, has_audio, has_subtitle);
    } catch (const std::exception& e) {
      return fail(Format("check_audio_video_sub_inputs fail: %s", e.what()));
    }
    use_video = use_video && has_video;
    use_audio = use_audio && has_audio;
    use_subtitle = use_subtitle && has_subtitle;
  }
  if (audio_disable) use_audio = false;
  if (video_disable) use_video = false;
  if (subtitle_disable) use_subtitle = false;

  const struct {
    bool use;
    void (TCustomFFmpeg::*make)(AVFormatContext*, int);
    const char* failure;
  } streams[] = {{use_video, &TCustomFFmpeg::NewVideoStream, "new_video_stream fail: %s"},
                 {use_audio, &TCustomFFmpeg::NewAudioStream, "new_audio_stream fail: %s"},
                 {use_subtitle, &TCustomFFmpeg::NewSubtitleStream, "new_subtitle_stream fail: %s"}};
  // The makers run in table order, so video streams come before audio and audio before subtitles
  // in the container.
  for (const auto& s : streams) {
    if (!s.use) continue;
    try {
      (this->*s.make)(oc, slot);
    } catch (const std::exception& e) {
      return fail(Format(s.failure, e.what()));
    }
  }

  // The tags go to this output and are then freed, so the next output starts without them.
  FF.av_dict_copy(&oc->metadata, metadata, 0);
  FF.av_dict_free(&metadata);
  // The recording time stamp that muxers write as the file's creation time.
  if (recording_timestamp != 0) {
    std::time_t t = static_cast<std::time_t>(recording_timestamp);
    std::tm utc{};
    char text[40];
    // The time is written in UTC: 86400 becomes 1970-01-02T00:00:00.000000Z. A creation_time
    // already among the tags is kept.
    if (gmtime_r(&t, &utc) && std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &utc))
      FF.av_dict_set(&oc->metadata, "creation_time", text, AV_DICT_DONT_OVERWRITE);
  }

  output_files[slot] = oc;
  nb_output_files += 1;
  // From here on a failure must also empty the slot and lower the count.
  counted = true;

  if ((file_oformat->flags & AVFMT_NEEDNUMBER) && !FF.av_filename_number_test(url.c_str()))
    return fail(ErrorText(file_name, AVERROR(EDOM)));

  if (!(file_oformat->flags & AVFMT_NOFILE)) {
    std::error_code ec;
    // Looked up before opening, since opening for writing creates the file.
    const bool existed = fs::exists(URLToFileName(url), ec);
    int err = OpenMediaIO(&oc->pb, url, AVIO_FLAG_WRITE);
    if (err < 0) {
      oc->pb = nullptr;
      return fail(ErrorText(file_name, err));
    }
    createdFile = !existed;
  }

  // Seconds become microseconds here and for the preload: 0.5 gives 500000.
  oc->max_delay = static_cast<int>(mux_max_delay * AV_TIME_BASE);
  // Preloading and looping are settings of the muxers that have them.
  SetMuxerOption(oc, "preload", static_cast<int64_t>(mux_preload * AV_TIME_BASE));
  SetMuxerOption(oc, "loop", loop_output);
  oc->flags |= AVFMT_FLAG_NONBLOCK;
  SetContextOptions(oc, Options.avformat_opts, AV_OPT_FLAG_ENCODING_PARAM, nullptr);

  // Stream ids and forced key frames also belong to one output only.
  nb_streamid_map = 0;
  forced_key_frames.clear();

  if (joining) {
    // Set only once the output is complete, so a failed join does not block later outputs.
    JoinMode = true;
    JoinInputs();
  }
  return nb_output_files;
}

void TCustomFFmpeg::JoinInputs() {
  int64_t total = 0;
  // Inputs of unknown length are left out: 10 s, 5 s and an unknown one give 15000000. If nothing
  // is known, the total is -1.
  for (int i = 0; i < nb_input_files; ++i)
    if (input_files[i]->duration != AV_NOPTS_VALUE) total += input_files[i]->duration;
  TotalOutputDuration = total != 0 ? total : -1;

  // The further slots share the first one's context; their records are empty, the streams and
  // encoder contexts being those of the first block.
  AVFormatContext* oc = output_files[nb_output_files - 1];
  // Starts at 1 because the first input uses the slot that OpenOutputFile has filled.
  for (int i = 1; i < nb_input_files; ++i) {
    const int slot = nb_output_files;
    // Several slots now hold the same pointer, so the context must be freed only once.
    output_files[slot] = oc;
    auto& block = output_streams_for_file[slot];
    block.clear();
    for (unsigned s = 0; s < oc->nb_streams; ++s) {
      try {
        block.push_back(std::make_unique<TAVOutputStream>());
      } catch (const std::bad_alloc&) {
        throw Exception("Could not alloc output stream");
      }
      block.back()->file_index = slot;
      block.back()->index = static_cast<int>(s);
    }
    nb_output_files += 1;
  }
}

// Must be called after the stream was added to the context, as it records the last one: with two
// streams the index is 1. The block owns the record. The returned pointer outlives growth of the
// block, since only the owning pointers move.
TAVOutputStream* TCustomFFmpeg::NewOutputStream(AVFormatContext* oc, int file_idx) {
  auto& block = output_streams_for_file[file_idx];
  GrowArray(block, oc->nb_streams);
  std::unique_ptr<TAVOutputStream> ost;
  try {
    ost = std::make_unique<TAVOutputStream>();
  } catch (const std::bad_alloc&) {
    throw Exception("Could not alloc output stream");
  }
  ost->file_index = file_idx;
  ost->index = static_cast<int>(oc->nb_streams) - 1;
  ost->st = oc->streams[ost->index];
  // Copied out because ost is null after the move.
  const int index = ost->index;
  block[index] = std::move(ost);
  return block[index].get();
}

// Reports problems by throwing, unlike OpenOutputFile, which mostly returns -1.
void TCustomFFmpeg::AddStreamToLastOutput(const std::string& opt) {
  if (nb_output_files <= 0) throw FFmpegException("At least one output file must be specified");
  // The blocks of a joined output mirror one another stream by stream; a stream added to the
  // last block alone would break that.
  if (JoinMode) throw FFmpegException("Streams cannot be added to a joined output");
  const int slot = nb_output_files - 1;
  AVFormatContext* oc = output_files[slot];
  if (opt == "newvideo") NewVideoStream(oc, slot);
  else if (opt == "newaudio") NewAudioStream(oc, slot);
  else if (opt == "newsubtitle") NewSubtitleStream(oc, slot);
  else Assert(false, "AddStreamToLastOutput takes newvideo, newaudio or newsubtitle");
}

}  // namespace qarv
