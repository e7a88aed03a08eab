// How far a conversion has come: frame count, speed, quality, size, output time and bit rate,
// raised as OnProgress or logged as a progress line; and the size statistics at the end.
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "avlib/entry_points.h"
#include "avlib/logger.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {

// A line of at most 1023 characters, appended to piece by piece.
class TLine {
public:
  // vsnprintf returns the length the whole piece needed, not what fitted, so the sum is capped at
  // 1023. With 1020 characters held, a piece of 10 leaves 3 of its own, and later calls add
  // nothing.
  void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len_ >= sizeof buf_ - 1) return;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, args);
    va_end(args);
    if (n > 0) len_ = std::min(len_ + static_cast<size_t>(n), sizeof buf_ - 1);
  }
  const char* Text() const { return buf_; }

private:
  char buf_[1024] = {};
  size_t len_ = 0;
};

}  // namespace

// One pass over the output streams builds the line and finds the time reached; size and bit rate
// follow, since they need that time. Only the first output file is measured.
void TCustomFFmpeg::PrintReport(bool is_last_report, int file_index) {
  AVFormatContext* oc = nb_output_files > 0 ? output_files[0] : nullptr;
  int64_t total_size = 0;
  if (oc && oc->pb) {
    total_size = FF.avio_size(oc->pb);
    // An output that cannot tell its size, such as a pipe, gives a negative number; the current
    // write position stands in for it.
    if (total_size < 0) total_size = FF.avio_seek(oc->pb, 0, SEEK_CUR);
  }

  TLine line;
  double ti1 = 1e10;
  bool vid = false;
  int frame_number = -1, fps = -1;
  float q = -1.0f;
  for (TAVOutputStream* ost : ost_table) {
    AVCodecContext* enc = EncoderOf(ost);
    const bool video = ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    // The coded quality is a lambda, 118 per quantiser step, so 590 shows as 5.0. A copied stream
    // shows -1.
    const float quality = ost->encoding_needed ? static_cast<float>(ost->coded_quality) / FF_QP2LAMBDA : -1.0f;
    // Tested before the block that sets vid, so the stream given the full report does not print
    // its quality twice.
    if (vid && video) line.Add("q=%2.1f ", quality);
    if (!vid && video && ost->show_fps == 1) {
      const float t = static_cast<float>(Now() - timer_start) / 1000000.0f;
      // Nothing to tell before the first picture is out.
      if (ost->frame_number < 1) return;
      frame_number = ost->frame_number;
      // 250 pictures in 10 seconds give 25; during the first second the rate is shown as 0.
      fps = t > 1 ? static_cast<int>(frame_number / t + 0.5f) : 0;
      q = quality;
      line.Add("frame=%5d fps=%3d q=%3.1f ", frame_number, fps, q);
      if (is_last_report) line.Add("L");
      if (qp_hist) {
        const int qp = static_cast<int>(std::lround(quality));
        if (qp >= 0 && qp < static_cast<int>(qp_histogram.size())) qp_histogram[qp] += 1;
        // One hexadecimal digit per quantiser, the rounded base-2 logarithm of its count plus one:
        // 0 stays 0, and 7 reports give 3.
        for (int j = 0; j < 32; ++j)
          line.Add("%X", static_cast<int>(std::lround(std::log2(qp_histogram[j] + 1))));
      }
      if (enc && (enc->flags & AV_CODEC_FLAG_PSNR)) {
        double error_sum = 0, scale_sum = 0;
        const char planes[] = "YUV";
        line.Add("PSNR=");
        for (int j = 0; j < 3; ++j) {
          double error, scale;
          // The last report sets the encoder's error totals against all pictures; earlier ones
          // rate only the picture coded last.
          if (is_last_report) {
            error = static_cast<double>(enc->error[j]);
            scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0 * frame_number;
          } else {
            error = static_cast<double>(ost->coded_error[j]);
            scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0;
          }
          // The two chroma planes count a quarter of the luma samples each, as in 4:2:0 pictures.
          if (j) scale /= 4;
          error_sum += error;
          scale_sum += scale;
          // An error of a thousandth of the scale gives 30 dB; no error at all prints as infinity.
          line.Add("%c:%2.2f ", planes[j], -10.0 * std::log10(error / scale));
        }
        line.Add("*:%2.2f ", -10.0 * std::log10(error_sum / scale_sum));
      }
      vid = true;
    }
    // The output time reached: the earliest stream that has begun.
    const double pts = static_cast<double>(ost->mux_time) * av_q2d(ost->st->time_base);
    // Streams still at zero are passed over: ends at 0, 4.0 and 3.5 seconds give 3.5.
    if (pts > 0 && pts < ti1) ti1 = pts;
  }
  // Before any stream has begun the time reached is nothing, not "very far".
  if (ti1 == 1e10) ti1 = 0;
  // Keeps the bit rate's divisor above zero.
  if (ti1 < 0.01) ti1 = 0.01;

  if (OnProgress || verbose > 0 || is_last_report) {
    const double bitrate = static_cast<double>(total_size) * 8 / ti1 / 1000.0;
    line.Add("size=%8.0fkB time=%0.2f bitrate=%6.1fkbits/s", static_cast<double>(total_size) / 1024, ti1, bitrate);
    if (nb_frames_dup || nb_frames_drop) {
      line.Add(" dup=%d drop=%d", nb_frames_dup, nb_frames_drop);
      // With a handler set the line is not logged otherwise, so the first duplicated or dropped
      // picture logs it once.
      if (ShowDupOrDrop && verbose >= 0 && OnProgress) {
        ShowDupOrDrop = false;
        DefaultLogger()->Log(this, llVerbose, line.Text());
      }
    }
    if (OnProgress) {
      TProgressEvent handler = OnProgress;
      // Frame number, rate and quality are still -1 here when no video stream has show_fps set to
      // 1.
      handler(this, file_index, frame_number, fps, q, static_cast<float>(bitrate), total_size,
              static_cast<int64_t>(ti1 * 1000000), TotalOutputDuration);
    } else if (verbose >= 0) {
      DefaultLogger()->Log(this, llVerbose, line.Text());
    }
  }

  if (is_last_report && verbose >= 0) {
    // Whatever the file holds beyond these three sums counts as muxing overhead: 1010 kB written
    // for 1000 kB of contents is 1%.
    const int64_t raw = video_size + audio_size + extra_size;
    DefaultLogger()->Log(this, llVerbose,
                         "video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%\r\n",
                         static_cast<double>(video_size) / 1024.0, static_cast<double>(audio_size) / 1024.0,
                         static_cast<double>(extra_size) / 1024.0,
                         100.0 * static_cast<double>(total_size - raw) / static_cast<double>(raw));
  }
}

}  // namespace qarv
