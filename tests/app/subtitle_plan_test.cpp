// The subtitle plan: which track is burned in (forced ones always, the user's language under
// sound in another, --subtitles), the filter that draws it inside the fitted picture, and the
// one line and the choices a window shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/audio_plan.h"
#include "app/input_probe.h"
#include "app/subtitle_plan.h"

using namespace qarv;

namespace {

// Builds a track that has no stream position yet: Number and Index are left for Input to assign.
// Bitmap comes from IsBitmapSubtitleCodec, so a case picks text or bitmap by its codec name alone.
TSubtitleTrack S(const char* language, bool forced = false, bool is_default = false, const char* codec = "subrip") {
  TSubtitleTrack t;
  t.Codec = codec;
  t.Bitmap = IsBitmapSubtitleCodec(codec);
  t.Language = language;
  t.Forced = forced;
  t.Default = is_default;
  return t;
}

// Stream 0 is the pictures, stream 1 one stereo track in `audio`; subtitle track n is stream n + 1.
TProbedInput Input(const char* audio, std::vector<TSubtitleTrack> subs, const std::string& request = "") {
  TProbedInput in;
  in.Path = "/films/a.mkv";
  in.VideoIndex = 0;
  // Null means no sound: AudioTracks stays empty and HasAudio is not set. An empty string is not
  // null and would give a track without a language.
  if (audio) {
    TAudioTrack a;
    a.Index = a.Number = 1;
    a.Channels = 2;
    a.Language = audio;
    in.AudioTracks.push_back(a);
    in.HasAudio = true;
  }
  // Number counts subtitle tracks from 1, Index counts streams. Index starts at 2 even when there
  // is no sound, so the tests can derive one from the other: track 2 is stream 3.
  for (size_t i = 0; i < subs.size(); ++i) {
    subs[i].Number = static_cast<int>(i) + 1;
    subs[i].Index = static_cast<int>(i) + 2;
  }
  in.SubtitleTracks = std::move(subs);
  in.SubtitleRequest = request;
  return in;
}

}  // namespace

