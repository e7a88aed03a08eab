// qarv-convert's --json output: a small writer of one JSON document, indented for people, with
// what scripts need of its values (durations in seconds, unknown values as null).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarv::cli {

// `text` as a JSON string, quotes included. Valid UTF-8 passes unchanged; quotes, backslashes and
// control characters are escaped. A byte that is not part of a valid UTF-8 sequence (a file name
// written in Latin-1 on a UTF-8 desktop) is read as the Latin-1 character of its value and
// written as its escape ("caf\xe9" -> "caf\u00e9"), so every name gives valid JSON and a Latin-1
// name still reads as its own.
std::string JsonString(std::string_view text);

// Seconds of a duration in microseconds as an exact decimal ("1.021", "-0.007", "0").
std::string JsonSeconds(int64_t us);

// Values are written in document order; each container is ended by End. Text() holds what was
// written so far, and Take() hands it over (a long list is printed as it grows).
class TJsonWriter {
public:
  TJsonWriter& Object();
  // An object on one line, for a few numbers that belong together ({"width": 160, "height": 120}).
  TJsonWriter& InlineObject();
  TJsonWriter& Array();
  TJsonWriter& End();
  // The name of the object member whose value comes next.
  TJsonWriter& Key(std::string_view name);

  TJsonWriter& String(std::string_view text);
  TJsonWriter& Int(int64_t value);
  // A finite number in its shortest exact form; null otherwise.
  TJsonWriter& Number(double value);
  TJsonWriter& Bool(bool value);
  TJsonWriter& Null();
  // Null when not `known`.
  TJsonWriter& Int(int64_t value, bool known) { return known ? Int(value) : Null(); }
  TJsonWriter& String(std::string_view text, bool known) { return known ? String(text) : Null(); }
  // Null for a negative duration, which means unknown.
  TJsonWriter& Seconds(int64_t us);
  // A time that may be before zero (a start time): null when not `known`.
  TJsonWriter& Seconds(int64_t us, bool known);
  // {"width": w, "height": h}, or null when either is not positive.
  TJsonWriter& Size(int width, int height);
  // {"num": n, "den": d}, or null unless both are positive.
  TJsonWriter& Ratio(int num, int den);

  // The document so far; once every container has ended it ends with a line break.
  const std::string& Text() const { return text_; }
  std::string Take();

private:
  TJsonWriter& Open(char bracket, bool object, bool on_one_line);
  void BeforeValue();
  void Raw(std::string_view token);

  std::string text_;
  struct TLevel {
    bool object;
    bool empty;
    bool inline_ = false;
  };
  std::vector<TLevel> levels_;
  bool keyed_ = false;  // a key was written and waits for its value
};

}  // namespace qarv::cli
