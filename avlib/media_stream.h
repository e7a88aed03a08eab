// Streams of the caller's served to the FFmpeg libraries, so that a conversion can read from
// and write to memory or anything else with read, write and seek.
//
// A stream is named "stream:ID:PRIVATE", where ID is the stream's identity among the live
// streams of the process and PRIVATE is free text of the caller's; the file openers of this
// layer (unicode_io.h) open such names through an I/O context over the stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qarv {

class TMediaStream {
public:
  TMediaStream();
  virtual ~TMediaStream();
  TMediaStream(const TMediaStream&) = delete;
  TMediaStream& operator=(const TMediaStream&) = delete;

  // Unique among the live streams of the process.
  int64_t Identity() const { return identity_; }

  // Bytes read (0 at the end) or a negative error.
  virtual int Read(uint8_t* buf, int size) = 0;
  // Bytes written or a negative error.
  virtual int Write(const uint8_t* buf, int size) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; the new position or a negative error.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  // Total size in bytes, or a negative error.
  virtual int64_t Size();
  // Drops everything from the current position on; false when the stream cannot.
  virtual bool Truncate() { return false; }

private:
  int64_t identity_;
};

// A growable stream in memory.
class TMemoryStream : public TMediaStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
  int Read(uint8_t* buf, int size) override;
  int Write(const uint8_t* buf, int size) override;
  int64_t Seek(int64_t offset, int whence) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  bool Truncate() override {
    data_.resize(pos_);
    return true;
  }
  const std::vector<uint8_t>& Data() const { return data_; }

private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// "stream:ID:PRIVATE" for `stream`.
std::string StreamFileName(const TMediaStream& stream, const std::string& private_data);
// The live stream a "stream:ID:..." name refers to, or null.
TMediaStream* FindMediaStream(const std::string& name);

}  // namespace qarv
