// The byte-stream interface shared by client sockets and tunnel streams.
#pragma once

#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>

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

// A byte stream that one task may read while another writes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte, at most buf.size(). End of stream gives {0, ErrEOF()}.
  virtual boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf) = 0;
  // Writes all of |buf| or fails; n counts the bytes accepted before the failure.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) = 0;
  // Returns once a Read would not wait (bytes, end of stream or an error are there), so an
  // idle reader need not hold a buffer while it waits.
  virtual boost::asio::awaitable<void> WaitReadable() = 0;
};

}  // namespace base
