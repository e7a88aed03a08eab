// Value conversions of the option table: the integer and decimal readers that refuse malformed
// text with EConvertError, and a cursor that reads numbers the way the C library's strtol/strtod
// do (stopping at the first character that does not belong to the number).
#pragma once

#include <cstdint>
#include <string>

namespace qarv {

// Decimal, or hexadecimal with a "$" or "0x" prefix; optional leading blanks and sign. The whole
// text must be the number and it must fit the type.
bool TryStrToInt(const std::string& text, int& value);
bool TryStrToInt64(const std::string& text, int64_t& value);
int StrToInt(const std::string& text);        // EConvertError "'%s' is not a valid integer value"
int64_t StrToInt64(const std::string& text);  // the same for 64-bit values
int StrToIntDef(const std::string& text, int fallback);

// A floating-point number with "." as the decimal separator whatever the locale; blanks around
// it are allowed.
bool TryStrToFloat(const std::string& text, double& value);
double StrToFloat(const std::string& text);   // EConvertError "'%s' is not a valid floating point value"
double StrToFloatDef(const std::string& text, double fallback);

// A number option's value, which must lie in [min, max]: text that is no number raises
// EConvertError as above; a number outside the range FFmpegException
// "Invalid value "TEXT" for option "NAME": a number from MIN to MAX". The range is what the field
// the value sets holds (and whatever it is multiplied into), or what the libraries accept.
int64_t OptionInt(const std::string& name, const std::string& text, int64_t min, int64_t max);
double OptionFloat(const std::string& name, const std::string& text, double min, double max);

// Option flags: false only for the exact text "0".
inline bool StrToFlag(const std::string& text) { return text != "0"; }

std::string Trim(const std::string& text);
std::string LowerCase(const std::string& text);
bool SameText(const std::string& a, const std::string& b);

// Reads numbers off a text as strtol (base 0: decimal, 0x hexadecimal, leading 0 octal) and
// strtod (C locale) would, remembering where each one stopped.
class TCScanner {
public:
  explicit TCScanner(const std::string& text) : text_(text) {}

  long ReadLong();
  double ReadDouble();
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  // Steps over one character when any is left.
  void SkipOne() {
    if (!AtEnd()) ++pos_;
  }
  size_t Position() const { return pos_; }

private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace qarv
