/*
 * Keeps a table of the live streams, so that a name like "stream:3:clip" leads back to its object,
 * and implements the stream in memory. FindMediaStream returns a plain pointer after releasing the
 * registry lock, so the stream must be kept alive by its owner while in use.
 */
#include "avlib/media_stream.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "avlib/utils.h"

namespace qarv {

namespace {

struct TRegistry {
  std::mutex lock;
  std::unordered_map<int64_t, TMediaStream*> streams;
  // Not reused, so a destroyed stream's name finds nothing instead of a newer stream.
  int64_t next = 1;
};

TRegistry& Registry() {
  static TRegistry* r = new TRegistry;  // streams may outlive static destruction order
  return *r;
}

}  // namespace

TMediaStream::TMediaStream() {
  TRegistry& r = Registry();
  std::lock_guard lock(r.lock);
  identity_ = r.next++;
  r.streams[identity_] = this;
}

TMediaStream::~TMediaStream() {
  TRegistry& r = Registry();
  std::lock_guard lock(r.lock);
  r.streams.erase(identity_);
}

int64_t TMediaStream::Size() {
  int64_t here = Seek(0, SEEK_CUR);
  if (here < 0) return here;
  int64_t end = Seek(0, SEEK_END);
  Seek(here, SEEK_SET);
  return end;
}

int TMemoryStream::Read(uint8_t* buf, int size) {
  // Seek allows positions past the end, where the subtraction below would wrap.
  if (size <= 0 || pos_ >= data_.size()) return 0;
  size_t n = std::min(static_cast<size_t>(size), data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<int>(n);
}

int TMemoryStream::Write(const uint8_t* buf, int size) {
  if (size < 0) return -1;
  // A gap is filled with zeros: 2 bytes written at 6 into 4 bytes of data give 8, with bytes 4 and
  // 5 zero.
  if (pos_ + size > data_.size()) data_.resize(pos_ + size);
  std::memcpy(data_.data() + pos_, buf, static_cast<size_t>(size));
  pos_ += size;
  return size;
}

int64_t TMemoryStream::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
               : whence == SEEK_END ? static_cast<int64_t>(data_.size()) : -1;
  if (base < 0 || base + offset < 0) return -1;
  pos_ = static_cast<size_t>(base + offset);
  return static_cast<int64_t>(pos_);
}

std::string StreamFileName(const TMediaStream& stream, const std::string& private_data) {
  return Format("stream:%lld:%s", static_cast<long long>(stream.Identity()), private_data.c_str());
}

TMediaStream* FindMediaStream(const std::string& name) {
  if (name.compare(0, 7, "stream:") != 0) return nullptr;
  long long id = 0;
  int consumed = 0;
  // sscanf does not count %n, so `consumed` shows whether the second colon was there: "stream:12"
  // leaves it 0.
  if (std::sscanf(name.c_str() + 7, "%lld:%n", &id, &consumed) < 1 || consumed == 0) return nullptr;
  TRegistry& r = Registry();
  std::lock_guard lock(r.lock);
  auto it = r.streams.find(id);
  return it == r.streams.end() ? nullptr : it->second;
}

}  // namespace qarv
