// The output file on the player: names FAT32 and exFAT store, the hidden file and its exclusive
// move to a free name, leftovers, and whether a predicted size can be written at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <set>

#include "app/output_file.h"
#include "app/size_estimate.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// UTF-16 units of a valid UTF-8 name.
size_t Units(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if ((c & 0xF8) == 0xF0) ++n;  // a character outside the BMP takes a surrogate pair
  }
  return n;
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(PlayerNames, WhatFatRefusesBecomesWhatItStores) {
  const struct {
    std::string input, name;
  } cases[] = {
      {"/in/Episode 1: Pilot.mkv", "Episode 1\uFF1A Pilot.mp4"},
      {"/in/why?.mp4", "why\uFF1F.mp4"},
      {"/in/say \"hi\".mkv", "say \uFF02hi\uFF02.mp4"},
      {"/in/a*b", "a\uFF0Ab.mp4"},
      {"/in/<>.avi", "\uFF1C\uFF1E.mp4"},
      {"/in/|.avi", "\uFF5C.mp4"},
      {"/in/back\\slash.avi", "back\uFF3Cslash.mp4"},
      {"/in/caf\xe9.avi", "caf\u00e9.mp4"},               // Latin-1, not UTF-8
      {"/in/cut\xe4\xb8.avi", "cut\u00e4\u00b8.mp4"},     // a sequence cut short
      {"/in/tab\there\x7f.mkv", "tab here.mp4"},          // controls become spaces, trailing ones go
      {"/in/a\xc2\x85z.mkv", "a z.mp4"},                 // a C1 control
      {"/in/trailing. .mkv", "trailing.mp4"},
      {"/in/.hidden.mkv", "hidden.mp4"},
      {"/in/.mkv", "video.mp4"},
      {"/in/...", "video.mp4"},
      {"/in/my.video.avi", "my.video.mp4"},
      {"/in/noext", "noext.mp4"},
      {"/in/\xe6\x97\xa5\xe6\x9c\xac.mkv", "\u65e5\u672c.mp4"},  // valid text is left alone
      {"/in/" + Repeat("a", 300) + ".mkv", Repeat("a", 251) + ".mp4"},
      {"/in/" + Repeat("\xf0\x9f\x98\x80", 200) + ".mkv", Repeat("\xf0\x9f\x98\x80", 125) + ".mp4"},
      {"/in/" + Repeat("a", 250) + " .mkv", Repeat("a", 250) + ".mp4"},
  };
  for (const auto& c : cases) {
    const std::string name = PlayerFileName(c.input);
    EXPECT_EQ(name, c.name) << c.input;
    EXPECT_LE(Units(name), 255u) << c.input;
  }
}

TEST(PlayerNames, SuffixesAndExtensionSurviveTheLengthLimit) {
  EXPECT_EQ(CandidateName("clip.mp4", 0), "clip.mp4");
  EXPECT_EQ(CandidateName("clip.mp4", 3), "clip(1)(2)(3).mp4");
  const std::string longest = Repeat("a", 251) + ".mp4";
  EXPECT_EQ(CandidateName(longest, 2), Repeat("a", 245) + "(1)(2).mp4");
  // A cut that would end the name in a space leaves the space out too.
  EXPECT_EQ(CandidateName(Repeat("a", 247) + " bcd.mp4", 1), Repeat("a", 247) + "(1).mp4");
  // The parts of a video: their number stays whole with the extension, and the "(n)" of a taken
  // name comes after it.
  EXPECT_EQ(PartFileName("Film.mp4", 2), "Film part 2.mp4");
  EXPECT_EQ(PartFileName(longest, 12), Repeat("a", 243) + " part 12.mp4");
  EXPECT_EQ(CandidateName(PartFileName("Film.mp4", 1), 1), "Film part 1(1).mp4");
  EXPECT_TRUE(SameNameOnPlayer("Clip.MP4", "clip.mp4"));
  EXPECT_FALSE(SameNameOnPlayer("clip(1).mp4", "clip.mp4"));
}

class OutputFileTest : public testing::Test {
protected:
  std::string Dir() const { return temp_.Path().string() + "/"; }
  fixtures::TTempFolder temp_{"output"};
};

