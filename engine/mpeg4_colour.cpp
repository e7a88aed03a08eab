/*
 * Finds the first 00 00 01 B5 start code, reads the header bits after it and builds a replacement
 * beside them, then swaps the two. TBitReader and TBitWriter both go from a byte's highest bit
 * down, so fields can be carried across one by one. The stream is changed only after the reads and
 * checks have passed, which is why a false return leaves it as it was. What followed the signal
 * type bit in the old header is dropped.
 */
#include "engine/mpeg4_colour.h"

#include <cstddef>

namespace qarv {

namespace {

class TBitReader {
public:
  TBitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Read(int bits, unsigned& value) {
    value = 0;
    for (int i = 0; i < bits; ++i) {
      if (pos_ >= size_ * 8) return false;
      value = value << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return true;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class TBitWriter {
public:
  void Write(int bits, unsigned value) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out.push_back(0);
      out.back() |= ((value >> i) & 1) << (7 - used_ % 8);
      ++used_;
    }
  }
  // next_start_code(): a zero bit, then ones to the byte's end.
  void Stuff() {
    // On a byte boundary this adds a whole byte, 0x7F.
    Write(1, 0);
    while (used_ % 8) Write(1, 1);
  }
  std::vector<uint8_t> out;

private:
  size_t used_ = 0;
};

}  // namespace

bool WriteMpeg4ColourDescription(std::vector<uint8_t>& stream, int primaries, int transfer, int matrix,
                                 bool full_range) {
  size_t at = 0;
  while (at + 4 <= stream.size() &&
         !(stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1 && stream[at + 3] == 0xB5))
    ++at;
  if (at + 4 > stream.size()) return false;
  const size_t body = at + 4;
  size_t end = body;  // the next start code
  while (end + 3 <= stream.size() && !(stream[end] == 0 && stream[end + 1] == 0 && stream[end + 2] == 1)) ++end;
  if (end + 3 > stream.size()) end = stream.size();

  TBitReader in(stream.data() + body, end - body);
  TBitWriter out;
  unsigned identified = 0, verid = 0, priority = 0, type = 0, signal = 0;
  if (!in.Read(1, identified)) return false;
  out.Write(1, identified);
  if (identified) {
    if (!in.Read(4, verid) || !in.Read(3, priority)) return false;
    out.Write(4, verid);
    out.Write(3, priority);
  }
  // Only a video object's header has the signal type here; one that says it already is left.
  if (!in.Read(4, type) || type != 1 || !in.Read(1, signal) || signal) return false;
  out.Write(4, type);
  out.Write(1, 1);        // video_signal_type
  out.Write(3, 5);        // video_format: unspecified
  out.Write(1, full_range ? 1 : 0);
  out.Write(1, 1);        // colour_description
  out.Write(8, static_cast<unsigned>(primaries) & 0xFF);
  out.Write(8, static_cast<unsigned>(transfer) & 0xFF);
  out.Write(8, static_cast<unsigned>(matrix) & 0xFF);
  out.Stuff();
  // The length may change: with the identifier fields the new body is 42 bits, stuffed to 6 bytes;
  // without them it is 35 bits, stuffed to 5. Bytes from the next start code on are kept.
  stream.erase(stream.begin() + static_cast<ptrdiff_t>(body), stream.begin() + static_cast<ptrdiff_t>(end));
  stream.insert(stream.begin() + static_cast<ptrdiff_t>(body), out.out.begin(), out.out.end());
  return true;
}

}  // namespace qarv
