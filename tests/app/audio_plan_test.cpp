// The audio plan: which track the player gets (the locale's language, the file's default,
// commentaries passed over, --audio), its channels and rate; the language codes behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_plan.h"
#include "app/input_probe.h"

using namespace qarv;

namespace {

// A stereo track of 48 kHz; numbered, and given a stream index of its own, by Input.
TAudioTrack T(const char* language, bool is_default = false, bool commentary = false, const char* title = "") {
  TAudioTrack t;
  t.Codec = "aac";
  t.Channels = 2;
  t.Layout = "stereo";
  t.SampleRate = 48000;
  t.Language = language;
  t.Title = title;
  t.Default = is_default;
  // Either sign is enough: a track without the flag still counts as a commentary when its title
  // says so.
  t.Commentary = commentary || IsCommentaryTitle(title);
  return t;
}

// Stream 0 is the pictures: track n is stream n.
TProbedInput Input(std::vector<TAudioTrack> tracks, const std::string& request = "") {
  TProbedInput in;
  in.VideoIndex = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    // Number and stream index are both i + 1, so the tests can compare a plan's track number and
    // its stream with one expected value.
    tracks[i].Number = static_cast<int>(i) + 1;
    tracks[i].Index = static_cast<int>(i) + 1;
  }
  in.HasAudio = !tracks.empty();
  in.AudioTracks = std::move(tracks);
  in.AudioRequest = request;
  return in;
}

// Sets (or, for null, unsets) an environment variable for the life of the object.
class TEnv {
public:
  TEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was not set before is unset again, not left empty, so later tests see the
  // environment as it was.
  ~TEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(AudioPlan, LanguageCodesOfOneLanguageShareTheirKey) {
  const struct {
    const char* tag;
    const char* key;
  } cases[] = {
      {"eng", "eng"}, {"en", "eng"},  {"EN", "eng"},  {"en-US", "eng"}, {"en_GB", "eng"},
      {"zh", "zho"},  {"chi", "zho"}, {"zho", "zho"}, {"cmn", "zho"},   {"zh-CN", "zho"}, {"zh-Hans", "zho"},
      {"de", "deu"},  {"ger", "deu"}, {"deu", "deu"}, {"fre", "fra"},   {"fr", "fra"},    {"FRA", "fra"},
      {"nob", "nor"}, {"ja", "jpn"},
      // No language at all.
      {"", ""}, {"und", ""}, {"mul", ""}, {"zxx", ""},
      // A code the table lacks stands for itself.
      {"yue", "yue"}, {"tlh", "tlh"},
  };
  // Case, region and script make no difference, and the two- and three-letter forms meet in one
  // key: "zh-Hans", "chi" and "cmn" all give "zho". Tags that name no language give an empty key.
  for (const auto& c : cases) EXPECT_EQ(LanguageKey(c.tag), c.key) << c.tag;
}

TEST(AudioPlan, TheLocaleLanguageComesFromTheEnvironmentInPosixOrder) {
  // LC_ALL goes before LC_MESSAGES, and that before LANG. An empty value is passed over, but
  // "POSIX" in LC_MESSAGES ends the search: the result is no language, although LANG says en_US.
  const struct {
    const char *all, *messages, *lang;
    const char* language;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh"},
      {nullptr, nullptr, "en_US", "en"},
      {nullptr, "de_DE.UTF-8", "en_US.UTF-8", "de"},
      {"fr_FR@euro", "de_DE.UTF-8", "en_US.UTF-8", "fr"},
      {"", "", "ja_JP.UTF-8", "ja"},  // empty is unset
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, "POSIX", "en_US.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(no LANG)");
    // Null unsets a variable, so the tester's own locale cannot leak into a case. The objects
    // restore all three at the end of each round.
    TEnv all("LC_ALL", c.all), messages("LC_MESSAGES", c.messages), lang("LANG", c.lang);
    EXPECT_EQ(LocaleLanguage(), c.language);
  }
}

