#include "app/audio_plan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/input_probe.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

// The player's highest sample rate.
constexpr int kMaxRate = 48000;
// The highest sample a downmix gives the encoder: -4.4 dBFS.
constexpr double kLimit = 0.6;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Languages whose codes differ between ISO 639-1, 639-2/B (Matroska's) and 639-2/T (MP4's), or
// that files tag by a member of the macrolanguage; the first code is the key.
const char* const kLanguages[][5] = {
    {"zho", "zh", "chi", "cmn", nullptr},  // Mandarin is what "Chinese" tracks hold
    {"eng", "en", nullptr},
    {"deu", "de", "ger", nullptr},
    {"fra", "fr", "fre", nullptr},
    {"spa", "es", nullptr},
    {"ita", "it", nullptr},
    {"jpn", "ja", nullptr},
    {"kor", "ko", nullptr},
    {"rus", "ru", nullptr},
    {"por", "pt", nullptr},
    {"nld", "nl", "dut", nullptr},
    {"ces", "cs", "cze", nullptr},
    {"ell", "el", "gre", nullptr},
    {"ron", "ro", "rum", nullptr},
    {"slk", "sk", "slo", nullptr},
    {"fas", "fa", "per", nullptr},
    {"msa", "ms", "may", "zsm", nullptr},
    {"isl", "is", "ice", nullptr},
    {"mkd", "mk", "mac", nullptr},
    {"sqi", "sq", "alb", nullptr},
    {"hye", "hy", "arm", nullptr},
    {"kat", "ka", "geo", nullptr},
    {"eus", "eu", "baq", nullptr},
    {"mya", "my", "bur", nullptr},
    {"cym", "cy", "wel", nullptr},
    {"bod", "bo", "tib", nullptr},
    {"mri", "mi", "mao", nullptr},
    {"nor", "no", "nob", "nno", nullptr},
    {"ara", "ar", "arb", nullptr},
    {"pol", "pl", nullptr},
    {"swe", "sv", nullptr},
    {"dan", "da", nullptr},
    {"fin", "fi", nullptr},
    {"hun", "hu", nullptr},
    {"tur", "tr", nullptr},
    {"heb", "he", nullptr},
    {"hin", "hi", nullptr},
    {"tha", "th", nullptr},
    {"vie", "vi", nullptr},
    {"ind", "id", nullptr},
    {"ukr", "uk", nullptr},
    {"bul", "bg", nullptr},
    {"hrv", "hr", nullptr},
    {"srp", "sr", nullptr},
    {"cat", "ca", nullptr},
};

// The default-flagged one of `candidates` (positions in `tracks`), else the first; then a
// commentary gives way to a track of its own language that is none (the default-flagged one of
// those, else the first), which sets `passed_over`.
size_t Choose(const std::vector<TAudioTrack>& tracks, const std::vector<size_t>& candidates,
              bool* passed_over = nullptr) {
  auto pick = [&](const std::vector<size_t>& set) {
    for (size_t i : set)
      if (tracks[i].Default) return i;
    return set.front();
  };
  const size_t chosen = pick(candidates);
  if (!tracks[chosen].Commentary) return chosen;
  const std::string language = LanguageKey(tracks[chosen].Language);
  std::vector<size_t> plain;
  for (size_t i = 0; i < tracks.size(); ++i)
    if (!tracks[i].Commentary && LanguageKey(tracks[i].Language) == language) plain.push_back(i);
  if (plain.empty()) return chosen;
  if (passed_over) *passed_over = true;
  return pick(plain);
}

std::optional<size_t> ChooseLanguage(const std::vector<TAudioTrack>& tracks, const std::string& key,
                                     bool* passed_over = nullptr) {
  if (key.empty()) return std::nullopt;
  std::vector<size_t> set;
  for (size_t i = 0; i < tracks.size(); ++i)
    if (LanguageKey(tracks[i].Language) == key) set.push_back(i);
  if (set.empty()) return std::nullopt;
  return Choose(tracks, set, passed_over);
}

}  // namespace

std::string TAudioTrack::Description() const {
  std::string text = std::to_string(Number) + ":";
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    text += (text.back() == ':' ? " " : ", ") + part;
  };
  add(Language.empty() ? "no language" : Language);
  add(Codec);
  add(!Layout.empty() ? Layout : Channels > 0 ? std::to_string(Channels) + " channels" : "");
  add(SampleRate > 0 ? std::to_string(SampleRate) + " Hz" : "");
  if (Default) add("default");
  if (Forced) add("forced");
  if (Commentary) add("commentary");
  if (!Title.empty()) add("\"" + Title + "\"");
  return text;
}

