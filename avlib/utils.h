// General helpers of the media layer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace qarv {

// Folder of the running executable, with a trailing '/'.
std::string ApplicationFolder();

// The processor cores this process may run on (at least 1).
int CpuCount();

// Splits `source` at the first `separator`: `part` receives the text before it (or all of
// `source` when the separator does not occur); with `remove` the consumed text is taken off
// `source`. Returns whether the separator occurred.
bool FetchToken(std::string& source, const std::string& separator, bool remove, std::string& part);

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

// Kernel id of the calling thread (what tools such as top show).
uint32_t CurrentThreadID();

// Folder part of a path (with trailing '/'), or empty; and the file-name part.
std::string ExtractFilePath(const std::string& path);
std::string ExtractFileName(const std::string& path);

}  // namespace qarv
