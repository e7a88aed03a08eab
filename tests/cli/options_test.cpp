// qarv-convert's command line as a terminal user meets it: options in any order, named usage
// errors, the progress line on a terminal and on a pipe, --quiet and --verbose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/json.h"
#include "cli/messages.h"
#include "decoder/ff_decoder.h"
#include "tests/fixtures/long_clip.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

extern char** environ;

using namespace qarv;
namespace fs = std::filesystem;

namespace {

struct TRun {
  int status = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<char*> Argv(std::vector<std::string>& all) {
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int StatusOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs qarv-convert with standard output into a file and standard error into a file (a pipe's
// part: not a terminal) or, with `tty`, into a pseudo-terminal whose output is taken as it is
// written (no newline translation, so what the program writes is what is seen).
TRun RunCli(std::vector<std::string> args, const fs::path& dir, bool tty = false) {
  args.insert(args.begin(), QARV_CONVERT);
  std::vector<char*> argv = Argv(args);
  const std::string out_path = (dir / "stdout").string(), err_path = (dir / "stderr").string();
  TRun run;
  pid_t pid;
  if (!tty) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return run;
    run.status = StatusOf(pid);
    run.err = ReadAll(err_path);
  } else {
    termios raw{};
    ::cfmakeraw(&raw);
    int master = -1;
    pid = ::forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    // The terminal's end reads EIO once the program and its children have closed it.
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) != 0;) {
      if (n > 0) run.err.append(buf, n);
      else if (errno != EINTR) break;
    }
    ::close(master);
    run.status = StatusOf(pid);
  }
  run.out = ReadAll(out_path);
  return run;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

class OptionsTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(TFFDecoder().LoadAVLib(""));
    // The texts asserted are the English ones, whatever locale the tests run under.
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
  static void TearDownTestSuite() { ::unsetenv("LC_ALL"); }
  void SetUp() override { fs::create_directories(Player() + "/Video"); }
  std::string Player() const { return temp_ / "player"; }
  fixtures::TTempFolder temp_{"cli-options"};
};

}  // namespace

TEST_F(OptionsTest, OptionsInAnyOrderAndNamedUsageErrors) {
  const std::string clip = fixtures::FixturePath("mp4_h264_aac");
  const std::string odd = temp_ / "-odd.mp4";
  fs::copy_file(clip, odd);
  const std::string P = Player();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;  // a usage error's line on standard error; for status 0, the start of standard output
  } cases[] = {
      {{"--force", "--device", P, clip}, 0, "/"},
      {{"--device", P, "--force", clip}, 0, "/"},
      {{clip, "-f", "-d", P}, 0, "/"},
      {{"-fd", P, clip}, 0, "/"},
      {{"--device=" + P, "--", odd}, 0, "/"},
      {{"-h"}, 0, "usage: qarv-convert "},
      {{"--help"}, 0, "usage: qarv-convert "},
      {{"--list", "--help"}, 0, "usage: qarv-convert "},
      {{"--forse", clip}, 2, "qarv-convert: unknown option --forse"},
      {{"-x", clip}, 2, "qarv-convert: unknown option -x"},
      {{"--e"}, 2, "qarv-convert: ambiguous option --e (--estimate, --eject)"},
      {{"--force=yes", clip}, 2, "qarv-convert: --force takes no value"},
      {{clip, "--device"}, 2, "qarv-convert: --device needs a folder"},
      {{clip, "-d"}, 2, "qarv-convert: --device needs a folder"},
      {{"--device", "", clip}, 2, "qarv-convert: --device needs a folder"},
      {{clip, "--audio"}, 2, "qarv-convert: --audio needs a language code or a track number"},
      {{"-d", P, "-d", P, clip}, 2, "qarv-convert: --device given twice"},
      {{"--probe"}, 2, "qarv-convert: --probe takes one file"},
      {{"--probe", clip, clip}, 2, "qarv-convert: --probe takes one file"},
      {{"--estimate"}, 2, "qarv-convert: --estimate takes one file"},
      {{"--thumbnail", clip}, 2, "qarv-convert: --thumbnail takes a file and the picture to write (FILE OUT.bmp)"},
      {{"--list", "--probe", clip}, 2, "qarv-convert: --list and --probe cannot be combined"},
      {{"-l", "-l"}, 2, "qarv-convert: --list given twice"},
      {{"--list", clip}, 2, "qarv-convert: --list takes no file"},
      {{"-d", P, "--estimate", clip}, 2, "qarv-convert: --device does not go with --estimate"},
      {{"-f", "--probe", clip}, 2, "qarv-convert: --force does not go with --probe"},
      {{"-q", "-v", clip}, 2, "qarv-convert: --quiet and --verbose cannot be combined"},
      {{}, 2, "qarv-convert: no file to convert"},
      {{"-d", P, "--audio", "1", "--eject"}, 2, "qarv-convert: --audio needs a file to convert"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const TRun run = RunCli(c.args, temp_.Path());
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.out.rfind(c.said, 0), 0u) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, std::string(c.said) + "\nTry 'qarv-convert --help'.\n");
    }
  }
  // After "--" a name that looks like an option is a file: this one is not media (status 3).
  const TRun dashes = RunCli({"-d", P, "--", "--forse"}, temp_.Path());
  EXPECT_EQ(dashes.status, 3) << dashes.err;
  EXPECT_EQ(dashes.err.find("unknown option"), std::string::npos) << dashes.err;
}