bool IsCommentaryTitle(const std::string& title) { return Lower(title).find("commentary") != std::string::npos; }

std::string LanguageKey(const std::string& tag) {
  std::string code = Lower(tag.substr(0, tag.find_first_of("-_")));
  if (code.empty() || code == "und" || code == "mul" || code == "zxx" || code == "mis") return "";
  for (const auto& row : kLanguages)
    for (const char* const* c = row; *c; ++c)
      if (code == *c) return row[0];
  return code;
}

std::string LocaleLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    const std::string locale = value;
    if (locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return "";
    return Lower(locale.substr(0, locale.find_first_of("_.@")));
  }
  return "";
}

std::optional<size_t> FindRequestedTrack(const std::vector<TAudioTrack>& tracks, const std::string& request) {
  if (request.empty()) return std::nullopt;
  if (const std::optional<long> number = RequestedNumber(request)) {
    for (size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].Number == *number) return i;
    return std::nullopt;
  }
  return ChooseLanguage(tracks, LanguageKey(request));
}

std::optional<long> RequestedNumber(const std::string& request) {
  if (request.empty() || request.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return request.size() <= 6 ? std::strtol(request.c_str(), nullptr, 10) : 0;
}

std::string TAudioPlan::Options() const {
  if (!Downmix) return "";
  // The centre (dialogue) and the surrounds go into both sides, or their own, at -3 dB, as
  // ITU-R BS.775 folds them; the LFE is left out, as a complete mix does not need it and small
  // speakers cannot play it. The fold is not scaled down (mixed in floating point, nothing is
  // cut on the way): dialogue keeps the level a stereo fold of the mix has. Only what would pass
  // kLimit is brought under it, by a look-ahead limiter, which leaves the AAC encoder room for its
  // coding error at 64 kbit/s (up to 3 dB on dense noise) below -1 dBFS.
  return Format("clev=0.7071\r\nslev=0.7071\r\nlfe_mix_level=0\r\ninternal_sample_fmt=fltp\r\n"
                "af=alimiter=limit=%g:attack=5:release=100:level=0:latency=1\r\n",
                kLimit);
}

std::string TAudioPlan::Summary() const {
  if (Stream < 0) return "none";
  std::string source = Track.Language;
  const std::string shape = !Track.Layout.empty()    ? Track.Layout
                            : Track.Channels > 0     ? std::to_string(Track.Channels) + " channels"
                                                     : "";
  if (!shape.empty()) source += (source.empty() ? "" : ", ") + shape;
  std::string text = "track " + std::to_string(Track.Number) + (source.empty() ? "" : " (" + source + ")");
  if (Downmix) text += " \xc2\xb7 stereo downmix";
  if (Rate > 0 && Rate != Track.SampleRate)
    text += Format(" \xc2\xb7 %d -> %d Hz", Track.SampleRate, Rate);
  return text;
}

TAudioPlan PlanAudio(const TProbedInput& input, const std::string& locale_language) {
  TAudioPlan plan;
  const std::vector<TAudioTrack>& tracks = input.AudioTracks;
  if (tracks.empty()) return plan;
  std::optional<size_t> chosen;
  bool passed_over = false;
  if (!input.AudioRequest.empty() && (chosen = FindRequestedTrack(tracks, input.AudioRequest))) {
    plan.Why = "asked for";
  } else if ((chosen = ChooseLanguage(tracks, LanguageKey(locale_language), &passed_over))) {
    plan.Why = "the locale's language";
  } else {
    std::vector<size_t> flagged;
    for (size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].Default) flagged.push_back(i);
    chosen = Choose(tracks, flagged.empty() ? std::vector<size_t>{0} : flagged, &passed_over);
    plan.Why = flagged.empty() ? "the first track" : "flagged default";
  }
  if (passed_over) plan.Why += ", not its commentary";
  plan.Track = tracks[*chosen];
  plan.Stream = plan.Track.Index;
  if (plan.Track.Channels > 0) {
    plan.Channels = plan.Track.Channels == 1 ? 1 : 2;
    plan.Downmix = plan.Track.Channels > 2;
  }
  if (plan.Track.SampleRate > 0) plan.Rate = std::min(plan.Track.SampleRate, kMaxRate);
  return plan;
}

TAudioPlan PlanAudio(const TProbedInput& input) { return PlanAudio(input, LocaleLanguage()); }

}  // namespace qarv
