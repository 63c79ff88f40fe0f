// Fixed-size byte buffers that no task of this thread uses right now, kept for the next user.
// Busy connections take and give back buffers all the time; without the pool each would
// allocate, and fault in, fresh memory every time. Buffers beyond |Keep| are freed, so an idle
// process holds at most Keep * Size per pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace base {

template <size_t Size, size_t Keep>
class BufferPool {
 public:
  using Buffer = std::unique_ptr<uint8_t[]>;
  static constexpr size_t kSize = Size;

  static Buffer Take() {
    auto& free = Free();
    if (free.empty()) return std::make_unique_for_overwrite<uint8_t[]>(Size);
    Buffer b = std::move(free.back());
    free.pop_back();
    return b;
  }

  static void Give(Buffer b) {
    auto& free = Free();
    if (b && free.size() < Keep) free.push_back(std::move(b));
  }

 private:
  static std::vector<Buffer>& Free() {
    thread_local std::vector<Buffer> free;
    return free;
  }
};

}  // namespace base
