// The process entry: options, the process logger, the secret files, the listening socket, the
// relay connection, the status endpoint, then the accept loop until SIGTERM or SIGINT.
#include "base/log.h"
#include "base/spawn.h"
#include "proxy/access_log.h"
#include "proxy/admission.h"
#include "proxy/handle_req.h"
#include "proxy/listener.h"
#include "proxy/metrics_server.h"
#include "proxy/options.h"
#include "proxy/service_state.h"
#include "proxy/startup.h"
#include "proxy/status.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace {

namespace asio = boost::asio;

void writeStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

asio::awaitable<void> serve(asio::io_context& io) {
  const proxy::Options& o = proxy::options();
  const base::Logger logger = base::DefaultLogger();

  if (base::Error err = proxy::OpenAccessLog(io.get_executor(), o.accessLog)) {
    base::PlainFatal(err.Text());
  }
  const auto reopenOnHangup = proxy::reopenAccessLogOnHangup(io);

  auto [acceptor, listenErr] = proxy::listenLocalhost(io.get_executor(), o.listenPort);
  if (listenErr) base::PlainFatal("Error in net.Listen: " + listenErr.Text());

  std::string certData;
  if (!o.certDataFile.empty()) {
    auto [data, readErr] = proxy::readWholeFile(o.certDataFile);
    if (readErr) base::PlainFatal("Error reading certDataFile: " + readErr.Text());
    certData = std::move(data);
  }

  auto [client, relayErr] = co_await proxy::connectToRelay(io.get_executor(), certData, logger);
  if (relayErr) proxy::logRelayFailureCause(relayErr, logger);
  if (relayErr) base::PlainFatal("Error in connect to relay: " + relayErr.Text());
  const proxy::Frontend frontend{client.get(), o.auth};

  base::Spawn(io.get_executor(), proxy::runProxyStatusHTTPServer());
  if (o.listenMetricsPort != 0) {
    base::Spawn(io.get_executor(), proxy::runMetricsServer(o.listenMetricsPort));
  }

  // Runs once the accept loop below waits for its first connection.
  asio::post(io, [logger] { proxy::notifyServiceManager("READY=1", logger); });
  co_await proxy::acceptLoop(
      *acceptor, logger, [&io, &frontend](asio::ip::tcp::socket socket, base::Logger l) {
        base::Spawn(io.get_executor(), proxy::handleReq(std::move(socket), l, frontend));
      });
}

}  // namespace

int main(int argc, char** argv) {
  const base::FlagParseResult parsed = proxy::ParseOptions(argc, argv);
  if (parsed.exit) {
    writeStderr(parsed.stderrText);
    return parsed.status;
  }
  if (const std::string conflict = proxy::SecretOptionConflict(proxy::options());
      !conflict.empty()) {
    writeStderr(conflict + "\n" + proxy::OptionsUsage(argc, argv));
    return 1;
  }
  if (!proxy::HasRelayAndToken(proxy::options())) {
    writeStderr(proxy::OptionsUsage(argc, argv));
    return 1;
  }
  // The token and the proxy password would otherwise be readable in the process list.
  proxy::ScrubSecretArgs(argc, argv, parsed);

  base::SetDefaultLogger(base::NewTextLogger(
      base::FdSink(1), proxy::options().verbose ? base::Level::kDebug : base::Level::kInfo));

  if (base::Error err = proxy::readSecretFiles(proxy::options())) base::PlainFatal(err.Text());

  // Writes to a peer that has gone away must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  const auto stopSignals = proxy::stopOnSignals(io, base::DefaultLogger());
  base::Spawn(io.get_executor(), serve(io));
  io.run();
  return 1;
}
