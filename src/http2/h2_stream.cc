/*
 * Queues received bytes in fixed-size blocks: Append fills the last block, and Take drains the
 * first and returns it to the pool once it is used up.
 */
#include "http2/h2_stream.h"

#include "base/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace http2 {

namespace {
// Free blocks kept per thread: enough for one stream's whole window in flight.
using BlockPool = base::BufferPool<RecvBuffer::kBlockSize, 4 * 1024 * 1024 / RecvBuffer::kBlockSize>;
}  // namespace

void RecvBuffer::Append(const uint8_t* p, size_t n) {
  size_ += n;
  while (n > 0) {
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

size_t RecvBuffer::Take(std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), size_);
  size_t done = 0;
  while (done < n) {
    // Only the last block can be partly filled, so tail_ limits reads there; earlier blocks are
    // full.
    size_t end = blocks_.size() == 1 ? tail_ : kBlockSize;
    size_t k = std::min(n - done, end - head_);
    std::memcpy(dst.data() + done, blocks_.front().get() + head_, k);
    head_ += k;
    done += k;
    if (head_ == end) {
      BlockPool::Give(std::move(blocks_.front()));
      blocks_.erase(blocks_.begin());
      head_ = 0;
    }
  }
  size_ -= n;
  // Draining the last block leaves tail_ stale, so an empty queue resets both positions here.
  if (size_ == 0) Clear();
  return n;
}

size_t RecvBuffer::Clear() {
  size_t n = size_;
  for (auto& b : blocks_) BlockPool::Give(std::move(b));
  // The swap also releases the vector's own storage, which clear() would keep.
  decltype(blocks_)().swap(blocks_);
  head_ = tail_ = size_ = 0;
  return n;
}

}  // namespace http2
