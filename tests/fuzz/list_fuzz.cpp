// The player's video list on arbitrary bytes: one file in the player's Video folder, listed as the
// window lists it (a probe thread, the row's details, the thumbnail scaled to the row's box). The
// last byte picks the file's extension and the box, so that a whole media file stays intact as
// it is mutated. A row's picture never exceeds its box, and a row names its file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/video_library.h"
#include "tests/fuzz/fuzz_input.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

const fs::path& PlayerRoot() {
  static const fs::path dir = [] {
    const fs::path p = fs::temp_directory_path() / ("qarv-fuzz-list-" + std::to_string(::getpid()));
    fs::create_directories(p / "Video");
    return p;
  }();
  return dir;
}

// Rows at one and two device pixels per point, odd and tiny boxes, no picture, the full size.
const TThumbnailBox kBoxes[] = {{60, 60}, {120, 120}, {7, 3}, {1, 1}, {0, 0}, {60, 60}, {120, 120}, kFullSizeThumbnail};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LoadLibrariesOnce();
  if (size == 0) return 0;
  const unsigned pick = data[size - 1];
  const std::string name = std::string("clip") + VideoExtensions[pick % std::size(VideoExtensions)];
  const TThumbnailBox box = kBoxes[(pick / 12) % (sizeof kBoxes / sizeof kBoxes[0])];
  const fs::path file = PlayerRoot() / "Video" / name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  int rows = 0;
  ListVideoFolder(PlayerRoot().string() + "/", TListOptions{box, {}}, [&](std::unique_ptr<TQarvVEVideoInfoRec> row) {
    ++rows;
    if (!row || row->VideoName != name) {
      std::fprintf(stderr, "a row that does not name %s\n", name.c_str());
      std::abort();
    }
    const TBitmap& picture = row->VideoImage;
    if (!picture.Empty() && (box.Empty() || picture.Width() > box.Width || picture.Height() > box.Height)) {
      std::fprintf(stderr, "a %dx%d thumbnail for a %dx%d box\n", picture.Width(), picture.Height(), box.Width,
                   box.Height);
      std::abort();
    }
  });
  if (rows > 1) {
    std::fprintf(stderr, "%d rows for one file\n", rows);
    std::abort();
  }
  std::error_code ignored;
  fs::remove(file, ignored);
  return 0;
}
