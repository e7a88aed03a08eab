// Whether a finished conversion is really on the player: its bytes on the medium (not only in
// the page cache) and the file reading back as the video the job asked for.
#pragma once

#include <string>

#include "app/conversion_job.h"
#include "decoder/ff_decoder.h"

namespace qarv {

// fsync of the file, then of its folder (so that its name is on the medium too). 0 when both
// held, else the errno of the first that failed (EIO, ENOSPC, EDQUOT, ...) with `error` saying
// what failed.
int SyncToMedium(const std::string& path, std::string& error);

// Opens the written file with `decoder` and checks it against the job: a video stream of the
// job's encoder and size, and a duration within one second of the expected one (when known).
// Empty when it holds, else what is wrong. The file is closed again.
std::string CheckWrittenFile(TFFDecoder& decoder, const TConversionJob& job);

}  // namespace qarv
