// The main loop of a conversion: which input to read next, reading, re-timing (offsets, scales,
// discontinuities), the recording-time, frame-count and size limits, joining inputs one after
// another, and the end of the conversion (drains, trailers, last report, codecs closed).
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/ffmpeg.h"

namespace qarv {

// Each turn picks an input, reads one packet from it, re-times it and hands it to OutputPacket.
// The limits, a stop and the end of the inputs leave by break, so EndOfConversion still runs; an
// exception skips it.
void TCustomFFmpeg::TranscodeLoop() {
  using namespace std::chrono_literals;
  timer_start = Now();
  int64_t last_report = timer_start;
  int file_index = 0;
  // The flags mark inputs that answered EAGAIN since the last packet. The count is reset with
  // them, as it tells waiting from finished when no input can be chosen.
  std::fill(no_packet.begin(), no_packet.end(), false);
  no_packet_count = 0;
  const int S = nb_streams_per_output;
  auto max_frames_of = [this](const TAVOutputStream* ost) {
    const int type = TypeOf(ost->st);
    return type >= 0 && type < static_cast<int>(max_frames.size()) ? max_frames[type] : INT_MAX;
  };
  AVPacket* pkt = read_packet_;

  for (;;) {
    PausePoint();
    if (Broken) break;

    // The input to read next.
    if (JoinMode) {
      // A joined input owns S consecutive slots: with S = 2, input 1 has slots 2 and 3. One stream
      // at its frame limit sets -1, which ends the loop below.
      for (int q = file_index * S; q < file_index * S + S && q < static_cast<int>(ost_table.size()); ++q) {
        if (ost_table[q]->frame_number >= max_frames_of(ost_table[q])) {
          file_index = -1;
          break;
        }
      }
    } else {
      // Between several inputs the choice reads where each output stream stands: every picture
      // handed to an encoder thread is written first, as if the loop had encoded it itself.
      if (nb_input_files > 1) CollectEncoded(true);
      file_index = -1;
      double ipts_min = 1e100, opts_min = 1e100;
      for (TAVOutputStream* ost : ost_table) {
        const TAVInputStream* ist = ist_table[ost->source_index].get();
        if (ist->is_past_recording_time || no_packet[ist->file_index]) continue;
        // opts is in seconds and ipts in microseconds. Each is compared only with its own minimum,
        // so the units need not match.
        const double opts = static_cast<double>(ost->mux_time) * av_q2d(ost->st->time_base);
        const double ipts = static_cast<double>(ist->pts);
        if (!file_table[ist->file_index].eof_reached) {
          if (ipts < ipts_min) {
            ipts_min = ipts;
            // With input_sync the input that is furthest behind is read; otherwise the one feeding
            // the output stream that is furthest behind, which keeps the outputs growing together.
            // On a tie the earlier slot wins.
            if (input_sync) file_index = ist->file_index;
          }
          if (opts < opts_min) {
            opts_min = opts;
            if (!input_sync) file_index = ist->file_index;
          }
        }
        // A stream at its limit overrides the input chosen so far. If an input is still marked as
        // waiting, the loop sleeps once, clears the marks and ends on the next turn.
        if (ost->frame_number >= max_frames_of(ost)) {
          file_index = -1;
          break;
        }
      }
    }
    if (file_index < 0) {
      if (JoinMode || no_packet_count == 0) break;
      // Every candidate asked to try again: wait a little instead of spinning.
      std::fill(no_packet.begin(), no_packet.end(), false);
      no_packet_count = 0;
      std::this_thread::sleep_for(10ms);
      continue;
    }

    // Seeking by 0 from the current position moves nothing and returns how far the first output
    // has been written. The test precedes the read, so the file can pass the limit by what the
    // last packet added.
    if (limit_filesize != 0 && output_files[0]->pb &&
        FF.avio_seek(output_files[0]->pb, 0, SEEK_CUR) >= limit_filesize)
      break;

    AVFormatContext* ic = input_files[file_index];
    int ret = FF.av_read_frame(ic, pkt);
    if (ret == AVERROR(EAGAIN)) {
      // The mark keeps the choice above off this input until some input gives a packet or the wait
      // clears it.
      no_packet[file_index] = true;
      no_packet_count += 1;
      continue;
    }
    if (ret < 0) {
      // An error reading counts as the end of that input.
      file_table[file_index].eof_reached = 1;
      if (!JoinMode) {
        // With opt_shortest the first input to end stops the conversion; otherwise eof_reached
        // takes this one out of the choice and the others go on.
        if (opt_shortest) break;
        continue;
      }
      if (!JoinBoundary(file_index)) break;
      continue;
    }
    std::fill(no_packet.begin(), no_packet.end(), false);
    no_packet_count = 0;
    if (do_pkt_dump)
      FF.av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt, do_hex_dump,
                          pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < ic->nb_streams
                              ? ic->streams[pkt->stream_index]
                              : ic->streams[0]);

    bool handled = true;
    // A stream that appeared after the set-up has no record.
    if (pkt->stream_index >= 0 && pkt->stream_index < file_table[file_index].nb_streams) {
      // Streams of all inputs lie in one table: if this file's first is at 3, its stream 1 is
      // ist_table[4].
      const int ist_index = file_table[file_index].ist_index + pkt->stream_index;
      TAVInputStream* ist = ist_table[ist_index].get();
      if (!ist->discard) {
        const AVRational tb = ist->st->time_base;
        const int64_t offset = input_files_ts_offset[ist->file_index];
        // The offset is in microseconds: -2000000 becomes -180000 in a 1/90000 time base. A
        // missing time is skipped, because adding to its marker value would make it look like a
        // real one.
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += FF.av_rescale_q(offset, kMicroseconds, tb);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += FF.av_rescale_q(offset, kMicroseconds, tb);

        // A scale of 0 means none. It multiplies times that are already shifted, so the offset is
        // scaled too.
        const auto& scales = input_files_ts_scale[file_index];
        if (static_cast<size_t>(pkt->stream_index) < scales.size() && scales[pkt->stream_index] != 0.0) {
          const double scale = scales[pkt->stream_index];
          if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = std::llround(static_cast<double>(pkt->pts) * scale);
          if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = std::llround(static_cast<double>(pkt->dts) * scale);
        }

        if (pkt->dts != AV_NOPTS_VALUE && ist->next_pts != AV_NOPTS_VALUE && (ic->iformat->flags & AVFMT_TS_DISCONT)) {
          const int64_t pkt_dts = FF.av_rescale_q(pkt->dts, tb, kMicroseconds);
          const int64_t delta = pkt_dts - ist->next_pts;
          // A jump is a distance from the expected time above the threshold in seconds, in either
          // direction, or a dts more than 1 microsecond before the stream's current time.
          if ((std::fabs(static_cast<double>(delta)) > 1.0 * dts_delta_threshold * AV_TIME_BASE ||
               pkt_dts + 1 < ist->pts) &&
              !copy_ts) {
            // With 5000000 expected and 95000000 read, delta is 90000000: the offset drops by 90
            // seconds for the packets to come.
            input_files_ts_offset[ist->file_index] -= delta;
            if (verbose > 2)
              DefaultLogger()->Log(this, llVerbose, "timestamp discontinuity %lld, new offset= %lld",
                                   static_cast<long long>(delta),
                                   static_cast<long long>(input_files_ts_offset[ist->file_index]));
            // This packet was shifted with the old offset, so it has to be moved here by hand.
            const int64_t shift = FF.av_rescale_q(delta, kMicroseconds, tb);
            pkt->dts -= shift;
            if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift;
          }
        }

        // The INT64_MAX test comes first because adding a start time to that value could overflow.
        // A packet at or past the end is dropped and its stream leaves the choice of input.
        if (recording_time != INT64_MAX &&
            FF.av_compare_ts(pkt->pts, tb, recording_time + start_time, kMicroseconds) >= 0) {
          ist->is_past_recording_time = 1;
        } else if (OutputPacket(ist, ist_index, pkt) < 0) {
          const std::string message = Format("Error while decoding stream #%d.%d (%s)", ist->file_index, ist->index,
                                             MediaTypeName(TypeOf(ist->st)));
          if (exit_on_error) {
            FF.av_packet_unref(pkt);
            throw FFmpegException(message);
          }
          if (verbose >= 0) DefaultLogger()->Log(this, llVerbose, message);
          handled = false;
        }
      }
    }
    FF.av_packet_unref(pkt);
    if (!handled) continue;

    const int64_t now = Now();
    if (now - last_report > ReportInterval) {
      last_report = now;
      PrintReport(false, file_index);
    }
  }
  EndOfConversion();
}

