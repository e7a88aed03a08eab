// A plain RGB bitmap: rows top first, each padded to 32 bits, in the byte order of Windows DIBs
// (blue first; 15 and 16 bits little-endian with blue in the low bits; 8 bits packed
// blue:green:red 2:3:3 from the high bits down). The user interface wraps it without copying.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qarv {

enum class TPixelFormat { pf8bit = 8, pf15bit = 15, pf16bit = 16, pf24bit = 24, pf32bit = 32 };

int BitsOf(TPixelFormat fmt);  // bits per pixel as stored (15-bit pixels take 16)

// Scales `width` x `height` down, proportions kept (rounded to whole pixels, at least one), until
// it fits within `max_width` x `max_height`. A size that fits already is left as it is: enlarging
// adds no detail that the painter's own scaling would not.
void FitWithin(int& width, int& height, int max_width, int max_height);

class TBitmap {
public:
  TBitmap() = default;
  TBitmap(int width, int height, TPixelFormat fmt = TPixelFormat::pf24bit) { SetSize(width, height, fmt); }

  // Resizes; the contents become undefined (zero when newly allocated).
  void SetSize(int width, int height, TPixelFormat fmt);
  void SetSize(int width, int height) { SetSize(width, height, pixel_format_); }
  void Fill(uint8_t value);

  int Width() const { return width_; }
  int Height() const { return height_; }
  TPixelFormat PixelFormat() const { return pixel_format_; }
  int BitsPixel() const { return BitsOf(pixel_format_); }
  int Stride() const { return stride_; }  // bytes per row
  bool Empty() const { return width_ <= 0 || height_ <= 0; }
  uint8_t* ScanLine(int y) { return data_.data() + static_cast<size_t>(y) * stride_; }
  const uint8_t* ScanLine(int y) const { return data_.data() + static_cast<size_t>(y) * stride_; }
  uint8_t* Bits() { return data_.data(); }
  const uint8_t* Bits() const { return data_.data(); }

  // Row size in bytes for `width` pixels of `bits`, padded to 32 bits.
  static int RowSize(int width, int bits) { return ((width * bits + 31) / 32) * 4; }

  // Writes a 24-bit BMP file (other depths are converted). False with a reason on failure.
  bool SaveToBMP(const std::string& path, std::string& error) const;

private:
  int width_ = 0;
  int height_ = 0;
  TPixelFormat pixel_format_ = TPixelFormat::pf24bit;
  int stride_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace qarv
