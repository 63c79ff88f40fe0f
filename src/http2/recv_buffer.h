// Bytes a tunnel stream received from the relay and its reader has not taken yet: a queue of
// fixed-size blocks. Blocks come from and go back to a small per-thread free list, so a busy
// stream neither grows nor moves its buffer and new memory is not touched on every refill; an
// idle stream holds no block at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace http2 {

class RecvBuffer {
 public:
  static constexpr size_t kBlockSize = 32 * 1024;

  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  ~RecvBuffer() { Clear(); }

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  void Append(std::span<const uint8_t> bytes);
  // The oldest bytes, as they lie in the first block (at most kBlockSize); empty when the
  // buffer is. The view stays valid until Consume or Clear, whatever is appended meanwhile.
  std::span<const uint8_t> Front() const;
  // Drops the first |n| bytes (at most Size()).
  void Consume(size_t n);
  // Moves up to dst.size() bytes into |dst|; returns the count.
  size_t Take(std::span<uint8_t> dst);
  // Drops everything; returns the count dropped.
  size_t Clear();

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t head_ = 0;  // read position in blocks_.front()
  size_t tail_ = 0;  // write position in blocks_.back()
  size_t size_ = 0;
};

}  // namespace http2