// Drains the decoders of the input that ended, hands the state of its output slots to the next
// block and moves file_index on. After the last input it returns false and leaves file_index
// alone.
bool TCustomFFmpeg::JoinBoundary(int& file_index) {
  const int p = file_index;
  const int S = nb_streams_per_output;
  const AVFormatContext* ic = input_files[p];
  for (unsigned k = 0; k < ic->nb_streams; ++k) {
    const int ist_index = file_table[p].ist_index + static_cast<int>(k);
    TAVInputStream* ist = ist_table[ist_index].get();
    if (!ist->decoding_needed) continue;
    // The null packet makes the decoder give up its last frames. Only then may its buffers be
    // flushed, and the mark below keeps EndOfConversion from draining it again.
    OutputPacket(ist, ist_index, nullptr);
    if (ist->dec_ctx) FF.avcodec_flush_buffers(ist->dec_ctx);
    ist->decoder_flushed = 1;
  }
  // The encoders stay open across the boundary: the next input continues their streams, with
  // the counts and the audio still waiting where this block stopped, and its output time taken
  // once every picture of this block is written.
  CollectEncoded(true);
  // Ascending order matters: each slot copies from the one S before it, which was just updated, so
  // the counts reach the last block.
  for (int q = (p + 1) * S; q < static_cast<int>(ost_table.size()); ++q) {
    ost_table[q]->sync_opts = ost_table[q - S]->sync_opts;
    ost_table[q]->frame_number = ost_table[q - S]->frame_number;
  }
  double max_end = 0;
  for (int q = p * S; q < p * S + S && q + S < static_cast<int>(ost_table.size()); ++q) {
    TAVOutputStream* cur = ost_table[q];
    TAVOutputStream* next = ost_table[q + S];
    // A swap passes the waiting audio on while each fifo keeps exactly one holder.
    std::swap(cur->fifo, next->fifo);
    next->audio_pts = cur->audio_pts;
    next->mux_time = cur->mux_time;
    next->coded_quality = cur->coded_quality;
    next->coded_pict_type = cur->coded_pict_type;
    next->forced_kf_index = cur->forced_kf_index;
    const double end = static_cast<double>(cur->mux_time) * av_q2d(cur->st->time_base);
    if (end > max_end) max_end = end;
    cur->show_fps = 0;
  }
  if (p >= nb_input_files - 1) return false;
  // The next input starts where the longest stream ended: ends of 10 and 10.02 seconds add
  // 10020000 to the offset it already had.
  input_files_ts_offset[p + 1] += std::llround(1000000.0 * max_end);
  file_index = p + 1;
  join_file_ = file_index;
  return true;
}

