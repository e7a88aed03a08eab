// The documents of --probe --json, --list --json and --estimate --json, member by member. Their
// field names are a promise to scripts: README.md and the manual page list them.
#pragma once

#include <string>

#include "cli/json.h"

namespace qarv {
class TFFDecoder;
struct TProbeResult;
struct TQarvVEVideoInfoRec;
struct TSizeEstimate;
struct TLeftover;
}  // namespace qarv

namespace qarv::cli {

// "file", "streams", "chapters" and "programs" of the file open in `decoder`.
void WriteFileMembers(TJsonWriter& w, TFFDecoder& decoder);
// "audio_tracks", "player" (its picture and sound) and "refusal" of a probed file: the tracks and
// plans null, and the refusal said, when the file cannot be converted.
void WritePlanMembers(TJsonWriter& w, const TProbeResult& probe);

// One video of --list: an object.
void WriteListRow(TJsonWriter& w, const TQarvVEVideoInfoRec& row);
// One unfinished file of an interrupted conversion: an object.
void WriteLeftover(TJsonWriter& w, const TLeftover& leftover);

// The whole --estimate document.
void WriteEstimate(TJsonWriter& w, const std::string& file, const TSizeEstimate& estimate);

}  // namespace qarv::cli
