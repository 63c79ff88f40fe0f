// The listening side shared by the origin, the delaying forwarder and the TLS front.
#include "bench.h"

#include <cstdio>

namespace bench {

tcp::acceptor Listen(asio::io_context& io, const std::string& host, uint16_t port,
                     const char* what) {
  tcp::acceptor acc(io);
  tcp::endpoint ep(asio::ip::make_address(host), port);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  std::printf("%s listening on %s:%u\n", what, host.c_str(), acc.local_endpoint().port());
  std::fflush(stdout);
  return acc;
}

asio::awaitable<void> AcceptForever(tcp::acceptor& acc, std::function<void(tcp::socket)> serve) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spin.
      asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    serve(std::move(s));
  }
}

}  // namespace bench
