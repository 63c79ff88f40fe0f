// The byte-stream interface shared by client sockets and tunnel streams.
#pragma once

#include "base/error.h"
#include "base/waiter.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace base {

// The outcome of one read or write: the bytes moved and the error that ended it, if any.
// A read at end of stream gives ErrEOF().
struct IoResult {
  size_t n = 0;
  Error err;
};

// An operation that is complete at once, for functions that otherwise hand back another
// operation instead of wrapping it in a coroutine of their own.
inline boost::asio::awaitable<void> Ready() { co_return; }
inline boost::asio::awaitable<IoResult> Ready(IoResult r) { co_return r; }

// Called once a stream can be read without waiting.
using ReadableHandler = boost::asio::any_completion_handler<void()>;

// Runs |done| on |ex| soon, never inside the caller.
inline void PostReadable(const boost::asio::any_io_executor& ex, ReadableHandler done) {
  Waiter<void()>(ex, std::move(done)).Release();
}

// Where a stream that receives its bytes by push may hand them while its reader is parked: the
// reader's destination, written without waiting.
class PassThrough {
 public:
  virtual ~PassThrough() = default;
  // Takes what it can of |bytes| (in order) now, without waiting, and returns the count taken;
  // nothing when the destination would wait or has failed (its next write tells).
  virtual size_t TakeNow(std::span<const boost::asio::const_buffer> bytes) = 0;
};

// A byte stream that one task may read while another writes.
//
// An idle reader need not hold a buffer: it asks ReadReady() and, when that says no, waits
// with WaitReadable(stream) before it takes one. The wait is a plain operation, not a
// coroutine, so a waiting reader holds no frame beyond its own.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte, at most buf.size(). End of stream gives {0, ErrEOF()}.
  virtual boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf) = 0;
  // Writes all of |buf| or fails; n counts the bytes accepted before the failure.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) = 0;
  // Whether a Read would not wait now (bytes, end of stream or an error are there). False
  // when that cannot be told cheaply.
  virtual bool ReadReady() = 0;
  // What a Read would give now, or nothing when it would wait. A stream that cannot tell
  // without waiting says nothing; the caller then waits with AsyncWaitReadable.
  virtual std::optional<IoResult> ReadNow(boost::asio::mutable_buffer /*buf*/) {
    return std::nullopt;
  }
  // Calls |done| on |ex| once a Read would not wait; never from inside this call.
  virtual void AsyncWaitReadable(const boost::asio::any_io_executor& ex, ReadableHandler done) = 0;
  // AsyncWaitReadable for a reader that writes what it reads to |through| at once: while the
  // wait lasts, a stream that receives bytes by push may hand them to |through| itself, in
  // order, instead of keeping them for a read (and then need not end the wait). |through| must
  // outlive the wait. By default the same as AsyncWaitReadable.
  virtual void AsyncWaitReadableThrough(const boost::asio::any_io_executor& ex,
                                        ReadableHandler done, PassThrough& /*through*/) {
    AsyncWaitReadable(ex, std::move(done));
  }

  // Writes what it can of |bufs| now, without waiting, and returns the count written; nothing
  // when a write would wait, has failed, or cannot be tried without waiting (the next Write
  // tells). Never while a Write is in progress.
  virtual size_t WriteNow(std::span<const boost::asio::const_buffer> /*bufs*/) { return 0; }

  // Ends the sending side once everything written before has gone (a TCP FIN, an HTTP/2
  // END_STREAM); the other side can still send. Later writes fail with ErrClosedPipe().
  virtual Error CloseWrite() = 0;

  // Bytes that can be read now without a copy: a view into the stream's own buffer, valid
  // until the next call on the stream's reading side. Empty when the stream has none at hand
  // or cannot lend its buffer; then Read and ReadNow tell what there is.
  virtual std::span<const uint8_t> Peek() { return {}; }
  // Takes the first |n| bytes of Peek() as read.
  virtual void Consume(size_t /*n*/) {}
};

// co_await WaitReadable(s): returns once a Read of |s| would not wait. |s| must outlive the
// wait.
template <typename Stream>
auto WaitReadable(Stream& s) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void()>(
      [&s](auto handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        s.AsyncWaitReadable(ex, ReadableHandler(std::move(handler)));
      },
      boost::asio::deferred);
}

}  // namespace base
