/*
 * Turns raw media values into the short texts shown to a user: times, sizes, rates, codec names
 * and tags. The functions keep no state and can be called in any order. Both time formats share
 * MagnitudeOf, which splits off the sign first, and DumpMetadata builds its lines with
 * TagDisplayName. Where a value has no proper text, most of them fall back to a plainer one, such
 * as the raw codec tag or the unchanged key.
 */
#include "decoder/info_text.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "avlib/entry_points.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

// The sign and the size of a time, so that each part is printed without a sign of its own.
struct TMagnitude {
  const char* sign;
  unsigned long long us;
};
// Negates in unsigned arithmetic, because the lowest int64_t has no positive counterpart and
// negating it as signed would overflow.
TMagnitude MagnitudeOf(int64_t t) {
  return t < 0 ? TMagnitude{"-", 0ULL - static_cast<unsigned long long>(t)} : TMagnitude{"", static_cast<unsigned long long>(t)};
}

}  // namespace

std::string TimeToText(int64_t t) {
  if (t == AV_NOPTS_VALUE) return "N/A";
  const TMagnitude m = MagnitudeOf(t);
  const unsigned long long secs = m.us / 1000000;
  // Milliseconds are cut off, not rounded: 3661001999 becomes "01:01:01.001".
  return Format("%s%.2llu:%.2llu:%.2llu.%.3llu", m.sign, secs / 60 / 60, (secs / 60) % 60, secs % 60,
                (m.us % 1000000) / 1000);
}

std::string SecondsText(int64_t t) {
  const TMagnitude m = MagnitudeOf(t);
  return Format("%s%llu.%.6llu", m.sign, m.us / 1000000, m.us % 1000000);
}

std::string SizeToText(int64_t n) {
  // The comparisons are strict, so exactly 1024 prints as "1024 Byte" while 1536 prints as "1.50
  // KB". Negative values fall through to the last line.
  if (n > 1073741824) return Format("%.2f GB", n / 1073741824.0);
  if (n > 1048576) return Format("%.2f MB", n / 1048576.0);
  if (n > 1024) return Format("%.2f KB", n / 1024.0);
  return Format("%lld Byte", static_cast<long long>(n));
}

std::string FormatFps(double d, const std::string& postfix) {
  // Works on hundredths to pick the shortest form: 29.97 gives 2997 and keeps two decimals, 25
  // gives 2500 and prints whole, 90000 gives 9000000 and prints as "90k". 1500 is no whole number
  // of thousands, so it stays "1500".
  int64_t v = std::llround(d * 100);
  if (v % 100 != 0) return Format(", %3.2f %s", d, postfix.c_str());
  if (v % 100000 != 0) return Format(", %1.0f %s", d, postfix.c_str());
  return Format(", %1.0fk %s", d / 1000, postfix.c_str());
}

int64_t FileSizeByName(const std::string& path) {
  struct stat st;
  // Any failure of stat gives -1, a path that may not be reached as well as a missing one.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // The second search always finds something, as a character that is not blank is known to exist.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

std::string CodecDisplayName(const AVCodecParameters* par, bool encoder) {
  const AVCodec* codec = encoder ? FF.avcodec_find_encoder(par->codec_id) : FF.avcodec_find_decoder(par->codec_id);
  if (codec) {
    std::string long_name = Trim(codec->long_name ? codec->long_name : "");
    if (long_name.empty()) return codec->name;
    return Format("%s(%s)", codec->name, long_name.c_str());
  }
  if (par->codec_id == AV_CODEC_ID_MPEG2TS) return "mpeg2ts";
  uint32_t tag = par->codec_tag;
  char c[4];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    // Takes the lowest byte first: 0x31637661 reads as "avc1". A byte of 128 or more fails the
    // range test whether char is signed or not.
    c[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
    printable &= c[i] >= 32 && c[i] <= 126;
  }
  if (printable) return Format("%c%c%c%c / 0x%04X", c[0], c[1], c[2], c[3], tag);
  return Format("0x%04X", tag);
}

std::string MetadataText(const AVDictionary* tags, const char* key, const std::string& def) {
  const AVDictionaryEntry* e = FF.av_dict_get(tags, key, nullptr, 0);
  return e && e->value ? std::string(e->value) : def;
}

std::string TagDisplayName(const std::string& key) {
  static const struct {
    const char* key;
    const char* name;
  } kNames[] = {{"TALB", "album"},     {"TAL", "album"},      {"TCOM", "composer"},
                {"TCON", "genre"},     {"TCO", "genre"},      {"TCOP", "copyright"},
                {"TDRL", "date"},      {"TENC", "encoder"},   {"TEN", "encoder"},
                {"TSOA", "albumsort"}, {"TSOT", "titlesort"}, {"TIT2", "title"},
                {"TT2", "title"},      {"TLAN", "language"},  {"TPE1", "artist"},
                {"TP1", "artist"},     {"TPOS", "disc"},      {"TPUB", "publisher"},
                {"TRCK", "track"},     {"TRK", "track"},      {"TSOP", "authorsort"},
                {"TYER", "year"}};
  // The match is exact, including case; an unknown key is returned unchanged.
  for (const auto& n : kNames)
    if (key == n.key) return n.name;
  return key;
}

void DumpMetadata(std::vector<std::string>& lines, const AVDictionary* tags, const std::string& indent) {
  int count = tags ? FF.av_dict_count(tags) : 0;
  if (count == 0) return;
  // A lone language tag would leave a heading with no lines under it, since the loop skips that
  // key.
  if (count == 1 && FF.av_dict_get(tags, "language", nullptr, 0)) return;
  lines.push_back(indent + "Metadata:");
  const AVDictionaryEntry* e = nullptr;
  // Handing the previous entry back makes each lookup continue after it; null starts at the first
  // entry and ends the loop.
  while ((e = FF.av_dict_get(tags, "", e, AV_DICT_IGNORE_SUFFIX))) {
    if (std::strcmp(e->key, "language") == 0) continue;
    lines.push_back(Format("%s  %-16s: %s", indent.c_str(), TagDisplayName(e->key).c_str(), e->value));
  }
}

}  // namespace qarv