TEST(SubtitlePlan, TheTrackBurnedIn) {
  const struct {
    const char* name;
    const char* locale;
    const char* audio;    // its language; null: no sound
    const char* request;  // --subtitles
    std::vector<TSubtitleTrack> tracks;
    int burned;  // its number; 0 none
  } cases[] = {
      {"foreign sound, the locale's subtitles", "zh", "jpn", "", {S("eng", false, true), S("chi")}, 2},
      {"the locale's by its 639-1 tag and region", "en", "jpn", "", {S("fre"), S("en-US")}, 2},
      {"of two in the locale's language, the default", "en", "jpn", "", {S("eng"), S("eng", false, true)}, 2},
      {"text before a bitmap track of the language", "en", "jpn", "", {S("eng", false, true, "hdmv_pgs_subtitle"), S("eng")}, 2},
      {"sound in the locale's language: none", "en", "eng", "", {S("eng", false, true), S("fre")}, 0},
      {"no subtitles in the locale's language: none", "de", "jpn", "", {S("eng", false, true)}, 0},
      {"C locale: none", "", "jpn", "", {S("eng", false, true)}, 0},
      {"no sound, the locale's subtitles", "en", nullptr, "", {S("eng")}, 1},
      {"forced, whatever the languages", "en", "eng", "", {S("eng"), S("jpn", true)}, 2},
      {"forced in the sound's language first", "zh", "eng", "", {S("fre", true), S("chi", true), S("eng", true)}, 3},
      {"forced in the locale's next", "zh", "eng", "", {S("fre", true), S("chi", true)}, 2},
      {"forced before the locale's full track", "zh", "jpn", "", {S("chi"), S("jpn", true)}, 2},
      {"--subtitles by number", "en", "eng", "2", {S("eng"), S("fre")}, 2},
      {"--subtitles by 639-2/B code, the full track over the forced", "en", "eng", "fre", {S("fra", true), S("fra")}, 2},
      {"--subtitles by a language with only a forced track", "en", "eng", "ger", {S("deu", true)}, 1},
      {"--subtitles none, even over a forced track", "en", "jpn", "none", {S("eng", true)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TProbedInput in = Input(c.audio, c.tracks, c.request);
    // The audio plan comes first because PlanSubtitles weighs the chosen sound's language against
    // the locale's; both take the same locale.
    const TAudioPlan audio = PlanAudio(in, c.locale);
    const TSubtitlePlan plan = PlanSubtitles(in, audio, c.locale);
    EXPECT_EQ(plan.Stream, c.burned ? c.burned + 1 : -1);
    // The number counts only when a stream is set, since a track that cannot be drawn stays in the
    // plan with Stream -1.
    EXPECT_EQ(plan.Stream >= 0 ? plan.Track.Number : 0, c.burned);
  }
}

// Bitmap subtitles go to the engine's overlay: their canvas shows what the crop keeps, at the
// fitted size. Those that cannot be drawn stay chosen, and the plan says why.
TEST(SubtitlePlan, BitmapTracksAreOverlaidAndTheUndrawableSaidSo) {
  TProbedInput in = Input("jpn", {S("eng", false, false, "dvd_subtitle")});
  TPicturePlan picture;
  picture.SourceWidth = 720;
  picture.SourceHeight = 480;
  // Left, top, right, bottom. 720 - 8 - 8 = 704 and 480 - 60 - 60 = 360, which with the offsets 8
  // and 60 gives the area 8:60:704:360 expected below. The overlay size is the fitted 704x272
  // instead.
  picture.Crop = {8, 60, 8, 60};
  picture.PictureWidth = 704;
  picture.PictureHeight = 272;
  TSubtitlePlan plan = PlanSubtitles(in, PlanAudio(in, "en"), "en");
  EXPECT_EQ(plan.Stream, 2);
  EXPECT_EQ(plan.Filter(in.Path, picture), "null[picture];[picture][subtitles]overlay=eof_action=pass:format=yuv420");
  EXPECT_EQ(plan.Options(picture),
            "subtitle_overlay=0:2\r\nsubtitle_overlay_size=704x272\r\nsubtitle_overlay_area=8:60:704:360\r\n");

  const struct {
    const char* name;
    const char* codec;
    int rotation;
    const char* path;
  } undrawable[] = {
      {"bitmap subtitles on turned pictures", "hdmv_pgs_subtitle", 90, "/films/a.mkv"},
      {"teletext", "dvb_teletext", 0, "/films/a.mkv"},
      {"a text track of a file named with a line break", "subrip", 0, "/films/two\nlines.mkv"},
  };
  for (const auto& c : undrawable) {
    SCOPED_TRACE(c.name);
    in = Input("jpn", {S("eng", false, false, c.codec)});
    in.Video.Rotation = c.rotation;
    // Set after Input, which writes a fixed path of its own.
    in.Path = c.path;
    plan = PlanSubtitles(in, PlanAudio(in, "en"), "en");
    EXPECT_EQ(plan.Track.Number, 1);
    // The chosen track and the drawn stream part here: whether anything is burned in must be read
    // from Stream, not from Track.Number.
    EXPECT_EQ(plan.Stream, -1);
    EXPECT_FALSE(plan.Unrendered.empty());
    EXPECT_EQ(plan.Filter(in.Path, picture), "");
    EXPECT_EQ(plan.Options(picture), "");
  }
}

TEST(SubtitlePlan, RequestsThatNameNoTrack) {
  // Taken through Input so that the tracks carry the numbers 1 and 2, which numeric requests are
  // matched against.
  const std::vector<TSubtitleTrack> tracks = Input("eng", {S("eng"), S("fre")}).SubtitleTracks;
  // 0 and 3 lie just outside the track numbers. The twenty nines exceed a 64-bit integer and must
  // come back as no track, neither wrapping to a valid number nor throwing.
  for (const char* request : {"0", "3", "99999999999999999999", "deu", "und", ""})
    EXPECT_FALSE(FindRequestedSubtitles(tracks, request).has_value()) << request;
  // The two-letter code finds the track tagged "fre". The result is a position in the vector,
  // counted from 0, so the track numbered 2 is 1 here.
  EXPECT_EQ(FindRequestedSubtitles(tracks, "fr"), 1u);
}

// Drawn on the picture once cropped, scaled and converted, before the frame's black: the
// subtitles stay inside the picture and are sized for the picture the file stores.
TEST(SubtitlePlan, TheFilterDrawsOnTheFittedPictureBeforeThePad) {
  TProbedInput in = Input("jpn", {S("fre"), S("eng")});
  const TSubtitlePlan plan = PlanSubtitles(in, PlanAudio(in, "en"), "en");
  TPicturePlan picture;
  picture.SourceWidth = 1920;
  picture.SourceHeight = 1080;
  // Leaves 1080 - 280 = 800 lines, hence original_size=1920x800. At 720 wide that is 800 * 720 /
  // 1920 = 300 high, and (480 - 300) / 2 = 90 lines of black go above it.
  picture.Crop = {0, 140, 0, 140};
  picture.PictureWidth = 720;
  picture.PictureHeight = 300;
  picture.Width = 720;
  picture.Height = 480;
  picture.PadTop = 90;
  const std::string burn = plan.Filter(in.Path, picture);
  // si counts subtitle tracks from 0: the English track is number 2 and stream 3, but si=1.
  EXPECT_EQ(burn, "subtitles=filename=/films/a.mkv:si=1:original_size=1920x800");
  EXPECT_EQ(picture.Filters(burn),
            "crop=iw-0:ih-280:0:140,scale=720:300:flags=bicubic:out_range=tv,format=yuv420p," + burn +
                ",pad=720:480:0:90:black,setsar=1");
}

TEST(SubtitlePlan, TheLineAndTheChoicesAWindowShows) {
  TProbedInput in = Input("jpn", {S("eng"), S("", true, false, "hdmv_pgs_subtitle")});
  // The request is needed to get the English track: left to itself the plan would prefer the
  // forced one.
  in.SubtitleRequest = "1";
  TAudioPlan audio = PlanAudio(in, "en");
  // The two escapes are the UTF-8 bytes of a middle dot. The space after them also ends the hex
  // escape, which would otherwise swallow any hex digits that followed.
  EXPECT_EQ(TrackChoiceText(audio, PlanSubtitles(in, audio, "en")), "Japanese \xc2\xb7 English subtitles");
  in.SubtitleRequest = "none";
  EXPECT_EQ(TrackChoiceText(audio, PlanSubtitles(in, audio, "en")), "Japanese");
  in.AudioTracks[0].Language = "";
  // Planned again after the language is cleared, so that the line falls back to the track's
  // number.
  audio = PlanAudio(in, "en");
  EXPECT_EQ(TrackChoiceText(audio, PlanSubtitles(in, audio, "en")), "track 1");

  const std::vector<TSubtitleChoice> choices = SubtitleChoices(in);
  // One choice for "none" and one per track, so a track's place in the list equals its number; the
  // loop below relies on this. It is an assertion because the elements are indexed next.
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].Request, "none");
  EXPECT_EQ(choices[2].Request, "2");
  EXPECT_EQ(choices[2].Text, "2: no language, hdmv_pgs_subtitle, forced");
  // Each choice, given back as the request, is what the plan takes.
  for (size_t i = 1; i < choices.size(); ++i) {
    // Starts from 1 to pass over "none". The request replaces the "none" left from above, and
    // choice 2 must lead back to track 2.
    in.SubtitleRequest = choices[i].Request;
    EXPECT_EQ(PlanSubtitles(in, audio, "en").Track.Number, static_cast<int>(i));
  }
}