TEST_F(OptionsTest, ProgressTextsInEitherLanguage) {
  const struct {
    const char* lang;
    int64_t current_us, total_us;
    int fps;
    int64_t left;
    const char* text;
  } cases[] = {
      {"C.UTF-8", 42500000, 100000000, 87, 83, "progress 42.5 %  87 fps  1:23 left"},
      {"en_GB.UTF-8", 1000000, 3000000, 30, -1, "progress 33.3 %  30 fps"},
      {"C", 50000000, 100000000, 5, 3725, "progress 50.0 %  5 fps  1:02:05 left"},
      {"C", 83000000, -1, 87, -1, "converted 1:23  87 fps"},
      {"zh_CN.UTF-8", 42500000, 100000000, 87, 83,
       "\xe8\xbf\x9b\xe5\xba\xa6:42.5%  FPS:87/\xe7\xa7\x92  \xe5\x89\xa9\xe4\xbd\x99 1:23"},
      {"zh_TW", 83000000, 0, 87, -1, "\xe5\xb7\xb2\xe8\xbd\xac\xe6\x8d\xa2 1:23  FPS:87/\xe7\xa7\x92"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    ::setenv("LC_ALL", c.lang, 1);
    EXPECT_EQ(cli::ProgressText(c.current_us, c.total_us, c.fps, c.left), c.text);
  }
  // LC_ALL first, then LC_MESSAGES, then LANG; an empty one counts as unset.
  const struct {
    const char *all, *messages, *lang;
    bool chinese;
  } order[] = {{"", "zh_CN.UTF-8", "en_US.UTF-8", true},
               {"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", false},
               {"", "", "zh_CN.UTF-8", true},
               {"", "", "", false}};
  for (const auto& o : order) {
    ::setenv("LC_ALL", o.all, 1);
    ::setenv("LC_MESSAGES", o.messages, 1);
    ::setenv("LANG", o.lang, 1);
    EXPECT_EQ(cli::ChineseMessages(), o.chinese) << o.all << " / " << o.messages << " / " << o.lang;
  }
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
}

// On a terminal the reports share one line, each drawn over the last; on a pipe each has a line of
// its own; --quiet leaves only the result.
TEST_F(OptionsTest, ProgressOnATerminalOnAPipeAndQuiet) {
  const std::string clip = temp_ / "long.mkv";
  std::string error;
  ASSERT_TRUE(fixtures::MakeLongClip(clip, error)) << error;
  const struct {
    const char* name;
    bool tty, quiet;
  } cases[] = {{"terminal", true, false}, {"pipe", false, false}, {"quiet terminal", true, true},
               {"quiet pipe", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-d", Player(), clip};
    if (c.quiet) args.insert(args.begin(), "--quiet");
    const TRun run = RunCli(args, temp_.Path(), c.tty);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(Player() + "/Video/long", 0), 0u) << run.out;
    if (c.quiet) {
      EXPECT_EQ(run.err, "");
      continue;
    }
    const size_t reports = Count(run.err, "progress ");
    EXPECT_GE(reports, 2u) << run.err;  // a minute of 720p is reported on more than once
    EXPECT_NE(run.err.find("progress 100.0 %"), std::string::npos) << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.err);
    for (std::string l; std::getline(in, l);)
      if (l.find("progress ") != std::string::npos) lines.push_back(l);
    if (c.tty) {
      ASSERT_EQ(lines.size(), 1u) << run.err;
      EXPECT_EQ(Count(lines[0], "\r"), reports) << run.err;
      EXPECT_EQ(Count(lines[0], "\r"), Count(lines[0], "\x1b[K")) << run.err;  // each erases what it does not cover
    } else {
      EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
      EXPECT_EQ(lines.size(), reports) << run.err;
      for (const std::string& l : lines) EXPECT_EQ(l.rfind("progress ", 0), 0u) << l;
    }
    EXPECT_NE(run.err.find("\nwriting to the player\xe2\x80\xa6\n"), std::string::npos) << run.err;
  }
}