TEST(AudioPlan, TheTrackPeopleWant) {
  // A request decides first, then the locale's language, then the default flag, then file order.
  // Within a language a plain track goes before a commentary. With no language, a default
  // commentary gives way to a plain track of its own language: of an English default commentary,
  // French and English, the third is chosen, not the second. Without such a track the commentary
  // stays.
  const struct {
    const char* name;
    const char* locale;   // the user's language
    const char* request;  // --audio
    std::vector<TAudioTrack> tracks;
    int chosen;  // its number
  } cases[] = {
      {"Chinese by its 639-2/B tag", "zh", "", {T("eng", true), T("chi")}, 2},
      {"Chinese by its 639-2/T tag", "zh", "", {T("eng", true), T("zho")}, 2},
      {"Mandarin", "zh", "", {T("eng", true), T("cmn")}, 2},
      {"Chinese by its 639-1 tag and region", "zh", "", {T("eng", true), T("zh-CN")}, 2},
      {"English over the default", "en", "", {T("fre", true), T("eng")}, 2},
      {"of two in the language, the default", "en", "", {T("eng"), T("eng", true)}, 2},
      {"a flagged commentary loses to its language's track", "en", "", {T("eng", true, true), T("eng")}, 2},
      {"a commentary by its title", "en", "", {T("eng", true, false, "Director's Commentary"), T("eng")}, 2},
      {"a commentary in the language beats other languages", "zh", "", {T("eng", true), T("chi", false, true)}, 2},
      {"no track in the language: the default", "de", "", {T("eng"), T("fra", true)}, 2},
      {"no language and no default: the first", "de", "", {T("eng"), T("fra")}, 1},
      {"C locale: the default", "", "", {T("eng"), T("fra", true)}, 2},
      {"a default commentary gives way", "", "", {T("eng", true, true), T("fra"), T("eng")}, 3},
      {"a first commentary without language gives way", "", "", {T("", false, true), T("")}, 2},
      {"a first commentary with no plain track of its language stays", "", "", {T("eng", false, true), T("fra")}, 1},
      {"--audio by number", "en", "2", {T("eng", true), T("fre")}, 2},
      {"--audio by number takes a commentary too", "en", "2", {T("eng"), T("eng", false, true)}, 2},
      {"--audio by 639-1 code", "en", "fr", {T("eng", true), T("fre")}, 2},
      {"--audio by the other 639-2 form, in capitals", "en", "FRA", {T("eng", true), T("fre")}, 2},
      {"--audio by language passes commentaries over", "fr", "eng", {T("fre", true), T("eng", false, true), T("eng")},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracks are copied into Input, which numbers them from 1 in the order listed.
    const TAudioPlan plan = PlanAudio(Input(c.tracks, c.request), c.locale);
    EXPECT_EQ(plan.Track.Number, c.chosen);
    EXPECT_EQ(plan.Stream, c.chosen);
  }
  // An input without audio is no error: the plan has stream -1 and says "none".
  EXPECT_EQ(PlanAudio(Input({}), "en").Stream, -1);
  EXPECT_EQ(PlanAudio(Input({}), "en").Summary(), "none");
}

TEST(AudioPlan, RequestsThatNameNoTrack) {
  const std::vector<TAudioTrack> tracks = Input({T("eng"), T("fre")}).AudioTracks;
  // Two tracks exist, so "0" and "3" lie just outside the range, and the twenty-digit number is
  // too large for 64 bits. "deu" is a real language that no track has, "und" stands for no
  // language, and "e" is no code.
  for (const char* request : {"0", "3", "99999999999999999999", "deu", "und", "e", ""})
    EXPECT_FALSE(FindRequestedTrack(tracks, request).has_value()) << request;
  // Requests count from 1, while the result is a place in the vector: "1" gives 0, and "fr" gives
  // 1 by matching the tag "fre".
  EXPECT_EQ(FindRequestedTrack(tracks, "1"), 0u);
  EXPECT_EQ(FindRequestedTrack(tracks, "fr"), 1u);
}

TEST(AudioPlan, MonoStaysMonoStereoStereoMoreChannelsMixToStereoAtMost48kHz) {
  // Rates above 48000 Hz come down to it and lower ones are kept, 22050 included. More than two
  // channels become two, so 2.1 is a downmix as well, with or without a layout name. A track of
  // unknown channels and rate yields -1 for both and no downmix.
  const struct {
    int channels;
    const char* layout;
    int rate;
    int out_channels, out_rate;
    bool downmix;
    const char* summary;
  } cases[] = {
      {1, "mono", 44100, 1, 44100, false, "track 1 (eng, mono)"},
      {2, "stereo", 48000, 2, 48000, false, "track 1 (eng, stereo)"},
      {2, "stereo", 22050, 2, 22050, false, "track 1 (eng, stereo)"},
      {2, "stereo", 96000, 2, 48000, false, "track 1 (eng, stereo) \xc2\xb7 96000 -> 48000 Hz"},
      {3, "2.1", 44100, 2, 44100, true, "track 1 (eng, 2.1) \xc2\xb7 stereo downmix"},
      {6, "5.1(side)", 48000, 2, 48000, true, "track 1 (eng, 5.1(side)) \xc2\xb7 stereo downmix"},
      {8, "7.1", 96000, 2, 48000, true, "track 1 (eng, 7.1) \xc2\xb7 stereo downmix \xc2\xb7 96000 -> 48000 Hz"},
      {6, "", 48000, 2, 48000, true, "track 1 (eng, 6 channels) \xc2\xb7 stereo downmix"},
      {0, "", 0, -1, -1, false, "track 1 (eng)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    TAudioTrack t = T("eng");
    t.Channels = c.channels;
    t.Layout = c.layout;
    t.SampleRate = c.rate;
    const TAudioPlan plan = PlanAudio(Input({t}), "en");
    EXPECT_EQ(plan.Channels, c.out_channels);
    EXPECT_EQ(plan.Rate, c.out_rate);
    EXPECT_EQ(plan.Downmix, c.downmix);
    // The bytes c2 b7 are the middle dot in UTF-8. It separates the notes, which appear only for
    // what is changed: at 96000 Hz 7.1 has two of them, stereo one.
    EXPECT_EQ(plan.Summary(), c.summary);
    // Only a downmix sets the resampler (the centre and surrounds at -3 dB, no LFE, mixed in
    // floating point, unscaled) and a limiter.
    EXPECT_EQ(plan.Options(), c.downmix ? "clev=0.7071\r\nslev=0.7071\r\nlfe_mix_level=0\r\ninternal_sample_fmt=fltp\r\n"
                                          "af=alimiter=limit=0.6:attack=5:release=100:level=0:latency=1\r\n"
                                        : "");
  }
}
