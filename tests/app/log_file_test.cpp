// The window's log file: rotation at its size cap, and which of the router's lines it keeps.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/log_file.h"
#include "avlib/ffmpeg.h"
#include "tests/fixtures/temp_folder.h"

namespace qarv {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A line that would pass the cap moves the file to ".1" first, replacing the one there: at most
// two files, the newer lines in the log itself, none lost across the two, the folder made, and a
// file already there counted as it stands.
TEST(LogFile, RotatesAtTheCapKeepingOnePreviousFile) {
  fixtures::TTempFolder temp("log-file");
  const fs::path path = temp.Path() / "cache/qarv-video-encode/test.log";
  {
    TRotatingLog log(path.string(), 40);
    for (const char* line : {"line 1 of eighteen", "line 2 of eighteen"}) EXPECT_TRUE(log.Write(line));
    EXPECT_EQ(Read(path), "line 1 of eighteen\nline 2 of eighteen\n");  // 38 bytes: under the cap
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
    EXPECT_TRUE(log.Write("line 3 of eighteen"));
    EXPECT_EQ(Read(path.string() + ".1"), "line 1 of eighteen\nline 2 of eighteen\n");
    EXPECT_EQ(Read(path), "line 3 of eighteen\n");
    for (const char* line : {"line 4 of eighteen", "line 5 of eighteen"}) EXPECT_TRUE(log.Write(line));
    EXPECT_EQ(Read(path.string() + ".1"), "line 3 of eighteen\nline 4 of eighteen\n");
    EXPECT_EQ(Read(path), "line 5 of eighteen\n");
    // A line longer than the cap is kept whole, in a file of its own.
    const std::string long_line(60, 'x');
    EXPECT_TRUE(log.Write(long_line));
    EXPECT_EQ(Read(path), long_line + "\n");
    EXPECT_EQ(Read(path.string() + ".1"), "line 5 of eighteen\n");
  }
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
  // The next run goes on from the file's size.
  fs::remove(path);
  std::ofstream(path) << std::string(30, 'y') << "\n";
  TRotatingLog again(path.string(), 40);
  EXPECT_TRUE(again.Write("twelve bytes"));
  EXPECT_EQ(Read(path), "twelve bytes\n");
  EXPECT_EQ(Read(path.string() + ".1"), std::string(30, 'y') + "\n");
}

void FeedLibrary(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LibraryLogCallback(nullptr, level, fmt, args);
  va_end(args);
}

// The libraries' and the engine's warnings and errors are kept, their information and chatter
// not; the program's own lines (no sender) from information up.
TEST(LogFile, TheWindowsRouteKeepsWarningsAndTheProgramsOwnLines) {
  fixtures::TTempFolder temp("log-route");
  const fs::path path = temp.Path() / "window.log";
  auto log = std::make_shared<TRotatingLog>(path.string());
  const int engine = 0;  // stands for a component logging with itself as the sender
  {
    TLogFileRoute route(log);
    FeedLibrary(AV_LOG_ERROR, "[%s @ 0x1234] moov atom not found\n", "mov,mp4,m4a,3gp,3g2,mj2");
    FeedLibrary(AV_LOG_WARNING, "a library warning\n");
    FeedLibrary(AV_LOG_INFO, "a library's information\n");
    DefaultLogger()->Log(&engine, llError, "the engine gives up");
    DefaultLogger()->Log(&engine, llInfo, "the engine's information");
    DefaultLogger()->Log(&engine, llVerbose, "the engine's chatter");
    DefaultLogger()->Log(nullptr, llInfo, "Converting a.mkv onto the player");
    DefaultLogger()->Log(nullptr, llVerbose, "the program's chatter");
    DefaultLogger()->Log(nullptr, llInfo, "\r\n");
  }
  DefaultLogger()->Log(nullptr, llError, "after the route is gone");
  std::vector<std::string> kept;
  std::istringstream in(Read(path));
  for (std::string line; std::getline(in, line);) kept.push_back(line.size() > 20 ? line.substr(20) : line);
  const std::vector<std::string> expected = {"[error] mov,mp4,m4a,3gp,3g2,mj2: moov atom not found",
                                             "[warning] qarv: a library warning", "[error] qarv: the engine gives up",
                                             "[info] qarv: Converting a.mkv onto the player"};
  EXPECT_EQ(kept, expected) << Read(path);
}

}  // namespace
}  // namespace qarv
