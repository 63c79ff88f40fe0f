// An unbuffered in-memory pipe: Write returns only when the reader has taken every byte, so
// the writer is paced by whoever consumes. One writer task and one reader at a time.
//
// The reader side is synchronous, for a callback-driven consumer (an HTTP/2 data source):
// it looks at the bytes a blocked writer offers, takes some or all of them, and is told
// through the ready callback when a writer arrives. An awaitable Read is also offered.
#pragma once

#include "base/error.h"
#include "base/stream.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace base {

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // Writer side.
  // Waits until the reader has taken all of |buf|. Fails with ErrClosedPipe() (n = bytes taken)
  // once the read end is closed, or with the error given to CloseWrite's reader-visible close.
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf);
  // Closes the write end: the reader sees |err|, or ErrEOF() when none.
  void CloseWrite(Error err = {});

  // Reader side, synchronous.
  // The bytes that a blocked writer offers and the reader has not taken yet; empty when none.
  std::span<const uint8_t> Pending() const;
  // Takes |n| bytes of Pending(); once all are taken the writer resumes.
  void Consume(size_t n);
  // The write end was closed; the error the reader sees (ErrEOF() for a plain close).
  std::optional<Error> WriteClosed() const;
  // Closes the read end: a waiting and every later Write fails with ErrClosedPipe().
  void CloseRead();
  bool ReadClosed() const;
  // Called (from the writer's task) each time a writer starts offering bytes or the write
  // end is closed. Set by the consumer; may be empty.
  void SetReadyCallback(std::function<void()> cb);

  // Reader side, awaitable: copies up to |buf| bytes from a writer. At a closed write end
  // returns {0, error}.
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
