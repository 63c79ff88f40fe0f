/*
 * Carries a byte stream over a TCP socket, trying reads and writes at once and waiting in the
 * event loop when the socket would block. readTurns_ and writeTurns_ count the tries in each
 * direction; after 16 in a row the next call goes through the loop, which lets other tasks run.
 * Read and Write test closed_ before they start and again after a failed wait, so one cut short by
 * Close reports ErrClosedPipe.
 */
#include "base/tcp_stream.h"

#include "base/endpoint_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <tuple>

namespace base {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// Calls in a row that may complete at once before one goes through the event loop.
constexpr int kTurnsAtOnce = 16;

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// The platform's error with its usual text ("connection reset by peer").
Error platformError(const boost::system::error_code& ec) {
  return Error::FromCode(ec, SystemText(ec));
}

}  // namespace

TcpStream::TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // Taken now for later error texts, since a closed socket can no longer be asked for its
  // endpoints. A failed query leaves its text empty.
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = EndpointText(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(remote);
  // Makes the direct read_some and write_some calls return would_block instead of stalling the
  // thread.
  socket_.non_blocking(true, ec);
}

// Gives true 16 times, then false once with the count back at 0.
bool TcpStream::TakeTurn(int& turns) {
  if (turns < kTurnsAtOnce) {
    ++turns;
    return true;
  }
  turns = 0;
  return false;
}

TcpStream::~TcpStream() { Close(); }

Error TcpStream::wrap(const char* op, const boost::system::error_code& ec) const {
  return Error::Wrap(
      Sprintf("%s tcp %s->%s: ", op, local_.c_str(), remote_.c_str()) + platformError(ec).Text(),
      platformError(ec));
}

boost::asio::awaitable<IoResult> TcpStream::Read(boost::asio::mutable_buffer buf) {
  // No result means that the turns are used up or no bytes have arrived; either way the wait below
  // begins a new run.
  if (std::optional<IoResult> now = ReadNow(buf)) co_return std::move(*now);
  readTurns_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(buf, as_tuple(use_awaitable));
  co_return readResult(n, ec);
}

std::optional<IoResult> TcpStream::ReadNow(boost::asio::mutable_buffer buf) {
  if (closed_) return IoResult{0, ErrClosedPipe()};
  if (buf.size() == 0) return IoResult{};
  if (!TakeTurn(readTurns_)) return std::nullopt;
  boost::system::error_code ec;
  const size_t n = socket_.read_some(buf, ec);
  if (WouldBlock(ec)) return std::nullopt;
  return readResult(n, ec);
}

IoResult TcpStream::readResult(size_t n, const boost::system::error_code& ec) const {
  // Bytes that arrived are delivered even if the stream was closed meanwhile.
  if (n > 0) return IoResult{n, {}};
  if (closed_) return IoResult{0, ErrClosedPipe()};
  if (ec == boost::asio::error::eof) return IoResult{0, ErrEOF()};
  if (!ec) return IoResult{};
  return IoResult{0, wrap("read", ec)};
}

boost::asio::awaitable<IoResult> TcpStream::Write(boost::asio::const_buffer buf) {
  if (closed_) co_return IoResult{0, ErrClosedPipe()};
  boost::system::error_code ec;
  size_t done = 0;
  if (TakeTurn(writeTurns_)) {
    done = socket_.write_some(buf, ec);
    if (ec && !WouldBlock(ec)) co_return IoResult{done, wrap("write", ec)};
    if (done == buf.size()) co_return IoResult{done, {}};
  }
  writeTurns_ = 0;
  // Sends what is left: if 1000 of 4000 bytes went at once, the other 3000 go here and n is added
  // to the 1000. A refused turn leaves done at 0.
  auto [aec, n] = co_await boost::asio::async_write(socket_, buf + done, as_tuple(use_awaitable));
  if (aec) co_return IoResult{done + n, closed_ ? ErrClosedPipe() : wrap("write", aec)};
  co_return IoResult{done + n, {}};
}

// Takes no turn. An error, would_block included, counts as nothing written.
size_t TcpStream::WriteNow(std::span<const boost::asio::const_buffer> bufs) {
  if (closed_ || bufs.empty()) return 0;
  boost::system::error_code ec;
  const size_t n = socket_.write_some(bufs, ec);
  return ec ? 0 : n;
}

bool TcpStream::ReadReady() {
  // Asked of the socket only in the middle of a run of reads done at once: when a read has
  // just come up short, or the run ends, the reader goes through the event loop anyway.
  boost::system::error_code ec;
  return readTurns_ > 0 && readTurns_ < kTurnsAtOnce && socket_.available(ec) > 0;
}

// The wait completes on the socket's own executor; ex goes unused.
void TcpStream::AsyncWaitReadable(const boost::asio::any_io_executor& /*ex*/,
                                  ReadableHandler done) {
  // A failed wait (closed socket, reset) is seen by the Read that follows.
  socket_.async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      [h = std::move(done)](const boost::system::error_code&) mutable { std::move(h)(); });
}

Error TcpStream::CloseWrite() {
  if (closed_) return ErrClosedPipe();
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return wrap("shutdown", ec);
  return {};
}

void TcpStream::Close() {
  // Set before the socket closes, so that operations cancelled by the close find it when they
  // resume. A second Close finds the socket shut and returns.
  closed_ = true;
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

void TcpStream::Reset() {
  if (socket_.is_open()) {
    boost::system::error_code ec;
    // Linger with a zero timeout makes the close drop unsent data and send a TCP reset instead of
    // a FIN, so it has to be set before Close.
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
  }
  Close();
}

}  // namespace base
