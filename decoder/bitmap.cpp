/*
 * Keeps a picture in memory as rows of pixels and writes it out as an uncompressed 24-bit BMP.
 * SetSize settles the dimensions, pixel format and row length that filling and saving rely on, so
 * it comes first. Saving walks the rows and turns other depths into blue, green, red on the way;
 * the size fitting is plain arithmetic that touches no bitmap.
 */
#include "decoder/bitmap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qarv {

// The enumerators' values serve as bits per pixel, except that a 15-bit pixel occupies two whole
// bytes.
int BitsOf(TPixelFormat fmt) { return fmt == TPixelFormat::pf15bit ? 16 : static_cast<int>(fmt); }

// Only ever shrinks; a size that already fits, or any zero or negative argument, leaves both
// values as they were.
void FitWithin(int& width, int& height, int max_width, int max_height) {
  if (width <= 0 || height <= 0 || max_width <= 0 || max_height <= 0) return;
  if (width <= max_width && height <= max_height) return;
  const int64_t w = width, h = height;
  // Compares the two aspect ratios by cross-multiplying, in 64 bits against overflow. For
  // 1920x1080 within 320x240, 460800 >= 345600, so the width becomes 320 and the height 180.
  if (w * max_height >= h * max_width) {  // the width is what limits
    // Adding half the divisor rounds to nearest, and the floor of 1 keeps very flat pictures from
    // vanishing: 5000x2 within 100x100 gives 100x1.
    height = static_cast<int>(std::max<int64_t>(1, (h * max_width + w / 2) / w));
    width = max_width;
  } else {
    width = static_cast<int>(std::max<int64_t>(1, (w * max_height + h / 2) / h));
    height = max_height;
  }
}

void TBitmap::SetSize(int width, int height, TPixelFormat fmt) {
  width_ = width > 0 ? width : 0;
  height_ = height > 0 ? height : 0;
  pixel_format_ = fmt;
  stride_ = RowSize(width_, BitsOf(fmt));
  // Resizing does not clear bytes already there, so old contents may remain until the caller fills
  // or draws.
  data_.resize(static_cast<size_t>(stride_) * height_);
}

void TBitmap::Fill(uint8_t value) { std::memset(data_.data(), value, data_.size()); }

namespace {

// One pixel of any supported depth as blue, green, red.
void PixelBGR(const uint8_t* row, int x, TPixelFormat fmt, uint8_t out[3]) {
  switch (fmt) {
    case TPixelFormat::pf24bit:
      std::memcpy(out, row + 3 * x, 3);
      return;
    case TPixelFormat::pf32bit:
      std::memcpy(out, row + 4 * x, 3);
      return;
    case TPixelFormat::pf16bit: {  // 5:6:5
      // The two bytes are read low byte first. Shifting leaves the low bits zero, so a full 5-bit
      // channel of 31 becomes 248, not 255.
      unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
      out[0] = static_cast<uint8_t>((v & 0x1F) << 3);
      out[1] = static_cast<uint8_t>(((v >> 5) & 0x3F) << 2);
      out[2] = static_cast<uint8_t>(((v >> 11) & 0x1F) << 3);
      return;
    }
    case TPixelFormat::pf15bit: {  // 5:5:5
      unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
      out[0] = static_cast<uint8_t>((v & 0x1F) << 3);
      out[1] = static_cast<uint8_t>(((v >> 5) & 0x1F) << 3);
      out[2] = static_cast<uint8_t>(((v >> 10) & 0x1F) << 3);
      return;
    }
    case TPixelFormat::pf8bit: {  // 2:3:3, blue in the high bits
      unsigned v = row[x];
      out[0] = static_cast<uint8_t>(((v >> 6) & 0x03) << 6);
      out[1] = static_cast<uint8_t>(((v >> 3) & 0x07) << 5);
      out[2] = static_cast<uint8_t>((v & 0x07) << 5);
      return;
    }
  }
}

void PutLE(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool TBitmap::SaveToBMP(const std::string& path, std::string& error) const {
  const int row = RowSize(width_, 24);
  const uint32_t image = static_cast<uint32_t>(row) * height_;
  // Bytes not set below stay zero, which in a BMP header means no compression and no palette.
  uint8_t header[54] = {'B', 'M'};
  PutLE(header + 2, 54 + image, 4);
  PutLE(header + 10, 54, 4);
  PutLE(header + 14, 40, 4);
  PutLE(header + 18, static_cast<uint32_t>(width_), 4);
  PutLE(header + 22, static_cast<uint32_t>(height_), 4);  // positive: rows stored bottom-up
  PutLE(header + 26, 1, 2);
  PutLE(header + 28, 24, 2);
  PutLE(header + 34, image, 4);
  PutLE(header + 38, 2835, 4);  // 72 dpi
  PutLE(header + 42, 2835, 4);

  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Each row overwrites only the first 3 * width_ bytes, so any padding after them stays zero.
  std::vector<uint8_t> line(row, 0);
  bool ok = std::fwrite(header, 1, sizeof header, f.get()) == sizeof header;
  for (int y = height_ - 1; ok && y >= 0; --y) {
    const uint8_t* src = ScanLine(y);
    if (pixel_format_ == TPixelFormat::pf24bit)
      std::memcpy(line.data(), src, static_cast<size_t>(width_) * 3);
    else
      for (int x = 0; x < width_; ++x) PixelBGR(src, x, pixel_format_, line.data() + 3 * x);
    ok = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size();
  }
  // Buffered bytes may reach the disk only now, so a full disk can first show here.
  if (ok) ok = std::fflush(f.get()) == 0;
  if (!ok) error = path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace qarv
