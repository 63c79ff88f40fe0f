#include "base/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>

namespace base {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// The platform's error with its usual text ("connection reset by peer").
Error platformError(const boost::system::error_code& ec) {
  return Error::FromCode(ec, SystemText(ec));
}

}  // namespace

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

TcpStream::TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = EndpointText(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(remote);
}

TcpStream::~TcpStream() { Close(); }

Error TcpStream::wrap(const char* op, const boost::system::error_code& ec) const {
  return Error::Wrap(
      Sprintf("%s tcp %s->%s: ", op, local_.c_str(), remote_.c_str()) + platformError(ec).Text(),
      platformError(ec));
}

boost::asio::awaitable<IoResult> TcpStream::Read(boost::asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  auto [ec, n] = co_await socket_.async_read_some(buf, as_tuple(use_awaitable));
  if (n > 0) co_return IoResult{n, {}};
  if (ec == boost::asio::error::eof) co_return IoResult{0, ErrEOF()};
  if (!ec) co_return IoResult{};
  co_return IoResult{0, wrap("read", ec)};
}

boost::asio::awaitable<IoResult> TcpStream::Write(boost::asio::const_buffer buf) {
  auto [ec, n] = co_await boost::asio::async_write(socket_, buf, as_tuple(use_awaitable));
  if (ec) co_return IoResult{n, wrap("write", ec)};
  co_return IoResult{n, {}};
}

boost::asio::awaitable<void> TcpStream::WaitReadable() {
  // A failed wait (closed socket, reset) is seen by the Read that follows.
  co_await socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, as_tuple(use_awaitable));
}

void TcpStream::Close() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace base
