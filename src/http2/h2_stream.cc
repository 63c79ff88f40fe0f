#include "http2/h2_stream.h"

#include <algorithm>
#include <cstring>

namespace http2 {

namespace {
// Free blocks kept per thread: enough for one stream's whole window in flight.
constexpr size_t kPoolSize = 4 * 1024 * 1024 / RecvBuffer::kBlockSize;

std::vector<std::unique_ptr<uint8_t[]>>& Pool() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> pool;
  return pool;
}

}  // namespace

RecvBuffer::Block RecvBuffer::NewBlock() {
  auto& pool = Pool();
  if (pool.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
  Block b = std::move(pool.back());
  pool.pop_back();
  return b;
}

void RecvBuffer::FreeBlock(Block b) {
  auto& pool = Pool();
  if (pool.size() < kPoolSize) pool.push_back(std::move(b));
}

void RecvBuffer::Append(const uint8_t* p, size_t n) {
  size_ += n;
  while (n > 0) {
    if (blocks_.empty() || tail_ == kBlockSize) {
      blocks_.push_back(NewBlock());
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
    size_t end = blocks_.size() == 1 ? tail_ : kBlockSize;
    size_t k = std::min(n - done, end - head_);
    std::memcpy(dst.data() + done, blocks_.front().get() + head_, k);
    head_ += k;
    done += k;
    if (head_ == end) {
      FreeBlock(std::move(blocks_.front()));
      blocks_.erase(blocks_.begin());
      head_ = 0;
      if (blocks_.empty()) tail_ = 0;
    }
  }
  size_ -= n;
  if (size_ == 0) Clear();
  return n;
}

size_t RecvBuffer::Clear() {
  size_t n = size_;
  for (auto& b : blocks_) FreeBlock(std::move(b));
  std::vector<Block>().swap(blocks_);
  head_ = tail_ = size_ = 0;
  return n;
}

}  // namespace http2
