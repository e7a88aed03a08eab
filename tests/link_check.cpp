// Fails when any of the given binaries names an FFmpeg library among its link dependencies.
// The first argument is a real FFmpeg library, which must show its own dependency on libavutil:
// that proves the dynamic-section reader sees what it is meant to see.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "avlib/elf_needed.h"

namespace {
std::vector<std::string> g_args;

bool IsFFmpegLibrary(const std::string& name) {
  static const std::regex re("^lib(avcodec|avformat|avutil|avfilter|avdevice|swscale|swresample|postproc)\\.so.*");
  return std::regex_match(name, re);
}
}  // namespace

TEST(LinkCheck, ReaderSeesAnFFmpegLibrarysOwnDependencies) {
  ASSERT_GE(g_args.size(), 2u) << "usage: qarv_link_check FFMPEG_LIB BINARY...";
  std::vector<std::string> needed;
  std::string error;
  ASSERT_TRUE(qarv::ReadElfNeeded(g_args[0], needed, error)) << error;
  bool has_avutil = false;
  for (const auto& n : needed) has_avutil |= IsFFmpegLibrary(n) && n.rfind("libavutil", 0) == 0;
  EXPECT_TRUE(has_avutil) << g_args[0];
}

TEST(LinkCheck, NoProjectBinaryLinksFFmpeg) {
  ASSERT_GE(g_args.size(), 2u);
  for (size_t i = 1; i < g_args.size(); ++i) {
    std::vector<std::string> needed;
    std::string error;
    ASSERT_TRUE(qarv::ReadElfNeeded(g_args[i], needed, error)) << g_args[i] << ": " << error;
    EXPECT_FALSE(needed.empty()) << g_args[i] << " should be dynamically linked";
    for (const auto& n : needed) EXPECT_FALSE(IsFFmpegLibrary(n)) << g_args[i] << " links " << n;
  }
}

TEST(LinkCheck, ReaderRejectsNonElfFiles) {
  std::vector<std::string> needed;
  std::string error;
  EXPECT_FALSE(qarv::ReadElfNeeded("/proc/self/status", needed, error));
  EXPECT_FALSE(qarv::ReadElfNeeded("/nonexistent/file", needed, error));
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  g_args.assign(argv + 1, argv + argc);
  return RUN_ALL_TESTS();
}
