// base::ByteStream over a connected TCP socket. One task may read while another writes.
#pragma once

#include "base/error.h"
#include "base/stream.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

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
  boost::asio::awaitable<void> WaitReadable() override;

  // Closes the socket; later calls do nothing.
  void Close();

  // "local->remote", e.g. "127.0.0.1:32190->127.0.0.1:5555".
  std::string Describe() const { return local_ + "->" + remote_; }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  Error wrap(const char* op, const boost::system::error_code& ec) const;

  boost::asio::ip::tcp::socket socket_;
  std::string local_;
  std::string remote_;
};

// "host:port" for an endpoint, with brackets around an IPv6 address.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace base
