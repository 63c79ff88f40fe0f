// A byte stream whose reads first return bytes taken from it earlier (a reader's leftover),
// then go on with the stream itself. Writes go straight to the stream.
#pragma once

#include "base/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace base {

// Serves held bytes from a string before it turns to the wrapped stream. Read, ReadNow and the
// readiness calls test pos_ < prefix_.size() first, so order is kept. A read that finds leftover
// bytes returns just those, even if buf has room for more, and so does not wait on the stream.
class PrefixedStream : public ByteStream {
 public:
  PrefixedStream(std::string prefix, std::shared_ptr<ByteStream> stream)
      : prefix_(std::move(prefix)), stream_(std::move(stream)) {}

  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf) override {
    if (pos_ < prefix_.size()) co_return takePrefix(buf);
    co_return co_await stream_->Read(buf);
  }

  std::optional<IoResult> ReadNow(boost::asio::mutable_buffer buf) override {
    if (pos_ < prefix_.size()) return takePrefix(buf);
    return stream_->ReadNow(buf);
  }

  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) override {
    co_return co_await stream_->Write(buf);
  }

  Error CloseWrite() override { return stream_->CloseWrite(); }

  bool ReadReady() override { return pos_ < prefix_.size() || stream_->ReadReady(); }

  void AsyncWaitReadable(const boost::asio::any_io_executor& ex, ReadableHandler done) override {
    if (pos_ < prefix_.size()) return PostReadable(ex, std::move(done));
    stream_->AsyncWaitReadable(ex, std::move(done));
  }

 private:
  // Callers check first that bytes remain. With 5 bytes held and a 3-byte buffer, the first call
  // returns 3 and the next 2.
  IoResult takePrefix(boost::asio::mutable_buffer buf) {
    const size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      // The swap frees the memory, which clear() need not do. With pos_ back at 0 the test 0 < 0
      // sends later reads to the stream.
      std::string().swap(prefix_);
      pos_ = 0;
    }
    return IoResult{n, {}};
  }

  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<ByteStream> stream_;
};

}  // namespace base
