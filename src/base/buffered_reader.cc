/*
 * Keeps bytes read from the source in one string and marks the consumed prefix with start_ instead
 * of erasing it at once. Fill() drops that prefix before it appends, so a view from Buffered()
 * must not be used after a later Fill().
 */
#include "base/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace base {

BufferedReader::BufferedReader(ByteStream& src, size_t readSize)
    : src_(src), readSize_(readSize == 0 ? kDefaultSize : readSize) {}

void BufferedReader::Consume(size_t n) {
  start_ += std::min(n, buf_.size() - start_);
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
}

boost::asio::awaitable<Error> BufferedReader::Fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  // The read goes to memory that is not zero-filled first; what came is appended.
  auto chunk = std::make_unique_for_overwrite<char[]>(readSize_);
  auto [n, err] = co_await src_.Read(boost::asio::buffer(chunk.get(), readSize_));
  buf_.append(chunk.get(), n);
  // Bytes win over an error that came with them: the error is dropped here, and a later fill has
  // to meet it again.
  if (n > 0) co_return Error{};
  co_return err ? err : ErrEOF();
}

boost::asio::awaitable<IoResult> BufferedReader::Read(boost::asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  if (Buffered().empty()) {
    if (Error err = co_await Fill()) co_return IoResult{0, err};
  }
  const std::string_view have = Buffered();
  const size_t n = std::min(have.size(), buf.size());
  std::memcpy(buf.data(), have.data(), n);
  Consume(n);
  co_return IoResult{n, {}};
}

std::string BufferedReader::TakeBuffered() {
  std::string out(Buffered());
  // Swapping with a temporary frees the memory; clear() could keep the capacity.
  std::string().swap(buf_);
  start_ = 0;
  return out;
}

}  // namespace base
