/*
 * Builds a JSON document as text in one pass, value by value. Each value first goes through
 * BeforeValue, which writes the comma, line break and indent its container needs; Raw then adds a
 * finished token, while Open and End push and pop the stack of open containers. Key sets a flag
 * that makes the next BeforeValue write nothing, so the value lands on the key's line. The caller
 * pairs each opened container with an End and follows each Key with one value.
 */
#include "cli/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qarv::cli {

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `s` (of `n` bytes left), 0 when there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8Length(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 A0 80 is U+0800, the first character that needs three bytes; a lower second byte would be
    // overlong. ED A0 80 would be U+D800, the first surrogate, hence the upper limit 9F.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is compared first, so s[1] is not read past the end of a text cut off in
  // mid-sequence.
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (!Continuation(s[i])) return 0;
  return len;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  char escape[8];
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      if (const size_t len = Utf8Length(s + i, n - i)) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        std::snprintf(escape, sizeof escape, "\\u%04x", c);  // its Latin-1 character
        out += escape;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string JsonSeconds(int64_t us) {
  const bool negative = us < 0;
  // Negating as unsigned also holds for the lowest int64_t, whose magnitude does not fit the
  // signed type.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000000);
  // For 1021000 the whole part is 1 and micro is 21000; padded to six digits it is "021000", and
  // without its trailing zeros "021", giving "1.021". Some digit is left, since micro is not zero
  // here.
  if (const uint64_t micro = magnitude % 1000000) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06llu", static_cast<unsigned long long>(micro));
    std::string digits = frac;
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text;
}

void TJsonWriter::BeforeValue() {
  if (keyed_) {
    keyed_ = false;
    return;
  }
  if (levels_.empty()) return;
  TLevel& level = levels_.back();
  if (level.inline_) {
    text_ += level.empty ? "" : ", ";
    level.empty = false;
    return;
  }
  text_ += level.empty ? "\n" : ",\n";
  level.empty = false;
  text_.append(levels_.size() * 2, ' ');
}

void TJsonWriter::Raw(std::string_view token) {
  BeforeValue();
  text_.append(token);
  if (levels_.empty()) text_ += '\n';
}

TJsonWriter& TJsonWriter::Open(char bracket, bool object, bool on_one_line) {
  BeforeValue();
  text_ += bracket;
  levels_.push_back({object, true, on_one_line});
  return *this;
}

TJsonWriter& TJsonWriter::Object() { return Open('{', true, false); }
TJsonWriter& TJsonWriter::InlineObject() { return Open('{', true, true); }
TJsonWriter& TJsonWriter::Array() { return Open('[', false, false); }

TJsonWriter& TJsonWriter::End() {
  if (levels_.empty()) return *this;
  const TLevel level = levels_.back();
  levels_.pop_back();
  // An empty container closes at once as {} or []. A filled one puts its bracket on a new line at
  // the indent of its parent, which is why the level is popped first.
  if (!level.empty && !level.inline_) {
    text_ += '\n';
    text_.append(levels_.size() * 2, ' ');
  }
  text_ += level.object ? '}' : ']';
  if (levels_.empty()) text_ += '\n';
  return *this;
}

TJsonWriter& TJsonWriter::Key(std::string_view name) {
  BeforeValue();
  text_ += JsonString(name) + ": ";
  keyed_ = true;
  return *this;
}

TJsonWriter& TJsonWriter::String(std::string_view text) {
  Raw(JsonString(text));
  return *this;
}

TJsonWriter& TJsonWriter::Int(int64_t value) {
  Raw(std::to_string(value));
  return *this;
}

TJsonWriter& TJsonWriter::Number(double value) {
  if (!std::isfinite(value)) return Null();
  char buf[32];
  // Without a precision to_chars gives the shortest text that reads back as the same double, with
  // a decimal point in every locale.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return Null();
  Raw(std::string_view(buf, end - buf));
  return *this;
}

TJsonWriter& TJsonWriter::Bool(bool value) {
  Raw(value ? "true" : "false");
  return *this;
}

TJsonWriter& TJsonWriter::Null() {
  Raw("null");
  return *this;
}

TJsonWriter& TJsonWriter::Seconds(int64_t us) { return Seconds(us, us >= 0); }

TJsonWriter& TJsonWriter::Seconds(int64_t us, bool known) {
  if (!known) return Null();
  Raw(JsonSeconds(us));
  return *this;
}

TJsonWriter& TJsonWriter::Size(int width, int height) {
  if (width <= 0 || height <= 0) return Null();
  return InlineObject().Key("width").Int(width).Key("height").Int(height).End();
}

TJsonWriter& TJsonWriter::Ratio(int num, int den) {
  if (num <= 0 || den <= 0) return Null();
  return InlineObject().Key("num").Int(num).Key("den").Int(den).End();
}

// The open levels and the key flag stay as they are, so a document taken in pieces keeps its
// commas and indents.
std::string TJsonWriter::Take() {
  std::string text;
  text.swap(text_);
  return text;
}

}  // namespace qarv::cli
