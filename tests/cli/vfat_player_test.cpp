// qarv-convert writing onto a real FAT32 player: the Linux kernel's own vfat driver in user-mode
// Linux (tests/fixtures/uml_vfat.h), on an image labelled as the player is and mounted as a
// desktop mounts it. What FAT refuses (the characters "*/:<>?\|, a name ending in a dot or a
// blank) and how its long names store UTF-8 only show on such a file system. What was written is
// read back after the unmount on the host, by mtools, a FAT reader of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decoder/ff_decoder.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"
#include "tests/fixtures/uml_vfat.h"

using namespace qarv;
namespace fs = std::filesystem;
using fixtures::kUmlFailed;
using fixtures::TFatImage;
using fixtures::TProgramRun;

// qarv-convert is built as the tests are.
#if defined(__SANITIZE_ADDRESS__)
#define QARV_CONVERT_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QARV_CONVERT_HAS_ASAN 1
#endif
#endif

namespace {

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class VfatPlayerTest : public testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TFFDecoder().LoadAVLib("")); }
  void SetUp() override {
#ifdef QARV_CONVERT_HAS_ASAN
    // Its shadow memory lies above the top of a UML process's address space.
    GTEST_SKIP() << "qarv-convert is built with AddressSanitizer, which cannot run in user-mode Linux";
#endif
    if (std::string why = TFatImage::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    image_.emplace(temp_ / "player.img", "Orvan Q3", 64, std::vector<std::string>{"Video"});
    ASSERT_TRUE(image_->Made()) << image_->Error();
  }

  // The folder UML shares with the host: the sources are read from it, the image is mounted in it.
  std::string Shared() const { return temp_.Path().string(); }
  std::string Player() const { return TFatImage::MountPoint(Shared()); }

  // A clip of the generator's 320x240 pictures, and its tone if `audio`, at `relative` in the
  // shared folder.
  std::string Clip(const fs::path& relative, double seconds, bool audio = true) const {
    fixtures::TClipSpec spec;
    spec.path = (temp_.Path() / relative).string();
    spec.video_codec = "libx264";
    spec.audio_codec = audio ? "aac" : "";
    spec.duration = seconds;
    fs::create_directories(fs::path(spec.path).parent_path());
    std::string error;
    EXPECT_TRUE(fixtures::MakeClip(spec, error)) << error;
    return spec.path;
  }

  // The output's name in the player's Video folder, from the path qarv-convert printed in UML;
  // "" when the path is not in that folder.
  std::string NameInVideo(const std::string& printed) const {
    const std::string folder = Player() + "/Video/";
    if (printed.rfind(folder, 0) != 0) return "";
    const std::string name = printed.substr(folder.size());
    return name.find('/') == std::string::npos ? name : "";
  }

  // The Video folder's entries as the image holds them after the unmount, sorted.
  std::vector<std::string> VideoFolder() const {
    std::vector<std::string> names;
    std::string error;
    EXPECT_TRUE(image_->List("Video", names, error)) << error;
    std::sort(names.begin(), names.end());
    return names;
  }

  // Video/NAME on the image is a whole MP4 of the player's kind, `seconds` long, with AAC sound
  // if `audio`, else none.
  void ExpectWholeMp4(const std::string& name, double seconds, bool audio = true) const {
    SCOPED_TRACE(name);
    const std::string copy = temp_ / ("copied-" + std::to_string(copies_++) + ".mp4");
    std::string error;
    ASSERT_TRUE(image_->CopyOut("Video/" + name, copy, error)) << error;
    TFFDecoder probe;
    ASSERT_TRUE(probe.LoadFile(copy)) << probe.LastErrMsg();
    EXPECT_EQ(probe.FirstVideoStreamInfo().CodecName.rfind("mpeg4", 0), 0u) << probe.FirstVideoStreamInfo().CodecName;
    const std::string sound = probe.FirstAudioStreamInfo().CodecName;
    if (audio) EXPECT_EQ(sound.rfind("aac", 0), 0u) << sound;
    else EXPECT_EQ(sound, "");
    EXPECT_NEAR(probe.FileStreamInfo().Duration, seconds * 1e6, 150000);
  }

  fixtures::TTempFolder temp_{"vfat"};
  std::optional<TFatImage> image_;
  mutable int copies_ = 0;
};

struct TSourceName {
  const char* label;  // the case's name
  const char* file;   // the source's name on the host
};