// The order follows the data: decoders give their last frames to the encoders, those their last
// packets to the bitstream filters, and only then can the trailers be written. The codecs are
// closed after that.
void TCustomFFmpeg::EndOfConversion() {
  for (size_t n = 0; n < ist_table.size(); ++n) {
    TAVInputStream* ist = ist_table[n].get();
    if (ist->decoding_needed && ist->decoder_flushed != 1) OutputPacket(ist, static_cast<int>(n), nullptr);
  }
  FlushEncoders();
  StopEncodeWorkers();
  DrainBitstreamFilters();

  int trailer_error = 0;
  std::vector<AVFormatContext*> done;
  for (int i = 0; i < nb_output_files; ++i) {
    AVFormatContext* os = output_files[i];
    // Joined slots share one context, which may get its trailer only once.
    if (std::find(done.begin(), done.end(), os) != done.end()) continue;
    done.push_back(os);
    const int ret = FF.av_write_trailer(os);
    // The first error is kept and thrown at the end, so the other files still get their trailers
    // and the codecs are closed.
    if (ret < 0 && !trailer_error) trailer_error = ret;
  }
  PrintReport(true, -1);

  for (TAVOutputStream* ost : ost_table)
    if (ost->encoding_needed && ost->enc_ctx) EncoderList.Close(ost);
  for (auto& ist : ist_table) {
    if (!ist->decoding_needed) continue;
    DecoderList.Close(ist.get());
    ist->dec_ctx = nullptr;
  }
  if (trailer_error < 0) throw FFmpegException(ErrorText("av_write_trailer()", trailer_error), trailer_error);
  Finished = !Broken;
}

}  // namespace qarv
