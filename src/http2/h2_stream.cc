#include "http2/h2_stream.h"

#include <algorithm>
#include <cstring>

namespace http2 {

namespace {
// A drained buffer larger than this is released.
constexpr size_t kKeepCapacity = 16 * 1024;
}  // namespace

void RecvBuffer::Append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (head_ > 0 && data_.size() + n > data_.capacity()) {
    // Reuse the space already read before growing.
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), p, p + n);
}

size_t RecvBuffer::Take(std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), Size());
  if (n == 0) return 0;
  std::memcpy(dst.data(), data_.data() + head_, n);
  head_ += n;
  if (Empty()) Clear();
  return n;
}

size_t RecvBuffer::Clear() {
  size_t n = Size();
  if (data_.capacity() > kKeepCapacity) {
    std::vector<uint8_t>().swap(data_);
  } else {
    data_.clear();
  }
  head_ = 0;
  return n;
}

}  // namespace http2
