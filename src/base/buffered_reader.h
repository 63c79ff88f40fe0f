// A buffered reader over a byte stream, as the HTTP/1.1 request reader uses it: each fill reads
// at most |readSize| bytes from the source, so little is taken beyond what the parser needs.
// The buffer grows only while a caller keeps bytes unconsumed (a long request head).
#pragma once

#include "base/error.h"
#include "base/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // |src| must outlive the reader.
  explicit BufferedReader(ByteStream& src, size_t readSize = kDefaultSize);

  // The bytes taken from the source and not consumed yet.
  std::string_view Buffered() const { return std::string_view(buf_).substr(start_); }
  void Consume(size_t n);

  // Reads once from the source (at most readSize bytes) and appends what came. Fails with the
  // source's error (ErrEOF() at its end); the bytes already buffered stay.
  boost::asio::awaitable<Error> Fill();

  // Reads up to buf.size() bytes: buffered bytes first; with an empty buffer, one fill.
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf);

  // Hands over the unconsumed bytes and releases the buffer.
  std::string TakeBuffered();

  ByteStream& source() { return src_; }

 private:
  ByteStream& src_;
  size_t readSize_;
  std::string buf_;
  size_t start_ = 0;
};

}  // namespace base
