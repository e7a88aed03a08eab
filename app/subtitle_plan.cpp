#include "app/subtitle_plan.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/audio_plan.h"
#include "app/input_probe.h"
#include "app/picture_plan.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

// The best of `candidates` (positions in `tracks`): one that can be drawn before a bitmap one,
// then the default-flagged one, then the first.
size_t Pick(const std::vector<TSubtitleTrack>& tracks, const std::vector<size_t>& candidates) {
  size_t best = candidates.front();
  auto rank = [&](size_t i) { return (tracks[i].Bitmap ? 0 : 2) + (tracks[i].Default ? 1 : 0); };
  for (size_t i : candidates)
    if (rank(i) > rank(best)) best = i;
  return best;
}

std::vector<size_t> Where(const std::vector<TSubtitleTrack>& tracks, auto&& keep) {
  std::vector<size_t> set;
  for (size_t i = 0; i < tracks.size(); ++i)
    if (keep(tracks[i])) set.push_back(i);
  return set;
}

// Backslashes before each character of `special` and before blanks (which the parsers would trim).
std::string Escaped(const std::string& text, const char* special) {
  std::string out;
  for (char c : text) {
    if (std::strchr(special, c) || c == ' ' || c == '\t') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool IsBitmapSubtitleCodec(const std::string& codec) {
  return codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle" || codec == "dvb_subtitle" || codec == "xsub" ||
         codec == "dvb_teletext";
}

std::string TSubtitleTrack::Description() const {
  std::string text = std::to_string(Number) + ": " + (Language.empty() ? "no language" : Language);
  if (!Codec.empty()) text += ", " + Codec;
  if (Default) text += ", default";
  if (Forced) text += ", forced";
  if (!Title.empty()) text += ", \"" + Title + "\"";
  return text;
}

std::optional<size_t> FindRequestedSubtitles(const std::vector<TSubtitleTrack>& tracks, const std::string& request) {
  if (request.empty()) return std::nullopt;
  if (const std::optional<long> number = RequestedNumber(request)) {
    for (size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].Number == *number) return i;
    return std::nullopt;
  }
  const std::string key = LanguageKey(request);
  if (key.empty()) return std::nullopt;
  const auto set = Where(tracks, [&](const TSubtitleTrack& t) { return LanguageKey(t.Language) == key; });
  if (set.empty()) return std::nullopt;
  // Asked for by language, the full track is meant, not the few lines a forced one holds.
  std::vector<size_t> full;
  for (size_t i : set)
    if (!tracks[i].Forced) full.push_back(i);
  return Pick(tracks, full.empty() ? set : full);
}

TSubtitlePlan PlanSubtitles(const TProbedInput& input, const TAudioPlan& audio, const std::string& locale_language) {
  TSubtitlePlan plan;
  const std::vector<TSubtitleTrack>& tracks = input.SubtitleTracks;
  const std::string& request = input.SubtitleRequest;
  if (request == "none") {
    plan.Why = "asked for none";
    return plan;
  }
  std::optional<size_t> chosen;
  const std::string user = LanguageKey(locale_language), heard = LanguageKey(audio.Track.Language);
  if (!request.empty() && (chosen = FindRequestedSubtitles(tracks, request))) {
    plan.Why = "asked for";
  } else if (const auto forced = Where(tracks, [](const TSubtitleTrack& t) { return t.Forced; }); !forced.empty()) {
    // What a forced track translates is spoken in the audio's language: its own comes first.
    for (const std::string& key : {heard, user}) {
      const auto own = Where(tracks, [&](const TSubtitleTrack& t) {
        return t.Forced && !key.empty() && LanguageKey(t.Language) == key;
      });
      if (!own.empty() && !chosen) chosen = Pick(tracks, own);
    }
    if (!chosen) chosen = Pick(tracks, forced);
    plan.Why = "flagged forced";
  } else if (!user.empty() && (audio.Stream < 0 || heard != user)) {
    const auto own = Where(tracks, [&](const TSubtitleTrack& t) { return LanguageKey(t.Language) == user; });
    if (!own.empty()) {
      chosen = Pick(tracks, own);
      plan.Why = "the audio is not in the locale's language";
    }
  }
  if (!chosen) return plan;
  plan.Track = tracks[*chosen];
  if (plan.Track.Bitmap && input.Video.Rotation != 0) {
    // The engine draws them into the stored frame's coordinates, before the turn.
    plan.Unrendered = "bitmap subtitles are not drawn on turned pictures";
  } else if (plan.Track.Codec == "dvb_teletext") {
    plan.Unrendered = "teletext subtitles are not drawn";
  } else if (!plan.Track.Bitmap && input.Path.find_first_of("\r\n") != std::string::npos) {
    // The engine's options are lines of text: a name that holds a line break cannot be one.
    plan.Unrendered = "the file's name holds a line break";
  } else {
    plan.Stream = plan.Track.Index;
  }
  return plan;
}

TSubtitlePlan PlanSubtitles(const TProbedInput& input, const TAudioPlan& audio) {
  return PlanSubtitles(input, audio, LocaleLanguage());
}

std::string EscapeFilterValue(const std::string& text) {
  // The option parser's level first, then the graph's around it; '>' too, so that no name
  // spells the option lines' "<CRLF>" line break.
  return Escaped(Escaped(text, "\\':"), "\\'[],;>");
}

std::string TSubtitlePlan::Filter(const std::string& path, const TPicturePlan& picture) const {
  if (Stream < 0 || path.empty()) return "";
  // The engine's canvas of the subtitles (Options) at the fitted picture's size, overlaid.
  if (Track.Bitmap) return "null[picture];[picture][subtitles]overlay=eof_action=pass:format=yuv420";
  // A relative name could read as a protocol ("a:b.mkv"): the filter opens the file itself.
  std::string absolute = path;
  if (absolute.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + path;
  }
  // The size the subtitles were made for is the picture the file stores (upright, bars cut off):
  // libass scales them to the fitted picture and keeps its pixels' shape.
  const int w = picture.SourceWidth - picture.Crop.Left - picture.Crop.Right;
  const int h = picture.SourceHeight - picture.Crop.Top - picture.Crop.Bottom;
  std::string text = "subtitles=filename=" + EscapeFilterValue(absolute) + Format(":si=%d", Track.Number - 1);
  if (w > 0 && h > 0) text += Format(":original_size=%dx%d", w, h);
  return text;
}

std::string TSubtitlePlan::Options(const TPicturePlan& picture) const {
  if (Stream < 0 || !Track.Bitmap) return "";
  // The canvas shows the picture the crop keeps (in stored pixels: the pictures are not turned)
  // at the size it is fitted to; a subtitle placed in a bar that was cut comes up into it.
  const int w = picture.SourceWidth - picture.Crop.Left - picture.Crop.Right;
  const int h = picture.SourceHeight - picture.Crop.Top - picture.Crop.Bottom;
  return Format("subtitle_overlay=0:%d\r\nsubtitle_overlay_size=%dx%d\r\nsubtitle_overlay_area=%d:%d:%d:%d\r\n", Stream,
                picture.PictureWidth, picture.PictureHeight, picture.Crop.Left, picture.Crop.Top, w, h);
}

std::string TSubtitlePlan::Summary() const {
  if (Track.Number <= 0) return "none";
  std::string text = "track " + std::to_string(Track.Number) + " (" +
                     (Track.Language.empty() ? std::string("no language") : Track.Language) + ", " + Track.Codec + ")";
  return text + (Stream >= 0 ? " burned in" : ", not burned in: " + Unrendered);
}

std::string LanguageName(const std::string& key) {
  static const char* const kNames[][2] = {
      {"zho", "Chinese"},  {"eng", "English"},    {"jpn", "Japanese"}, {"kor", "Korean"},  {"fra", "French"},
      {"deu", "German"},   {"spa", "Spanish"},    {"ita", "Italian"},  {"rus", "Russian"}, {"por", "Portuguese"},
      {"nld", "Dutch"},    {"ara", "Arabic"},     {"hin", "Hindi"},    {"tha", "Thai"},    {"vie", "Vietnamese"},
      {"pol", "Polish"},   {"swe", "Swedish"},    {"tur", "Turkish"},  {"ukr", "Ukrainian"}};
  for (const auto& n : kNames)
    if (key == n[0]) return n[1];
  return key;
}

std::string TrackChoiceText(const TAudioPlan& audio, const TSubtitlePlan& subtitles) {
  std::string text;
  if (audio.Stream < 0) {
    text = "no sound";
  } else {
    text = LanguageName(LanguageKey(audio.Track.Language));
    if (text.empty()) text = "track " + std::to_string(audio.Track.Number);
  }
  if (subtitles.Stream < 0) return text;
  std::string name = LanguageName(LanguageKey(subtitles.Track.Language));
  return text + " \xc2\xb7 " + (name.empty() ? "subtitles " + std::to_string(subtitles.Track.Number) : name + " subtitles");
}

std::vector<TSubtitleChoice> SubtitleChoices(const TProbedInput& input) {
  std::vector<TSubtitleChoice> choices{{"none", "no subtitles"}};
  for (const TSubtitleTrack& t : input.SubtitleTracks) choices.push_back({std::to_string(t.Number), t.Description()});
  return choices;
}

}  // namespace qarv
