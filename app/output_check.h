// Whether a finished conversion is really on the player: its bytes on the medium (not only in
// the page cache) and the file reading back as the video the job asked for.
#pragma once

#include <string>

#include "app/conversion_job.h"
#include "decoder/ff_decoder.h"

namespace qarv {

// fsync of the file, then of its folder (so that its name is on the medium too); the file's
// cached pages are dropped then, so that what reads it next reads the medium. 0 when both held,
// else the errno of the first that failed (EIO, ENOSPC, EDQUOT, ...) with `error` saying what
// failed.
int SyncToMedium(const std::string& path, std::string& error);

// What reading a written file back found.
struct TWrittenCheck {
  bool PlayerKept = true;  // false: the file on the medium is not what was written
  bool InputWhole = true;  // false: it is, but the input ended long before its stated duration
  std::string Why;         // what is wrong; empty when both hold
  explicit operator bool() const { return PlayerKept && InputWhole; }
};

// Opens the written file with `decoder` and checks it against the job: a video stream of the
// job's encoder and size, lasting no less than one second short of what the engine reported
// writing (`written_us`, 0 when unknown), and within one second of the input's duration (or the time
// limit) when that is known. The file is closed again.
TWrittenCheck CheckWrittenFile(TFFDecoder& decoder, const TConversionJob& job, int64_t written_us = 0);

}  // namespace qarv
