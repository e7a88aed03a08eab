/*
 * Checks the FFmpeg loader against the installed libraries, against a temporary folder of copies
 * and against a folder of fake libraries. The object returned by FFLoader() is shared, so the
 * fixture unloads everything and resets the folder before and after each of its tests. A test
 * picks a folder, loads a set, then compares three views of the result: the loader's own status
 * and message, the slots of the kEntryPoints table, and the path the dynamic linker recorded.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "tests/fixtures/temp_folder.h"

namespace fs = std::filesystem;
using namespace qarv;

namespace {

// Each table row points at the slot of one function pointer, so a null slot means unbound. A
// library without rows passes for either value of `bound`.
bool AllBound(TLibrary lib, bool bound) {
  for (int i = 0; i < kEntryPointCount; ++i)
    if (kEntryPoints[i].Lib == lib && (*kEntryPoints[i].Slot != nullptr) != bound) return false;
  return true;
}

// After an unload: nothing bound but what releases objects made before it (and that, when
// `releasing_bound`).
bool UnloadedBindings(TLibrary lib, bool releasing_bound = true) {
  for (int i = 0; i < kEntryPointCount; ++i) {
    if (kEntryPoints[i].Lib != lib) continue;
    const bool bound = *kEntryPoints[i].Slot != nullptr;
    // The conditional binds loosest: a releasing entry fails only if it is null while
    // `releasing_bound` is set, any other entry fails if it is still bound. With `releasing_bound`
    // false, releasing entries pass in either state.
    if (IsReleasingEntry(kEntryPoints[i].Name) ? releasing_bound && !bound : bound) return false;
  }
  return true;
}

// Restores the loader to a clean, system-search state around each test.
class LoaderTest : public testing::Test {
protected:
  void SetUp() override {
    FFLoader().Unload(AllLibraries);
    FFLoader().SetLibraryPath("");
  }
  void TearDown() override {
    FFLoader().Unload(AllLibraries);
    FFLoader().SetLibraryPath("");
  }
};

std::string PathOfLoaded(const char* soname) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking never
  // loads it. The handle still counts as a reference, which the dlclose below gives back.
  void* h = ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return "";
  struct link_map* map = nullptr;
  // The name belongs to the linker's own record, so it is copied before the handle is closed.
  std::string path = ::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 ? map->l_name : "";
  ::dlclose(h);
  return path;
}

}  // namespace

TEST_F(LoaderTest, EncoderSetLoadsBindsEveryEntryAndUnloadClearsThem) {
  TFFLoader& loader = FFLoader();
  ASSERT_TRUE(loader.Load(EncoderLibraries)) << loader.LastErrMsg();
  EXPECT_TRUE(loader.Loaded(EncoderLibraries));
  EXPECT_FALSE(loader.Loaded(avDevice));
  for (TLibrary lib : {avCodec, avCore, avFilter, avFormat, avUtil, swScale}) {
    SCOPED_TRACE(LibraryFileName(lib));
    EXPECT_TRUE(AllBound(lib, true));
    EXPECT_EQ(fs::path(loader.LoadedFrom(lib)).filename(), LibraryFileName(lib));
    // FFmpeg packs a version as major, minor and micro in one integer with the major from bit 16
    // up, so 59.2.100 yields 59 here.
    EXPECT_EQ(AV_VERSION_MAJOR(loader.LibraryVersion(lib)), unsigned(LibraryItem(lib).Version));
  }
  EXPECT_TRUE(loader.Loaded(myUtil));  // the C run-time needs no binding
  // A second load of a loaded set is harmless.
  EXPECT_TRUE(loader.Load(EncoderLibraries));

  loader.Unload(EncoderLibraries);
  EXPECT_FALSE(loader.Loaded(avCodec));
  for (TLibrary lib : {avCodec, avCore, avFilter, avFormat, avUtil, swScale})
    EXPECT_TRUE(UnloadedBindings(lib)) << LibraryFileName(lib);
  // This pair shows the split: a frame made before the unload can still be freed, but no new one
  // can be allocated.
  EXPECT_NE(FF.av_frame_free, nullptr);
  EXPECT_EQ(FF.av_frame_alloc, nullptr);
}

TEST_F(LoaderTest, LibraryFileNamesFollowTheHeaders) {
  EXPECT_EQ(LibraryFileName(avCodec), "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
  // avCore stands for the swresample library.
  EXPECT_EQ(LibraryFileName(avCore), "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR));
  EXPECT_EQ(LibraryFileName(avUtil), "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
  // The SDL name carries no major version, unlike the FFmpeg ones.
  EXPECT_EQ(LibraryFileName(lbSDL), "libSDL.so");
}

TEST_F(LoaderTest, FolderWithoutTheFileFallsBackToTheSystemSearch) {
  const fixtures::TTempFolder empty("empty");
  FFLoader().SetLibraryPath(empty.Path().string());
  ASSERT_TRUE(FFLoader().Load(avUtil)) << FFLoader().LastErrMsg();
  // Compares the folders as file system objects, because the same folder may be spelled
  // differently through symbolic links.
  EXPECT_TRUE(fs::equivalent(fs::path(FFLoader().LoadedFrom(avUtil)).parent_path(), QARV_FFMPEG_LIBDIR))
      << FFLoader().LoadedFrom(avUtil);
}

// Runs in a fresh process (threadsafe death-test style), where no FFmpeg library is loaded yet,
// so that where each library comes from is decided by the loader alone.
TEST_F(LoaderTest, FolderHoldingTheLibrariesIsUsedForThemAndTheirDependencies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    fixtures::TTempFolder folder("libav");  // removed below: the child ends with std::exit
    const fs::path dir = folder.Path();
    // Avcodec depends on the other two, so all three must be in the folder for the dependency
    // check below.
    for (TLibrary lib : {avCodec, avCore, avUtil})
      fs::copy_file(fs::path(QARV_FFMPEG_LIBDIR) / LibraryFileName(lib), dir / LibraryFileName(lib));
    // The trailing slash is deliberate: the comparison with LoadedFrom below expects exactly one
    // separator between folder and file name.
    FFLoader().SetLibraryPath(dir.string() + "/");
    // The exit code names the failed step: 2 avutil was present beforehand, 3 the load failed, 4 a
    // library came from another folder, 5 LoadedFrom differs. A later failure overwrites an
    // earlier one, so 5 can hide 4.
    int status = 0;
    // A library already in the process would be reused for the dependency, and the folder would
    // decide nothing.
    if (!PathOfLoaded(LibraryFileName(avUtil).c_str()).empty()) {
      std::fprintf(stderr, "avutil already loaded before the test\n");
      status = 2;
    } else if (!FFLoader().Load(avCodec)) {
      std::fprintf(stderr, "load failed: %s\n", FFLoader().LastErrMsg().c_str());
      status = 3;
    } else {
      // avcodec itself, and the avutil and swresample it pulled in, all from the folder.
      for (TLibrary lib : {avCodec, avCore, avUtil}) {
        std::string got = PathOfLoaded(LibraryFileName(lib).c_str());
        if (fs::path(got).parent_path() != dir) {
          std::fprintf(stderr, "%s came from %s\n", LibraryFileName(lib).c_str(), got.c_str());
          status = 4;
        }
      }
      if (FFLoader().LoadedFrom(avCodec) != (dir / LibraryFileName(avCodec)).string()) status = 5;
    }
    FFLoader().Unload(AllLibraries);
    fs::remove_all(dir);
    std::exit(status);
  };
  // The empty pattern accepts any error output, so the exit code alone decides.
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(LoaderTest, MissingEntryPointUnloadsTheLibraryAndNamesEntryAndFile) {
  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath(QARV_FAKE_LIB_DIR);
  EXPECT_FALSE(loader.Load(avFormat));
  std::string file = std::string(QARV_FAKE_LIB_DIR) + "/" + LibraryFileName(avFormat);
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(loader.LastErrMsg().rfind("Load function avformat_alloc_context@" + file + " error: ", 0), 0u)
      << loader.LastErrMsg();
  EXPECT_NE(loader.LastErrMsg().find("undefined symbol"), std::string::npos) << loader.LastErrMsg();
  EXPECT_FALSE(loader.Loaded(avFormat));
  EXPECT_EQ(loader.Status(avFormat).Handle, nullptr);
  EXPECT_FALSE(loader.Status(avFormat).Fixuped);
  // Stricter than the check after a normal unload: here the releasing entries must be null too.
  EXPECT_TRUE(AllBound(avFormat, false));  // the version entry bound first is cleared again
}

TEST_F(LoaderTest, LibraryOfAnotherMajorVersionIsRefused) {
  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath(QARV_FAKE_LIB_DIR);
  EXPECT_FALSE(loader.Load(swScale));
  EXPECT_NE(loader.LastErrMsg().find(LibraryFileName(swScale)), std::string::npos);
  // The fake reports one major less than the headers: with headers of major 7 the text is "major
  // version 6 found, 7 required".
  EXPECT_NE(loader.LastErrMsg().find("major version " + std::to_string(LIBSWSCALE_VERSION_MAJOR - 1) +
                                     " found, " + std::to_string(LIBSWSCALE_VERSION_MAJOR) + " required"),
            std::string::npos)
      << loader.LastErrMsg();
  EXPECT_FALSE(loader.Loaded(swScale));
  EXPECT_TRUE(AllBound(swScale, false));
}

TEST_F(LoaderTest, FailedSetLoadLeavesTheWholeSetUnloaded) {
  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath(QARV_FAKE_LIB_DIR);  // holds a broken avformat; the rest come from the system
  EXPECT_FALSE(loader.Load(DecoderLibraries));
  EXPECT_NE(loader.LastErrMsg().find("avformat"), std::string::npos) << loader.LastErrMsg();
  for (TLibrary lib : {avCodec, avCore, avFormat, avUtil, swScale}) {
    EXPECT_FALSE(loader.Loaded(lib)) << LibraryFileName(lib);
    EXPECT_EQ(loader.Status(lib).Handle, nullptr) << LibraryFileName(lib);
    // Libraries of the set may have been loaded and unloaded again before the failure, so their
    // releasing entries may be in either state.
    EXPECT_TRUE(UnloadedBindings(lib, false)) << LibraryFileName(lib);
  }
}

TEST_F(LoaderTest, MissingLibraryReportsTheSystemMessage) {
  TFFLoader& loader = FFLoader();
  EXPECT_FALSE(loader.Load(lbSDL));
  EXPECT_EQ(loader.LastErrMsg().rfind("Load library libSDL.so error: ", 0), 0u);
  std::string error;
  // This function reports through a null result and its `error` argument, not through the loader's
  // LastErrMsg.
  EXPECT_EQ(LoadLibraryFrom("", "libqarv-missing.so.1", error), nullptr);
  EXPECT_NE(error.find("libqarv-missing.so.1"), std::string::npos) << error;
}

TEST_F(LoaderTest, EmptySetIsAProgrammingError) {
  EXPECT_THROW(FFLoader().Load(TLibraries{}), EAssertionFailed);
  // An empty set is rejected even for the query, where "all of none" could otherwise count as
  // loaded.
  EXPECT_THROW(FFLoader().Loaded(TLibraries{}), EAssertionFailed);
  EXPECT_THROW(FFLoader().Unload(TLibraries{}), EAssertionFailed);
}

TEST(LibrarySets, MembersAreThoseTheComponentsNeed) {
  for (TLibrary lib : {avCodec, avCore, avFormat, avUtil, swScale, myUtil}) {
    EXPECT_TRUE(DecoderLibraries.Contains(lib));
    EXPECT_TRUE(EncoderLibraries.Contains(lib));
  }
  // Of the libraries checked here, avFilter is the one that separates the two sets.
  EXPECT_FALSE(DecoderLibraries.Contains(avFilter));
  EXPECT_TRUE(EncoderLibraries.Contains(avFilter));
  for (TLibrary lib : {avDevice, lbSDL}) EXPECT_FALSE(EncoderLibraries.Contains(lib));
}
