// The exception hierarchy shared by every component.
#pragma once

#include <stdexcept>
#include <string>

namespace qarv {

// Base of every error the components raise on purpose.
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& msg) : std::runtime_error(msg) {}
};

// Raised by the transcoding engine: option handlers, presets, targets, stream creation and the
// conversion paths.
class FFmpegException : public Exception {
public:
  using Exception::Exception;
  // `av_error`: the library's error code behind the failure (an AVERROR value), when there is one.
  FFmpegException(const std::string& msg, int av_error) : Exception(msg), av_error_(av_error) {}
  int AVError() const { return av_error_; }

private:
  int av_error_ = 0;
};

// A malformed number or value text.
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// An index outside a list.
class EListError : public Exception {
public:
  using Exception::Exception;
};

// A broken precondition: a programming error, observable so that tests can check for it.
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
};

inline void Assert(bool condition, const char* what) {
  if (!condition) throw EAssertionFailed(what);
}

}  // namespace qarv
