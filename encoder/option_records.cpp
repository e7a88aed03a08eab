#include "encoder/option_records.h"

#include "engine/conversions.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace qarv {

void InitInputOptions(TInputOptions& AOptions) { AOptions = TInputOptions{}; }
void InitOutputOptions(TOutputOptions& AOptions) { AOptions = TOutputOptions{}; }

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<TOptionLine> ParseExtOptions(const std::string& text) {
  // Blanks and control characters around the whole text go; those inside lines stay.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  // Every line break, and every "<CRLF>" marker, becomes one LF.
  std::string s;
  for (size_t i = b; i < e; ++i) {
    if (text[i] == '\r') {
      s += '\n';
      if (i + 1 < e && text[i + 1] == '\n') ++i;
    } else if (text.compare(i, 6, "<CRLF>") == 0 && i + 6 <= e) {
      s += '\n';
      i += 5;
    } else {
      s += text[i];
    }
  }
  std::vector<TOptionLine> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t lf = s.find('\n', start);
    std::string line = s.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    start = lf == std::string::npos ? s.size() : lf + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      lines.push_back({line, ""});
    else
      lines.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return lines;
}

bool TryParseInt64(const std::string& text, int64_t& value) { return TryStrToInt64(text, value); }

int64_t DateTimeToUnixUTC(double d) {
  // The wall-clock time as seconds, rounded half to even, then read as local time with the
  // offset in force on that date (daylight saving included: a summer time is an hour nearer UTC).
  double wall = std::nearbyint((d - 25569.0) * 86400.0);
  std::time_t as_utc = static_cast<std::time_t>(wall);
  struct tm tm;
  ::gmtime_r(&as_utc, &tm);
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

double NowAsDateTime() {
  std::time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  // Local wall-clock time as a day count, the way a calendar shows it.
  std::time_t as_utc = ::timegm(&local);
  return 25569.0 + static_cast<double>(as_utc) / 86400.0;
}

std::string TCodecDefaults::Get(const std::string& name) const {
  for (const auto& l : lines_)
    if (l.Name == name) return l.Value;
  return "";
}

void TCodecDefaults::Set(const std::string& name, const std::string& value) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it)
    if (it->Name == name) {
      if (value.empty())
        lines_.erase(it);
      else
        it->Value = value;
      return;
    }
  if (!value.empty()) lines_.push_back({name, value});
}

void TCodecDefaults::Append(const std::string& name, const std::string& value) { lines_.push_back({name, value}); }

bool TCodecDefaults::Take(const std::string& name, std::string& value) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it)
    if (it->Name == name) {
      value = it->Value;
      lines_.erase(it);
      return true;
    }
  return false;
}

}  // namespace qarv
