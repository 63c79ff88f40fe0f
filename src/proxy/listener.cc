/*
 * Opens the localhost listening socket and hands each connection accepted on it to a handler.
 * listenLocalhost pairs a null acceptor with every error, so a caller checks the error before
 * using the pointer. acceptLoop borrows its acceptor by reference, so the acceptor must outlive
 * the coroutine; closing it from elsewhere is what ends the loop.
 */
#include "proxy/listener.h"

#include "base/endpoint_text.h"
#include "proxy/accept_pause.h"
#include "proxy/metrics.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "listen tcp 127.0.0.1:32190: bind: address already in use": the operation, then the
// system's text with its first letter in lower case.
base::Error opError(const std::string& what, const boost::system::error_code& ec) {
  return base::Error::Wrap(what + ": " + base::SystemText(ec), base::Error::FromCode(ec));
}

}  // namespace

std::pair<std::unique_ptr<tcp::acceptor>, base::Error> listenLocalhost(asio::any_io_executor ex,
                                                                       int64_t port) {
  const std::string addr = "localhost:" + std::to_string(port);
  // The range is checked on the 64-bit value before any lookup, so 70000 is reported as an invalid
  // port and never reaches the resolver.
  if (port < 0 || port > 65535) {
    return {nullptr, base::Error::New("listen tcp: address " + addr + ": invalid port")};
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve("localhost", std::to_string(port), ec);
  if (ec || results.empty()) {
    // An empty answer can come with no error code; without this one, the message would describe a
    // success.
    if (!ec) ec = asio::error::host_not_found;
    return {nullptr, opError("listen tcp: lookup localhost", ec)};
  }
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  const std::string desc = "listen tcp " + base::EndpointText(chosen);
  auto acceptor = std::make_unique<tcp::acceptor>(ex);
  acceptor->open(chosen.protocol(), ec);
  if (ec) return {nullptr, opError(desc + ": socket", ec)};
  // Lets a restarted process bind while connections of the previous one linger in TIME_WAIT; set
  // after bind it would come too late.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return {nullptr, opError(desc + ": setsockopt", ec)};
  acceptor->bind(chosen, ec);
  if (ec) return {nullptr, opError(desc + ": bind", ec)};
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, opError(desc + ": listen", ec)};
  return {std::move(acceptor), base::Error()};
}

void setClientSocketOptions(tcp::socket& socket) {
  // Overwritten and not read: a connection whose options could not be set is still served.
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  // In seconds, for both options below; the number of unanswered probes that ends a connection
  // stays the system's setting.
  const int secs = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, base::Logger logger,
                                 ConnectionHandler handler) {
  const base::Logger connLogger = logger.WithGroup("handleReq");
  // Declared outside the loop so that consecutive failures share its state; an accepted connection
  // resets it.
  AcceptPause retry;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closed (by the stop's drain): the loop is over.
      if (!acceptor.is_open()) co_return;
      // Takes a failure of local_endpoint, which would otherwise throw out of the loop while an
      // error is being logged.
      boost::system::error_code epEc;
      const std::string where = "accept tcp " + base::EndpointText(acceptor.local_endpoint(epEc));
      logger.Error("Couldn't accept client connection", {base::Err("err", opError(where, ec))});
      ++metrics().acceptErrors;
      // Out of descriptors, the pending connection stays queued and the next accept would fail
      // at once: pausing keeps the loop from spinning and the log from filling.
      if (isTemporaryAcceptError(ec)) co_await AcceptPause::Sleep(retry.Next());
      continue;
    }
    retry.Reset();
    setClientSocketOptions(socket);
    // Runs inline, so the next accept waits until the handler returns; long work belongs in a
    // coroutine it spawns.
    handler(std::move(socket), connLogger);
  }
}

}  // namespace proxy
