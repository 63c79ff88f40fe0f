/*
 * Answers requests for the metrics page and runs the endpoint that serves them. The handler
 * decides from method and path alone and renders the page anew for each accepted request; the
 * server coroutine opens the localhost socket and hands it, with the handler, to the status
 * server's loop.
 */
#include "proxy/metrics_server.h"

#include "base/log.h"
#include "proxy/listener.h"
#include "proxy/metrics_page.h"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string_view>

namespace proxy {

StatusHandler makeMetricsHandler() {
  return [](std::string_view method, std::string_view target, StatusReply& reply) {
    // Drops the query: "/metrics?x=1" gives "/metrics". Without a '?', find returns npos and
    // substr keeps the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    if (path != "/metrics") {
      reply.SetStatus(404);
      reply.Write("404 page not found\n");
      return;
    }
    // Checked after the path, so a POST to another path gets 404, not 405.
    if (method != "GET" && method != "HEAD") {
      reply.SetStatus(405);
      reply.SetHeader("Allow", "GET, HEAD");
      reply.Write("405 method not allowed\n");
      return;
    }
    reply.SetHeader("Content-Type", kMetricsContentType);
    reply.SetStatus(200);
    reply.Write(renderMetrics());
  };
}

boost::asio::awaitable<void> runMetricsServer(int64_t port, StatusStopHandler onStop) {
  if (!onStop) onStop = [](const base::Error& err) { base::PlainFatal(err.Text()); };
  auto [acceptor, err] = listenLocalhost(co_await boost::asio::this_coro::executor, port);
  if (err) {
    onStop(err);
    co_return;
  }
  co_await serveStatusHTTP(*acceptor, std::make_shared<const StatusHandler>(makeMetricsHandler()),
                           std::move(onStop));
}

}  // namespace proxy
