// File names on their way to the FFmpeg libraries.
//
// A name that the locale's character set can represent is handed to the libraries as it is and
// opened by their own file protocol; one they would take for a URL of a protocol they do not
// have ("clip:1.mp4": text before the first ':' in URL scheme form) gets a "file:" head. Any
// other name travels as "unicode:utf8:" followed by its UTF-8 form and is opened through an I/O
// context of ours. The libraries keep that text as the context's URL, so URLToFileName turns it
// back wherever a stored name is shown or reused.
#pragma once

#include <string>

#include "avlib/ffmpeg.h"

namespace qarv {

extern const char* const kUnicodeURLPrefix;  // "unicode:utf8:"
extern const char* const kKnownURLPrefixes;  // ":unicode:stream:gopher:http:pipe:rtp:tcp:udp:"

// Whether `name` must be wrapped: it is no URL of a known protocol and does not survive a round
// trip through the locale's character set.
bool NeedsUnicode(const std::string& name);
std::string FileNameToURL(const std::string& name);
// The inverse of FileNameToURL; any other URL comes back unchanged.
std::string URLToFileName(const std::string& url);
bool IsUnicodeURL(const std::string& url);
// Whether `url` is opened through an I/O context of ours: a wrapped name, or the name of a
// caller's stream (media_stream.h).
bool NeedsCustomIO(const std::string& url);

// Opens `url` for avformat: a wrapped name through our own I/O context, anything else through
// the libraries' protocols. `flags` are AVIO_FLAG_READ / AVIO_FLAG_WRITE / AVIO_FLAG_READ_WRITE.
// Returns 0 or a negative AVERROR (AVERROR(ENOENT) whenever our own open fails).
int OpenMediaIO(AVIOContext** pb, const std::string& url, int flags);
// Closes what OpenMediaIO opened (either kind) and sets *pb to null.
void CloseMediaIO(AVIOContext** pb);

// avformat_open_input for any name form, into a context allocated here with `ctx_flags`
// (AVFMT_FLAG_*) set before the open; on failure *ps is null and nothing stays open.
int OpenMediaInput(AVFormatContext** ps, const std::string& url, const AVInputFormat* fmt,
                   AVDictionary** options, int ctx_flags = 0);
// avformat_close_input that also releases our own I/O context.
void CloseMediaInput(AVFormatContext** ps);

}  // namespace qarv
