// The window's log file: what the libraries said about a damaged input it converted, and the
// conversion's own lines, in the user's cache folder.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/private_bus.h"
#include "tests/fixtures/temp_folder.h"
#include "ui/main_form.h"
#include "ui/window_log.h"

namespace qarv::ui {
namespace {

namespace fs = std::filesystem;

// A player folder and a cache folder of the test's own, the log going to the latter.
class WindowLog : public ::testing::Test {
protected:
  WindowLog() { fs::create_directories(root / "player/Video"); }

  // Converts `input` in the window onto the player folder and gives back what the log file holds.
  std::string ConvertAndReadLog(const fs::path& input);

  fixtures::TTempFolder temp{"window-log"};
  const fs::path root = temp.Path();
  const fs::path cache = root / "cache";
  fixtures::TScopedEnv xdg{"XDG_CACHE_HOME", cache.string()};
};

std::string WindowLog::ConvertAndReadLog(const fs::path& input) {
  std::string path;
  {
    TWindowLog log;
    path = log.Path();
    EXPECT_EQ(path, (cache / "qarv-video-encode/qarv-video-encode.log").string());
    TfrmQarvVideoEncodeMain form(std::optional<std::string>((root / "player").string()));
    form.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.ScanCount() >= 1 && !form.Listing(); }, 20000));
    QSignalSpy ended(&form, &TfrmQarvVideoEncodeMain::ConversionEnded);
    form.HandleDroppedFiles({QUrl::fromLocalFile(QString::fromStdString(input.string()))});
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.CurrentScreen() == ScreenReady; }, 20000));
    if (form.CurrentScreen() != ScreenReady) return {};
    QTest::mouseClick(form.btnBeginEncode, Qt::LeftButton, {}, QPoint(60, 25));
    EXPECT_TRUE(ended.wait(60000));
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// How often the log tells how a conversion ended.
size_t OutcomeLines(const std::string& log) {
  size_t n = 0;
  for (const char* said : {"qarv: Converted ", "qarv: The conversion of ", "qarv: The conversion failed"})
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++n;
  return n;
}

TEST_F(WindowLog, ADamagedInputsConversionLeavesTheLibrariesWordsInTheCacheFolder) {
  // An H.264 clip with bits flipped from a third of it on: it opens and probes, and its
  // pictures make the decoder complain as it converts.
  std::ifstream in(fixtures::FixturePath("mkv_h264_vorbis"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  std::mt19937 random(5);
  std::uniform_int_distribution<int> bit(0, 7);
  std::uniform_int_distribution<int> chance(0, 499);
  for (size_t i = bytes.size() / 3; i < bytes.size(); ++i)
    if (chance(random) == 0) bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit(random)));
  const fs::path damaged = root / "damaged.mkv";
  std::ofstream(damaged, std::ios::binary) << bytes;

  const std::string log = ConvertAndReadLog(damaged);
  // Each line dated; the libraries' lines name their component, the program's own say "qarv".
  bool library_line = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ') << line;
    const size_t level = line.find("] ", 20);
    if (level == std::string::npos) continue;
    EXPECT_EQ(line.find("[info]"), line.find("[info] qarv: ")) << "only the program's own information: " << line;
    library_line |= (line.find(" [error] ") == 19 || line.find(" [warning] ") == 19) &&
                    line.compare(level + 2, 6, "qarv: ") != 0;
  }
  EXPECT_TRUE(library_line) << log;
  EXPECT_NE(log.find("[info] qarv: qarv-video-encode "), std::string::npos) << log;
  EXPECT_NE(log.find("[info] qarv: Converting " + damaged.string() + " onto the player"), std::string::npos) << log;
  const bool outcome = log.find("[info] qarv: Converted " + damaged.string() + " into ") != std::string::npos ||
                       log.find("[info] qarv: The conversion of " + damaged.string() + " failed") != std::string::npos;
  EXPECT_TRUE(outcome) << log;
  EXPECT_EQ(OutcomeLines(log), 1u) << log;
  EXPECT_EQ(log.find("[verbose]"), std::string::npos);
  EXPECT_EQ(log.find("[debug]"), std::string::npos);
}

// A conversion that fails is recorded once, with its reason: the session says how it ended, and
// the window does not say it again.
TEST_F(WindowLog, AFailedConversionIsRecordedOnceWithItsReason) {
  // An MP4 whose header is whole and whose media data is all zeros: it probes, and not one of
  // its pictures decodes.
  std::ifstream in(fixtures::FixturePath("mp4_h264_aac"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 16u);
  bool zeroed = false;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint32_t size = static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
                          static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
                          static_cast<uint8_t>(bytes[at + 3]);
    if (size < 8 || at + size > bytes.size()) break;
    if (bytes.compare(at + 4, 4, "mdat") == 0) {
      std::fill(bytes.begin() + static_cast<ptrdiff_t>(at + 8), bytes.begin() + static_cast<ptrdiff_t>(at + size), '\0');
      zeroed = true;
    }
    at += size;
  }
  ASSERT_TRUE(zeroed);
  const fs::path blank = root / "blank.mp4";
  std::ofstream(blank, std::ios::binary) << bytes;

  const std::string log = ConvertAndReadLog(blank);
  EXPECT_NE(log.find("qarv: The conversion of " + blank.string() + " failed (the input): " + blank.string() +
                     " gives no picture that can be decoded"),
            std::string::npos)
      << log;
  EXPECT_EQ(OutcomeLines(log), 1u) << log;
}

}  // namespace
}  // namespace qarv::ui
