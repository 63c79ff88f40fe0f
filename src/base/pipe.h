// An unbuffered in-memory pipe: Write returns only when the reader has taken every byte, so
// the writer is paced by whoever consumes. One writer task and one reader at a time, all on
// one event loop.
//
// The reader side is synchronous, for a callback-driven consumer (an HTTP/2 data source):
// it looks at the bytes a blocked writer offers, takes some or all of them, and is told
// through the ready callback when a writer arrives. An awaitable Read is also offered.
//
// The pipe holds no buffer of its own: Pending() is a view of the blocked writer's buffer.
#pragma once

#include "base/error.h"
#include "base/stream.h"
#include "base/waiter.h"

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
  // A writer still waiting is completed with ErrClosedPipe(). Callers keep the pipe alive
  // while they wait on it (it is shared through a shared_ptr).
  ~Pipe();

  // Writer side.
  // Waits until the reader has taken all of |buf|. Fails with ErrClosedPipe() (n = bytes taken)
  // once the read end is closed, and at once when the write end was closed. An empty |buf|
  // returns at once.
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf);
  // Closes the write end: the reader sees |err|, or ErrEOF() when none. A writer still
  // waiting is not affected.
  void CloseWrite(Error err = {});

  // Reader side, synchronous.
  // The bytes that a blocked writer offers and the reader has not taken yet; empty when none.
  std::span<const uint8_t> Pending() const;
  // Takes |n| bytes of Pending() (at most its size); once all are taken the writer resumes
  // (posted to its executor, never run inside this call).
  void Consume(size_t n);
  // The write end was closed; the error the reader sees (ErrEOF() for a plain close).
  std::optional<Error> WriteClosed() const;
  // Closes the read end: a waiting and every later Write fails with ErrClosedPipe().
  void CloseRead();
  bool ReadClosed() const;
  // Called (from the writer's task, while the writer is already suspended) each time a writer
  // starts offering bytes or the write end is closed. Set by the consumer; may be empty.
  void SetReadyCallback(std::function<void()> cb);

  // Reader side, awaitable: copies up to |buf| bytes from a writer. At a closed write end
  // returns {0, error}; at a closed read end {0, ErrClosedPipe()}.
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf);

 private:
  // Completes the blocked writer with |err| (posted).
  void FinishWriter(Error err);
  // Wakes an awaitable reader waiting for a writer or a close (posted).
  void WakeReader();
  void NotifyReady();

  const uint8_t* offered_ = nullptr;  // the blocked writer's buffer
  size_t offeredSize_ = 0;
  size_t taken_ = 0;
  Waiter<void(IoResult)> writer_;  // the blocked writer
  Waiter<void()> reader_;          // an awaitable Read waiting for a writer or a close
  std::optional<Error> writeClosed_;
  bool readClosed_ = false;
  std::function<void()> ready_;
};

}  // namespace base
