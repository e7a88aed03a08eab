/*
 * Turns option text into numbers in two ways. The strict readers want the whole text to be one
 * number; a Try function does the work and its wrappers turn a refusal into an exception or a
 * fallback value, and the range-checked option readers build on the throwing ones. The scanner
 * takes what strtol or strtod accepts and moves its own position on, so its caller alternates
 * reads with steps over separators.
 */
#include "engine/conversions.h"

#include <cctype>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <locale.h>
#include <limits>
#include <strings.h>

#include "avlib/exceptions.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

template <typename T>
bool TryParseInteger(const std::string& text, T& value) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  // One sign at most: from_chars reads no minus into an unsigned type, so "--5" is refused, and so
  // is a blank after the sign.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Nothing is left after the sign or prefix, as in "-", "$" or "0x".
  if (i >= text.size()) return false;
  // Read the magnitude as unsigned so that the most negative value fits.
  using U = std::make_unsigned_t<T>;
  U magnitude = 0;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, magnitude, base);
  // Digits that overflow the unsigned type set ec; trailing characters, blanks included, leave ptr
  // short of last.
  if (ec != std::errc() || ptr != last) return false;
  // For a 32-bit int this is 2147483648 with a minus sign and 2147483647 without.
  const U limit = negative ? U(std::numeric_limits<T>::max()) + 1 : U(std::numeric_limits<T>::max());
  if (magnitude > limit) return false;
  // Subtracting in the unsigned type wraps instead of overflowing: 5 becomes 4294967291, which
  // converts to -5, and the minimum value needs no special case.
  value = negative ? static_cast<T>(U(0) - magnitude) : static_cast<T>(magnitude);
  return true;
}

}  // namespace

bool TryStrToInt(const std::string& text, int& value) { return TryParseInteger(text, value); }
bool TryStrToInt64(const std::string& text, int64_t& value) { return TryParseInteger(text, value); }

int StrToInt(const std::string& text) {
  int value = 0;
  if (!TryStrToInt(text, value))
    throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  return value;
}

int64_t StrToInt64(const std::string& text) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value))
    throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  return value;
}

int StrToIntDef(const std::string& text, int fallback) {
  int value = 0;
  return TryStrToInt(text, value) ? value : fallback;
}

bool TryStrToFloat(const std::string& text, double& value) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  // from_chars accepts a minus sign but no plus.
  if (*first == '+') ++first;
  if (first == last) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return false;
  value = v;
  return true;
}

double StrToFloat(const std::string& text) {
  double value = 0;
  if (!TryStrToFloat(text, value))
    throw EConvertError(Format("'%s' is not a valid floating point value", text.c_str()));
  return value;
}

int64_t OptionInt(const std::string& name, const std::string& text, int64_t min, int64_t max) {
  const int64_t value = StrToInt64(text);
  if (value < min || value > max)
    throw FFmpegException(Format("Invalid value \"%s\" for option \"%s\": a number from %lld to %lld", text.c_str(),
                                 name.c_str(), static_cast<long long>(min), static_cast<long long>(max)));
  return value;
}

double OptionFloat(const std::string& name, const std::string& text, double min, double max) {
  const double value = StrToFloat(text);
  if (!(value >= min && value <= max))
    throw FFmpegException(
        Format("Invalid value \"%s\" for option \"%s\": a number from %g to %g", text.c_str(), name.c_str(), min, max));
  return value;
}

double StrToFloatDef(const std::string& text, double fallback) {
  double value = 0;
  return TryStrToFloat(text, value) ? value : fallback;
}

// Cuts spaces and all control characters. The unsigned comparison keeps bytes above 127, such as
// UTF-8 letters; blank text gives an empty string.
std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return text.substr(b, e - b);
}

// Changes ASCII letters only, so the result depends on no locale and UTF-8 sequences stay whole.
std::string LowerCase(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool SameText(const std::string& a, const std::string& b) { return LowerCase(a) == LowerCase(b); }

// When no number starts here the result is 0 and the position stays put, so a loop must compare
// Position() or call SkipOne() to make progress. From "010:5" it reads 8 and stops at the colon.
long TCScanner::ReadLong() {
  const char* start = text_.c_str() + pos_;
  char* end = nullptr;
  long v = std::strtol(start, &end, 0);
  pos_ += static_cast<size_t>(end - start);
  return v;
}

double TCScanner::ReadDouble() {
  // The option syntax always uses "." whatever the process locale, so strtod runs in the C
  // locale of its own; it also gives 0 on underflow and reads hexadecimal numbers.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* start = text_.c_str() + pos_;
  char* end = nullptr;
  const double v = strtod_l(start, &end, cLocale);
  pos_ += static_cast<size_t>(end - start);
  return v;
}

}  // namespace qarv