// The hidden file is made exclusively and moved to the first name free in any case; nothing that
// was there is replaced, and two files wanting one name get two.
TEST_F(OutputFileTest, CommitTakesAFreeNameAndReplacesNothing) {
  std::ofstream(temp_.Path() / "Clip.MP4") << "theirs";
  fs::create_directory(temp_.Path() / "clip(1).mp4");
  TOutputFile a, b;
  std::string error;
  int err = 0;
  ASSERT_TRUE(a.Create(Dir(), error, err)) << error;
  ASSERT_TRUE(b.Create(Dir(), error, err)) << error;
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_TRUE(IsTemporaryOutputName(fs::path(a.Path()).filename().string())) << a.Path();
  std::ofstream(a.Path()) << "a";
  std::ofstream(b.Path()) << "b";
  std::string final_a, final_b;
  ASSERT_TRUE(a.Commit("clip.mp4", final_a, error)) << error;
  ASSERT_TRUE(b.Commit("clip.mp4", final_b, error)) << error;
  EXPECT_EQ(final_a, Dir() + "clip(1)(2).mp4");
  EXPECT_EQ(final_b, Dir() + "clip(1)(2)(3).mp4");
  EXPECT_EQ(Entries(temp_.Path()),
            (std::set<std::string>{"Clip.MP4", "clip(1).mp4", "clip(1)(2).mp4", "clip(1)(2)(3).mp4"}));
  std::string text;
  std::ifstream(temp_.Path() / "Clip.MP4") >> text;
  EXPECT_EQ(text, "theirs");
  std::ifstream(final_a) >> text;
  EXPECT_EQ(text, "a");
  b.Remove();  // a committed file is still the object's own to remove
  EXPECT_FALSE(fs::exists(final_b));
}

TEST_F(OutputFileTest, CreateSaysWhyInWords) {
  TOutputFile out;
  std::string error;
  int err = 0;
  EXPECT_FALSE(out.Create(Dir() + "missing/", error, err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(error, "the player's Video folder is gone");
  const struct {
    int err;
    const char* says;
  } words[] = {{EINVAL, "does not accept this name"}, {ENAMETOOLONG, "too long"}, {EFBIG, "4 GB on FAT32"},
               {ENOSPC, "full"},  {EROFS, "read-only"}, {EIO, "input/output error"}, {EACCES, "no permission"}};
  for (const auto& w : words) EXPECT_NE(PlayerErrorText(w.err).find(w.says), std::string::npos) << w.err;
}

// Hidden files no running conversion holds are leftovers; one still held, one made an instant ago
// and not yet written, and every other file are not.
TEST_F(OutputFileTest, LeftoversAreTheUnheldHiddenFiles) {
  auto running = std::make_unique<TOutputFile>();
  std::string error;
  int err = 0;
  ASSERT_TRUE(running->Create(Dir(), error, err)) << error;
  std::ofstream(running->Path()) << "being written";
  std::ofstream(temp_.Path() / ".qarv-killed.part") << "no index";
  std::ofstream(temp_.Path() / ".qarv-fresh.part");  // empty and new: its maker may lock it next
  std::ofstream(temp_.Path() / "video.mp4") << "a video";
  std::ofstream(temp_.Path() / ".other.part") << "not ours";
  const std::vector<TLeftover> found = FindLeftovers(Dir());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, Dir() + ".qarv-killed.part");
  EXPECT_EQ(found[0].Bytes, 8);
  EXPECT_EQ(RemoveLeftovers(Dir()).size(), 1u);
  EXPECT_EQ(Entries(temp_.Path()), (std::set<std::string>{fs::path(running->Path()).filename().string(),
                                                           ".qarv-fresh.part", "video.mp4", ".other.part"}));
  // Once its conversion is gone, the file it was writing is a leftover too.
  const std::string was_running = running->Path();
  running.reset();
  const std::vector<TLeftover> after = FindLeftovers(Dir());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Path, was_running);
}

TEST(FitCheck, MarginAndTheLargestFatFile) {
  const struct {
    const char* what;
    int64_t predicted, free;
    bool fat32, fits, too_large;
    int parts;
    const char* says;
  } cases[] = {
      {"ample room", 10000000, 20000000, true, true, false, 1, ""},
      {"within the prediction's error", 19500000, 20000000, true, false, false, 1,
       "needs about 23 MB, the player has 20 MB free"},
      // 5.2 GB with the margin: two parts of at most 3 GB planned, each well within a file.
      {"over 4 GB on FAT32", 4530000000, 6400000000, true, true, true, 2, ""},
      {"over 4 GB on FAT32, short of room", 4530000000, 5000000000, true, false, true, 2,
       "needs about 5210 MB, the player has 5000 MB free"},
      {"over 4 GB on exFAT", 4530000000, 6400000000, false, true, false, 1, ""},
      {"no prediction", -1, 1000, true, true, false, 1, ""},
      {"free space unknown", 1000000, -1, false, true, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TFitCheck fit = CheckFits(c.predicted, c.free, 32768, c.fat32);
    EXPECT_EQ(fit.Fits, c.fits);
    EXPECT_EQ(fit.TooLargeForOneFile, c.too_large);
    EXPECT_EQ(fit.Parts, c.parts);
    if (*c.says) EXPECT_NE(fit.Why.find(c.says), std::string::npos) << fit.Why;
    else EXPECT_EQ(fit.Why, "");
  }
}