// The libraries' own words about a damaged file, with their level and component, and only when
// asked for; each -v more shows a level more.
TEST_F(OptionsTest, VerboseShowsTheLibrariesMessages) {
  const std::string damaged = fixtures::FixturePath("damaged_mp4");
  const std::string clip = fixtures::FixturePath("mp4_h264_aac");
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {{damaged}, 3, {}, {"[error]", "[warning]", "[info]", "[debug]"}},
      {{"-v", damaged}, 3, {"[error] mov,mp4,m4a,3gp,3g2,mj2: moov atom not found\n"}, {"[info]", "[debug]"}},
      {{"--verbose", "--verbose", "--verbose", clip}, 0, {"[debug] h264: "}, {" @ 0x"}},
      {{"-vv", clip}, 0, {"[info] "}, {"[debug]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-d", Player()});
    SCOPED_TRACE(args[2]);
    const TRun run = RunCli(args, temp_.Path());
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& s : c.shown) EXPECT_NE(run.err.find(s), std::string::npos) << s << "\n" << run.err;
    for (const std::string& s : c.hidden) EXPECT_EQ(run.err.find(s), std::string::npos) << s << "\n" << run.err;
  }
}

// What --json writes of a text: valid UTF-8 as it is, the characters JSON cannot hold raw
// escaped, and every byte outside a valid UTF-8 sequence as its Latin-1 character.
TEST(JsonText, StringsAndSeconds) {
  const struct {
    const char* text;
    const char* json;
  } strings[] = {
      {"plain name.mkv", "\"plain name.mkv\""},
      {"\xe8\xa7\x86\xe9\xa2\x91 \xf0\x9f\x8e\xac\x7f", "\"\xe8\xa7\x86\xe9\xa2\x91 \xf0\x9f\x8e\xac\x7f\""},
      {"a \"b\" c\\d", "\"a \\\"b\\\" c\\\\d\""},
      {"\x01\x1f\t\n\r\b\f", "\"\\u0001\\u001f\\t\\n\\r\\b\\f\""},
      {"caf\xe9", "\"caf\\u00e9\""},                          // Latin-1
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                     // an overlong '/'
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},          // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // above U+10FFFF
      {"x\xe4\xb8", "\"x\\u00e4\\u00b8\""},                   // cut short at the end
      {"\xe4\xb8" "a", "\"\\u00e4\\u00b8a\""},                // cut short before a letter
  };
  for (const auto& c : strings) EXPECT_EQ(cli::JsonString(c.text), c.json) << c.text;
  const struct {
    int64_t us;
    const char* text;
  } seconds[] = {{0, "0"}, {2000000, "2"}, {1021000, "1.021"}, {1, "0.000001"}, {-7000, "-0.007"},
                 {3723500000, "3723.5"}};
  for (const auto& c : seconds) EXPECT_EQ(cli::JsonSeconds(c.us), c.text) << c.us;
}
