// The process entry: options, the process logger, the secret files, the listening socket (bound
// here or passed by the service manager), the relay connection, the status endpoint, then the
// accept loop until the stop's drain closes it.
#include "base/log.h"
#include "base/spawn.h"
#include "http2/client.h"
#include "proxy/access_log.h"
#include "proxy/drain.h"
#include "proxy/handle_req.h"
#include "proxy/listener.h"
#include "proxy/metrics_server.h"
#include "proxy/options.h"
#include "proxy/reload.h"
#include "proxy/service_state.h"
#include "proxy/socket_activation.h"
#include "proxy/startup.h"
#include "proxy/status.h"
#include "proxy/tunnel_registry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The longest drain the option may ask for: a year.
constexpr int64_t kMaxDrainSeconds = 365LL * 24 * 3600;

void writeStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// What the process serves with; it lives until the process ends.
struct Service {
  explicit Service(asio::io_context& io)
      : registry(io.get_executor()),
        drain(io, registry,
              std::chrono::seconds(
                  std::clamp<int64_t>(proxy::options().drainTime, 0, kMaxDrainSeconds)),
              base::DefaultLogger()),
        signals(io, drain) {}

  proxy::TunnelRegistry registry;
  proxy::Drain drain;
  proxy::ServiceSignals signals;
  std::shared_ptr<http2::Client> client;
  proxy::Frontend frontend;
  std::string certInForce;  // the certificate file's content as last taken
};

void closeOnDrain(proxy::Drain& drain, const std::shared_ptr<tcp::acceptor>& acceptor) {
  drain.OnBegin([acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

// The status endpoint on the passed socket |passedFd|, or on one of its own. It stops with the
// drain; stopping for any other reason ends the process.
asio::awaitable<void> runStatus(asio::io_context& io, int passedFd, proxy::Drain& drain) {
  const proxy::Options& o = proxy::options();
  std::string relayAddress = co_await proxy::statusRelayAddress(o.ombrixRelay);
  std::shared_ptr<tcp::acceptor> acceptor;
  if (passedFd >= 0) {
    acceptor = proxy::adoptListeningSocket(io.get_executor(), passedFd);
  } else {
    auto [bound, err] = proxy::listenLocalhost(io.get_executor(), o.listenStatusPort);
    if (err) base::PlainFatal(err.Text());
    acceptor = std::move(bound);
  }
  closeOnDrain(drain, acceptor);
  co_await proxy::serveProxyStatus(*acceptor, std::move(relayAddress),
                                   [&drain](const base::Error& err) {
                                     if (!drain.Begun()) base::PlainFatal(err.Text());
                                   });
}

asio::awaitable<void> serve(asio::io_context& io, Service& service) {
  const proxy::Options& o = proxy::options();
  const base::Logger logger = base::DefaultLogger();

  if (base::Error err = proxy::OpenAccessLog(io.get_executor(), o.accessLog)) {
    base::PlainFatal(err.Text());
  }
  // The access log's lines that still wait are written out before the process exits.
  service.drain.OnExit(proxy::CloseAccessLog);

  auto [passed, passErr] = proxy::takePassedSockets();
  if (passErr) base::PlainFatal("Error in socket activation: " + passErr.Text());
  std::shared_ptr<tcp::acceptor> acceptor;
  if (passed.proxy >= 0) {
    acceptor = proxy::adoptListeningSocket(io.get_executor(), passed.proxy);
  } else {
    auto [bound, listenErr] = proxy::listenLocalhost(io.get_executor(), o.listenPort);
    if (listenErr) base::PlainFatal("Error in net.Listen: " + listenErr.Text());
    acceptor = std::move(bound);
  }
  closeOnDrain(service.drain, acceptor);

  std::string certData;
  if (!o.certDataFile.empty()) {
    auto [data, readErr] = proxy::readWholeFile(o.certDataFile);
    if (readErr) base::PlainFatal("Error reading certDataFile: " + readErr.Text());
    certData = std::move(data);
  }

  service.certInForce = certData;
  auto [client, relayErr] = co_await proxy::connectToRelay(io.get_executor(), certData, logger);
  if (relayErr) proxy::logRelayFailureCause(relayErr, logger);
  if (relayErr) base::PlainFatal("Error in connect to relay: " + relayErr.Text());
  service.client = std::move(client);
  service.drain.OnBegin([relay = service.client] { relay->BeginDrain(); });
  service.drain.OnCut([relay = service.client] { relay->CutAll(); });
  service.frontend =
      proxy::Frontend{.relay = service.client.get(), .auth = o.auth, .tunnels = &service.registry};
  service.signals.SetReload([&service, logger] {
    proxy::reloadFiles(proxy::options(), service.client.get(), service.frontend,
                       service.certInForce, logger);
    proxy::ReopenAccessLog();
  });

  base::Spawn(io.get_executor(), runStatus(io, passed.status, service.drain));
  if (o.listenMetricsPort != 0) {
    base::Spawn(io.get_executor(), proxy::runMetricsServer(o.listenMetricsPort));
  }

  // Runs once the accept loop below waits for its first connection.
  asio::post(io, [logger, &service] {
    if (!service.drain.Begun()) proxy::notifyServiceManager("READY=1", logger);
  });
  co_await proxy::acceptLoop(
      *acceptor, logger, [&io, &service](asio::ip::tcp::socket socket, base::Logger l) {
        base::Spawn(io.get_executor(), proxy::handleReq(std::move(socket), l, service.frontend));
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
  Service service(io);
  base::Spawn(io.get_executor(), serve(io, service));
  io.run();
  return 1;
}
