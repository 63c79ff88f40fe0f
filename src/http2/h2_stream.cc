#include "http2/h2_stream.h"

#include <algorithm>
#include <cstring>

namespace http2 {

namespace {
// A drained buffer larger than this is released.
constexpr size_t kKeepCapacity = 16 * 1024;
// Drained buffers up to this size are kept for the next stream that receives, a few of them.
constexpr size_t kPoolCapacity = 512 * 1024;
constexpr size_t kPoolSize = 8;

// Buffers that no stream of this thread uses right now: a busy stream drains and refills its
// buffer all the time, and would otherwise allocate and grow a new one each time.
std::vector<std::vector<uint8_t>>& Pool() {
  thread_local std::vector<std::vector<uint8_t>> pool;
  return pool;
}

}  // namespace

void RecvBuffer::Append(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (head_ > 0 && data_.size() + n > data_.capacity() && head_ >= Size()) {
    // Reuse the space already read before growing, when it is at least as large as what is
    // left to move: compacting a mostly unread buffer on every append copies it over and over.
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  if (data_.size() + n > data_.capacity()) {
    auto& pool = Pool();
    if (data_.empty() && !pool.empty() && pool.back().capacity() >= n) {
      data_.swap(pool.back());
      pool.pop_back();
    } else {
      data_.reserve(std::max(data_.size() + n, 2 * data_.capacity()));
    }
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
  data_.clear();
  head_ = 0;
  if (data_.capacity() > kKeepCapacity) {
    auto& pool = Pool();
    if (data_.capacity() <= kPoolCapacity && pool.size() < kPoolSize) {
      pool.push_back(std::move(data_));
      data_ = {};
    } else {
      std::vector<uint8_t>().swap(data_);
    }
  }
  return n;
}

}  // namespace http2
