// An established TLS connection to the relay, owning its TLS context with it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

namespace http2 {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The context is made per dial and must outlive the stream that uses it.
struct TlsConn {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::unique_ptr<TlsStream> stream;
};

}  // namespace http2
