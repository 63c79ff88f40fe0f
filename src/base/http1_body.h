// The body of a request read through the request reader: exactly the declared length, or a
// chunked body decoded, with the trailer fields that follow its last chunk.
#pragma once

#include "base/buffered_reader.h"
#include "base/error.h"
#include "base/http1_request.h"
#include "base/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace base {

class BodyReader {
 public:
  // Called each time the body's bytes at hand are used up, before the reader waits for more
  // from its source: a writer passes on there what it holds. A failure ends the body with it.
  using BeforeWait = std::function<boost::asio::awaitable<Error>()>;

  // Reads the body of |req| (its framing only is used) from |r|; both must outlive this.
  BodyReader(BufferedReader& r, const Request& req, BeforeWait beforeWait = {});

  // Reads decoded body bytes. ErrEOF() once the whole body (and trailers) has been read;
  // "unexpected EOF" when the source ends early; a malformed chunked coding fails.
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf);

  // The trailer fields received after the last chunk, by canonical name.
  const HeaderMap& Trailers() const { return trailers_; }

 private:
  boost::asio::awaitable<std::pair<std::string, Error>> readLine(size_t maxLen);
  boost::asio::awaitable<Error> beginChunk();
  boost::asio::awaitable<Error> readTrailers();
  boost::asio::awaitable<Error> expectCRLF();
  boost::asio::awaitable<IoResult> readRaw(boost::asio::mutable_buffer buf);
  // One more read from the source, after |beforeWait_|.
  boost::asio::awaitable<Error> fill();

  BufferedReader& r_;
  bool chunked_;
  uint64_t remaining_;  // bytes left in the body (declared length) or in the current chunk
  bool needChunkHeader_ = true;
  bool needChunkEnd_ = false;  // the CR LF after a chunk's data is still to come
  Error done_;                 // sticky end: ErrEOF() or the failure
  HeaderMap trailers_;
  BeforeWait beforeWait_;
};

}  // namespace base