void PrintTo(const TSourceName& name, std::ostream* os) { *os << name.label; }

class VfatSourceNameTest : public VfatPlayerTest, public testing::WithParamInterface<TSourceName> {};

// A source whose name FAT could not hold converts all the same, under a name the player's file
// system keeps: the path printed is the file there, complete, and the only entry in Video (no
// temporary left beside it). Of the source's name, what comes before the first character FAT
// refuses is kept; a name FAT takes whole stays as it is.
TEST_P(VfatSourceNameTest, ConvertsUnderANameTheFileSystemKeeps) {
  const std::string file = GetParam().file;
  const std::string source = Clip(fs::path("sources") / file, 2.0);
  const TProgramRun run = image_->Run(Shared(), {QARV_CONVERT, "--device", Player(), source});
  ASSERT_NE(run.status, kUmlFailed) << run.err;
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string name = NameInVideo(LastLine(run.out));
  ASSERT_FALSE(name.empty()) << "printed: " << run.out;
  EXPECT_EQ(VideoFolder(), std::vector<std::string>{name});
  const std::string stem = fs::path(file).stem().string();
  const size_t refused = stem.find_first_of("\"*/:<>?\\|");
  if (refused == std::string::npos) {
    EXPECT_EQ(name, stem + ".mp4");
  } else {
    EXPECT_EQ(name.rfind(stem.substr(0, refused), 0), 0u) << name;
    EXPECT_EQ(fs::path(name).extension(), ".mp4") << name;
  }
  ExpectWholeMp4(name, 2.0);
  EXPECT_EQ(image_->Check(), "");
}

INSTANTIATE_TEST_SUITE_P(Sources, VfatSourceNameTest,
                         testing::Values(TSourceName{"Plain", "clip.mkv"},
                                         TSourceName{"Chinese", "第一集 预告.mkv"},
                                         TSourceName{"Colon", "Episode 1: Pilot.mkv"},
                                         TSourceName{"QuestionMark", "why?.mp4"},
                                         TSourceName{"EveryRefusedCharacter", "a\"b*c<d>e\\f|g.mkv"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Two conversions of different sources with the same name, started together in one UML and
// going on side by side (the same length, so that they also end together): both finish, under two
// names, and each file is its own source's (neither was written over by the other).
TEST_F(VfatPlayerTest, TwoSourcesOfOneNameConvertedAtOnceGiveTwoFiles) {
  const struct {
    const char* tag;
    fs::path source;
    bool audio;  // which source an output came from
  } jobs[] = {{"first", "sources/a/clip.mkv", true}, {"second", "sources/b/clip.mkv", false}};
  for (const auto& job : jobs) Clip(job.source, 2.0, job.audio);
  // In the shared folder ($2), each job's qarv-convert ($1) in the background, its output, errors
  // and status into files named after it. Each stops itself first; once both are stopped they go
  // on together, closer than two programs started one after the other are.
  std::string script = "cd \"$2\" || exit 1";
  for (const auto& job : jobs)
    script += std::string("; sh -c 'kill -STOP $$; exec \"$0\" --device \"$QARV_VFAT\" \"$1\"' \"$1\" '") +
              job.source.string() + "' >" + job.tag + ".out 2>" + job.tag + ".err & " + job.tag + "=$!";
  script += "; for p in $first $second; do until read -r _ _ state _ </proc/$p/stat && [ \"$state\" = T ]; do :; done; done"
            "; kill -CONT $first $second";
  for (const auto& job : jobs) script += std::string("; wait $") + job.tag + "; echo $? >" + job.tag + ".status";
  const TProgramRun run = image_->Run(Shared(), {"sh", "-c", script, "sh", QARV_CONVERT, Shared()});
  ASSERT_NE(run.status, kUmlFailed) << run.err;
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> names;
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.tag);
    const std::string base = temp_ / job.tag;
    EXPECT_EQ(ReadFile(base + ".status"), "0\n") << ReadFile(base + ".err");
    names.push_back(NameInVideo(LastLine(ReadFile(base + ".out"))));
    EXPECT_FALSE(names.back().empty()) << "printed: " << ReadFile(base + ".out");
  }
  EXPECT_NE(names[0], names[1]);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(VideoFolder(), sorted);
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty()) ExpectWholeMp4(names[i], 2.0, jobs[i].audio);
  EXPECT_EQ(image_->Check(), "");
}

}  // namespace
