// Which subtitles are burned into the pictures: the player shows none of a file's own, so a film
// in a language its user does not speak keeps its subtitles only as part of the picture. Like the
// audio plan, the subtitle plan is derived from the probed input and used by the conversion, the
// size prediction and `qarv-convert --probe`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qarv {

struct TProbedInput;
struct TAudioPlan;
struct TPicturePlan;

// One subtitle track of the input, as the probe read it.
struct TSubtitleTrack {
  int Index = -1;        // the stream's index in the file
  int Number = 0;        // 1, 2, ...: its place among the file's subtitle tracks, as people count them
  std::string Codec;     // "subrip", "ass", "hdmv_pgs_subtitle", ...
  bool Bitmap = false;   // pictures (PGS, DVD, DVB), not text
  std::string Language;  // the file's own tag; empty when it has none
  std::string Title;
  bool Default = false, Forced = false;

  // "2: eng, subrip, forced, "Signs""
  std::string Description() const;
};

// Whether subtitles of a codec are pictures rather than text.
bool IsBitmapSubtitleCodec(const std::string& codec);

// The track `request` names among `tracks`: a number counts the tracks as Number does; anything
// else is a language code (ISO 639-1 or -2), which takes that language's forced track if it has
// one, else its default-flagged one, else its first. None when there is no such track.
std::optional<size_t> FindRequestedSubtitles(const std::vector<TSubtitleTrack>& tracks, const std::string& request);

struct TSubtitlePlan {
  int Stream = -1;         // the burned track's stream index in the file; -1: none
  TSubtitleTrack Track;    // the burned track
  std::string Why;         // "asked for", "forced", "the audio is not in the locale's language", ...
  std::string Unrendered;  // why a chosen track is not burned after all (Stream is then -1)

  // The libavfilter filter that draws the track onto pictures of `picture`'s fitted size, as the
  // video filter chain takes it ("subtitles=filename=...:si=1:original_size=1920x1080"); empty
  // when nothing is burned. `path` is the input file, escaped here for the graph's syntax.
  // Bitmap subtitles: the engine draws them onto a canvas of the fitted picture (Options), which
  // the filter overlays.
  std::string Filter(const std::string& path, const TPicturePlan& picture) const;
  // The engine's options for bitmap subtitles as "name=value" lines: the stream, and its canvas
  // showing the part of the stored picture the crop keeps at the fitted size. Empty otherwise.
  std::string Options(const TPicturePlan& picture) const;
  // "track 2 (eng, subrip) burned in", "none".
  std::string Summary() const;
};

// The subtitles for `input`, after `audio` chose its sound: the track it asks for
// (TProbedInput::SubtitleRequest: a track, or "none"); else a track flagged forced, in the
// audio's language when several are; else, when the audio is not in `locale_language`
// (LanguageKey's sense) and a track in it exists, that track (its default-flagged one, else its
// first); else none. A track that cannot be drawn (bitmap subtitles on turned pictures, teletext,
// a text track of a file whose name holds a line break) stays chosen, and Unrendered says why.
TSubtitlePlan PlanSubtitles(const TProbedInput& input, const TAudioPlan& audio, const std::string& locale_language);
// The same for the user's own locale (LocaleLanguage).
TSubtitlePlan PlanSubtitles(const TProbedInput& input, const TAudioPlan& audio);

// `text` as one value of a filter's options inside a filter graph description: escaped for the
// option parser (':' '\'' '\\') and then for the graph ('[' ']' ',' ';' '\'' '\\'), with blanks
// kept, so no file name can end the value, add an option or add a filter.
std::string EscapeFilterValue(const std::string& text);

// English names of the commonest languages ("Japanese"), by LanguageKey; the key itself for
// others, empty for none.
std::string LanguageName(const std::string& key);

// One line for people: what the player gets of the tracks: "Japanese · English subtitles",
// "English" (no subtitles), "track 2 · subtitles 1" (a track without a language is named by its
// number).
std::string TrackChoiceText(const TAudioPlan& audio, const TSubtitlePlan& subtitles);

// The choices of subtitles a user can be offered for `input`: "none" and each track, as the
// request that takes it (TProbedInput::SubtitleRequest) and its description.
struct TSubtitleChoice {
  std::string Request;  // "none", "1", "2", ...
  std::string Text;     // "no subtitles", "2: eng, subrip, forced"
};
std::vector<TSubtitleChoice> SubtitleChoices(const TProbedInput& input);

}  // namespace qarv
