// base::ByteStream over a connected TCP socket. One task may read while another writes.
//
// The socket is non-blocking: a read or write is first tried at once and waits for the socket
// only when it cannot proceed, which saves a round through the event loop per call. After a
// few calls in a row done at once, one goes through the loop, so a busy stream lets others run.
#pragma once

#include "base/error.h"
#include "base/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace base {

class TcpStream : public ByteStream {
 public:
  // Takes ownership of a connected socket; the addresses are noted now for error texts.
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  // End of stream gives {0, ErrEOF()}. Other failures are wrapped with a text that names the
  // operation and both addresses ("read tcp 127.0.0.1:32190->127.0.0.1:5555: connection reset
  // by peer"); the platform code stays reachable through IsErrno().
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buf) override;
  // Writes all of |buf| or fails with a wrapped error as for Read.
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buf) override;
  // One non-blocking send of |bufs| (gathered).
  size_t WriteNow(std::span<const boost::asio::const_buffer> bufs) override;
  bool ReadReady() override;
  // Tried at once while the stream has turns left in its run of calls done at once; nothing
  // when the socket has no bytes or the run is over.
  std::optional<IoResult> ReadNow(boost::asio::mutable_buffer buf) override;
  // The wait goes through the event loop (and its handler runs there).
  void AsyncWaitReadable(const boost::asio::any_io_executor& ex, ReadableHandler done) override;

  // Shuts down the sending side of the socket (a FIN after what was written).
  Error CloseWrite() override;

  // Closes the socket; later calls do nothing. Reads and writes from now on, and those still
  // waiting, fail with ErrClosedPipe().
  void Close();
  // Closes the socket with a reset instead of a FIN (SO_LINGER with no time), so that the peer
  // does not take what it got for a complete stream. As Close afterwards.
  void Reset();
  // Whether Close or Reset was called.
  bool Closed() const { return closed_; }

  // "local->remote", e.g. "127.0.0.1:32190->127.0.0.1:5555".
  std::string Describe() const { return local_ + "->" + remote_; }
  // The peer's address, "127.0.0.1:5555".
  const std::string& RemoteAddr() const { return remote_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  Error wrap(const char* op, const boost::system::error_code& ec) const;
  // A read's outcome: bytes, end of stream, or the wrapped error.
  IoResult readResult(size_t n, const boost::system::error_code& ec) const;
  // Whether the next read or write may first be tried at once; counts the turns taken so.
  static bool TakeTurn(int& turns);

  boost::asio::ip::tcp::socket socket_;
  // Consecutive reads and writes done at once, without a round through the event loop.
  int readTurns_ = 0;
  int writeTurns_ = 0;
  bool closed_ = false;
  std::string local_;
  std::string remote_;
};

}  // namespace base
