/*
 * Queues bytes in fixed-size pooled blocks: Append fills the last block at tail_, while Front and
 * Consume work in the first at head_. Blocks between them are full, so only a lone block ends at
 * tail_.
 */
#include "http2/recv_buffer.h"

#include "base/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace http2 {

namespace {
// Free blocks kept per thread: enough for one stream's whole window in flight.
using BlockPool =
    base::BufferPool<RecvBuffer::kBlockSize, 4 * 1024 * 1024 / RecvBuffer::kBlockSize>;
}  // namespace

void RecvBuffer::Append(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  size_ += n;
  while (n > 0) {
    // tail_ may be stale when no block is held, hence the separate empty check.
    if (blocks_.empty() || tail_ == kBlockSize) {
      blocks_.push_back(BlockPool::Take());
      tail_ = 0;
    }
    size_t k = std::min(n, kBlockSize - tail_);
    std::memcpy(blocks_.back().get() + tail_, p, k);
    tail_ += k;
    p += k;
    n -= k;
  }
}

std::span<const uint8_t> RecvBuffer::Front() const {
  if (size_ == 0) return {};
  const size_t end = blocks_.size() == 1 ? tail_ : kBlockSize;
  return {blocks_.front().get() + head_, end - head_};
}

// After appending 40000 bytes to an empty buffer, Consume(33000) returns the first 32768-byte
// block to the pool and leaves head_ at 232 in the second, with 7000 bytes left.
void RecvBuffer::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    const size_t end = blocks_.size() == 1 ? tail_ : kBlockSize;
    const size_t k = std::min(n, end - head_);
    head_ += k;
    n -= k;
    if (head_ == end) {
      BlockPool::Give(std::move(blocks_.front()));
      blocks_.erase(blocks_.begin());
      head_ = 0;
    }
  }
  if (size_ == 0) Clear();
}

size_t RecvBuffer::Take(std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size() && size_ > 0) {
    std::span<const uint8_t> front = Front();
    const size_t k = std::min(dst.size() - done, front.size());
    std::memcpy(dst.data() + done, front.data(), k);
    done += k;
    // Consume may give the block away, so the copy comes first.
    Consume(k);
  }
  return done;
}

size_t RecvBuffer::Clear() {
  size_t n = size_;
  for (auto& b : blocks_) BlockPool::Give(std::move(b));
  // Swapping with a temporary also frees the vector's own storage, which clear() would keep.
  decltype(blocks_)().swap(blocks_);
  head_ = tail_ = size_ = 0;
  return n;
}

}  // namespace http2
