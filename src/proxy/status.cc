/*
 * Serves a JSON body that is built once, before the first connection is accepted.
 * runProxyStatusServer resolves the relay host, then opens the listener, then passes both on to
 * serveProxyStatus. The address is not looked up again while serving, so a later DNS change does
 * not show in the replies.
 */
#include "proxy/status.h"

#include "base/log.h"
#include "proxy/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char kNoRelayAddress[] = "0.0.0.0";

// Calling an empty std::function throws, so a missing handler is replaced here by one that takes
// the fatal path.
StatusStopHandler orFatal(StatusStopHandler onStop) {
  if (onStop) return onStop;
  return [](const base::Error& err) { base::PlainFatal(err.Text()); };
}

}  // namespace

asio::awaitable<std::string> statusRelayAddress(std::string relayHost) {
  if (relayHost.empty()) co_return kNoRelayAddress;
  boost::system::error_code ec;
  // Parsed only to recognise a literal; the result is dropped and the text returned as typed.
  asio::ip::make_address(relayHost, ec);
  if (!ec) co_return relayHost;

  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The empty service name is enough because only the address is used, and as_tuple delivers a
  // failed lookup as a value, not an exception.
  auto [err, results] = co_await resolver.async_resolve(relayHost, "", tcp::resolver::flags(),
                                                        asio::as_tuple(asio::use_awaitable));
  if (err || results.empty()) co_return kNoRelayAddress;
  co_return results.begin()->endpoint().address().to_string();
}

std::string statusBody(const std::string& relayAddress) {
  return "{\"currentRelay\":\"" + relayAddress + "\"}";
}

StatusHandler makeStatusHandler(std::string relayAddress) {
  return [body = statusBody(relayAddress)](std::string_view, std::string_view, StatusReply& reply) {
    reply.SetHeader("Content-Type", "application/json");
    reply.SetStatus(200);
    if (base::Error err = reply.Write(body)) {
      base::PlainLog(base::Sprintf("Error writing proxy status: %s", err.Text().c_str()));
    }
  };
}

asio::awaitable<void> serveProxyStatus(tcp::acceptor& acceptor, std::string relayAddress,
                                       StatusStopHandler onStop) {
  auto handler = std::make_shared<const StatusHandler>(makeStatusHandler(std::move(relayAddress)));
  co_await serveStatusHTTP(acceptor, std::move(handler), orFatal(std::move(onStop)));
}

asio::awaitable<void> runProxyStatusServer(std::string relayHost, int64_t port,
                                           StatusStopHandler onStop) {
  // Needed before listening, since a failed listen calls onStop directly; orFatal in
  // serveProxyStatus then passes it through unchanged.
  onStop = orFatal(std::move(onStop));
  std::string relayAddress = co_await statusRelayAddress(std::move(relayHost));
  auto [acceptor, err] = listenLocalhost(co_await asio::this_coro::executor, port);
  if (err) {
    onStop(err);
    co_return;
  }
  co_await serveProxyStatus(*acceptor, std::move(relayAddress), std::move(onStop));
}

}  // namespace proxy
