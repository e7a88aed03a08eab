// Which sound goes onto the player, and how: the player has two small speakers, so a film's
// surround mix becomes stereo, and of several tracks it takes the one its user most likely wants
// (their language, else the file's default). Like the picture plan, the audio plan is derived from
// the probed input and used by the conversion, the size prediction and `qarv-convert --probe`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qarv {

struct TProbedInput;

// One audio track of the input, as the probe read it.
struct TAudioTrack {
  int Index = -1;        // the stream's index in the file
  int Number = 0;        // 1, 2, ...: its place among the file's audio tracks, as people count them
  std::string Codec;     // "aac", "ac3", ...
  int Channels = 0;      // 0 when the file does not say
  std::string Layout;    // "5.1(side)", "stereo", ...; empty when unknown
  int SampleRate = 0;    // 0 when unknown
  std::string Language;  // the file's own tag ("eng", "chi", "zh-CN"); empty when it has none
  std::string Title;
  bool Default = false, Forced = false;
  bool Commentary = false;  // flagged as a comment track, or "commentary" in its title

  // "2: eng, ac3, 5.1(side), 48000 Hz, default, "Director's commentary""
  std::string Description() const;
};

// Whether a track's title says it is a commentary ("Commentary", "Director's commentary").
bool IsCommentaryTitle(const std::string& title);

// What a language tag means, as one key per language: ISO 639-1 and both ISO 639-2 forms give
// the same (en, eng -> "eng"; zh, chi, zho, cmn -> "zho"; de, ger, deu -> "deu"), any region or
// script after '-' or '_' is left off (zh-CN, en_US), case does not matter. Empty for no
// language ("", und, mul, zxx, mis); a code the table does not know is its own key.
std::string LanguageKey(const std::string& tag);

// The language of the user's messages from the environment, as POSIX orders it: LC_ALL, then
// LC_MESSAGES, then LANG ("zh_CN.UTF-8" -> "zh"); empty for C and POSIX or when none is set.
std::string LocaleLanguage();

// The track `request` names among `tracks`: a number counts the tracks as Number does; anything
// else is a language code (ISO 639-1 or -2), which takes that language's track as the rules of
// PlanAudio would among its tracks. None when there is no such track.
std::optional<size_t> FindRequestedTrack(const std::vector<TAudioTrack>& tracks, const std::string& request);
// The track number a request of digits names (0 for one too long to be any); none for a request
// of anything else.
std::optional<long> RequestedNumber(const std::string& request);

struct TAudioPlan {
  int Stream = -1;       // the chosen track's stream index in the file; -1: no sound
  TAudioTrack Track;     // the chosen track
  int Channels = -1;     // on the player: 1 for mono, else 2; -1 when the track does not say
  bool Downmix = false;  // more than two channels, mixed into two
  int Rate = -1;         // on the player: the track's, at most 48000; -1 when it does not say
  std::string Why;       // "asked for", "the locale's language", "flagged default", "the first track"

  // The engine's resampler settings and audio filters ("af") for the downmix as "name=value"
  // lines (empty without one).
  std::string Options() const;
  // "track 2 (eng, 5.1) · stereo downmix", "track 1 (mono)", "none".
  std::string Summary() const;
};

// The sound for `input`: the track it asks for (TProbedInput::AudioRequest) when it names one,
// else one in the language `locale_language` (LanguageKey's sense) when there is one, else the
// one the file flags default, else the first; among several that qualify the default-flagged one,
// else the first; and a commentary loses to a track of its language that is none. Mono stays
// mono, stereo stays stereo, more channels become stereo; rates above 48 kHz become 48 kHz.
TAudioPlan PlanAudio(const TProbedInput& input, const std::string& locale_language);
// The same for the user's own locale (LocaleLanguage).
TAudioPlan PlanAudio(const TProbedInput& input);

}  // namespace qarv
