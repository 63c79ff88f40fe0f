// Client construction, the "config" dump and the dialing of relay connections.
#include "http2/client.h"

#include "base/spawn.h"
#include "http2/dialer.h"
#include "http2/relay_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>

namespace http2 {

namespace {

namespace asio = boost::asio;

// At most this many start-up dial attempts, back to back.
constexpr int kMaxStartupDials = 10;

// Only the size: the certificate file is the user's, and may hold more than a certificate.
std::string DumpBytes(const std::string& bytes) {
  if (bytes.empty()) return "[]";
  return "[" + std::to_string(bytes.size()) + " bytes]";
}

std::string DumpList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// One dial for the pool: a fresh dialer and a fresh deadline, one attempt. The error goes back
// unchanged and unlogged.
asio::awaitable<std::pair<TlsConn, base::Error>> DialOnceForPool(Client* self) {
  std::optional<TLSDialer> dialer =
      makeTLSDialer(self->ignoreCert, self->certData, self->prot, self->logger);
  if (!dialer) co_return std::pair{TlsConn{}, ErrNoDialer()};
  co_return co_await dialer->Dial(self->proxyAddr, makeTLSDialerContext(self->tlsTimeout));
}

// The pool's dial: the client stays alive while it runs.
asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> DialForPool(
    std::shared_ptr<Client> self) {
  co_return co_await self->makeNewH2ClientConn();
}

void LogWatchFailure(std::exception_ptr e) {
  base::PlainLog(base::Sprintf("http2: start-up connection task failed: %s",
                               base::TaskExceptionText(e).c_str()));
}

}  // namespace

std::string DumpClientConfig(const ClientConfig& config) {
  std::string out = "{";
  out += "ProxyAddr:" + config.ProxyAddr;
  out += " AuthToken:REDACTED";
  out += std::string(" Prot:") + (config.Prot ? "<func>" : "<nil>");
  out += " CertData:" + DumpBytes(config.CertData);
  out += " LowLatencyAddrs:" + DumpList(config.LowLatencyAddrs);
  out += " Logger:<logger>";
  out += std::string(" IgnoreCert:") + (config.IgnoreCert ? "true" : "false");
  return out + "}";
}

Client::Client(asio::any_io_executor ex, ClientConfig config)
    : executor(std::move(ex)),
      proxyAddr(config.ProxyAddr),
      authToken(config.AuthToken),
      prot(config.Prot),
      certData(config.CertData),
      lowLatencyAddrs(config.LowLatencyAddrs.begin(), config.LowLatencyAddrs.end()),
      logger(config.Logger.With({base::Dump("config", DumpClientConfig(config))})),
      ignoreCert(config.IgnoreCert),
      responseTimeout(config.ResponseTimeout),
      pool_(std::make_shared<Pool>(PoolConfig{
          .executor = executor,
          .logger = logger,
          .dial = [this] { return DialForPool(shared_from_this()); },
          .idleConnTimeout = config.IdleConnTimeout,
      })),
      resumeCheckInterval_(config.ResumeCheckInterval),
      suspendedTime_(config.SuspendedTime) {}

Client::~Client() {
  if (netWatcher_) netWatcher_->Stop();
  if (resumeWatch_) resumeWatch_->Stop();
  pool_->BeginDrain();
}

std::shared_ptr<Client> NewClient(asio::any_io_executor ex, ClientConfig config) {
  return std::make_shared<Client>(std::move(ex), std::move(config));
}

asio::awaitable<base::Error> Client::ConnectToProxy() {
  TransportSettings settings;
  settings.dial = dialProxyViaH2();
  settings.firstStreamId = 3;
  settings.writeTimeout = std::chrono::seconds(3);
  settings.responseTimeout = responseTimeout;
  h2Transport = std::move(settings);

  auto [conn, err] = co_await dialProxyViaTLS();
  if (err) co_return err;
  // Kept open until the relay ends it; no HTTP/2 traffic goes over it.
  tlsConn = std::move(conn);
  base::Spawn(executor, watchStartupConn(shared_from_this()), LogWatchFailure);
  watchNetwork();
  co_return base::Error{};
}

void Client::BeginDrain() {
  if (tlsConn && tlsConn->stream) {
    boost::system::error_code ignored;
    tlsConn->stream->lowest_layer().close(ignored);
  }
  pool_->BeginDrain();
}

void Client::CutAll() {
  BeginDrain();
  pool_->CloseAll();
}

asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> Client::makeNewH2ClientConn() {
  using Result = std::pair<std::shared_ptr<H2Conn>, base::Error>;
  if (!h2Transport || !h2Transport->dial) {
    co_return Result{nullptr, base::Error::New("the HTTP/2 transport is not set up")};
  }
  auto [tls, err] = co_await h2Transport->dial();
  if (err) co_return Result{nullptr, err};
  if (h2ConnFactory) co_return co_await h2ConnFactory(std::move(tls), *h2Transport);
  co_return co_await NewRelayConnection(std::move(tls), *h2Transport);
}

asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> Client::getReadyH2ClientConnOpt(
    std::string addr, bool lowLatency) {
  return pool_->Select(std::move(addr), lowLatency);
}

void Client::scheduleTidy() { pool_->Tidy(); }

asio::awaitable<void> Client::watchStartupConn(std::shared_ptr<Client> self) {
  TlsStream& stream = *self->tlsConn->stream;
  // Whatever the relay sends here (its SETTINGS, session tickets) is read and dropped, only so
  // that the end of the connection is seen: its TLS close, its FIN or reset, or the kernel
  // giving up on a silent path.
  char sink[2048];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
}

DialHook Client::dialProxyViaH2() {
  // The hook lives in this client's transport, so it never outlives the client. It starts a
  // separate coroutine, so the running dial does not depend on the hook object itself staying
  // alive.
  Client* self = this;
  return [self] { return DialOnceForPool(self); };
}

asio::awaitable<std::pair<TlsConn, base::Error>> Client::dialProxyViaTLSOnce(
    std::chrono::steady_clock::time_point deadline) {
  base::Error err;
  if (std::optional<TLSDialer> dialer = makeTLSDialer(ignoreCert, certData, prot, logger)) {
    auto [conn, dialErr] = co_await dialer->Dial(proxyAddr, deadline);
    if (!dialErr) co_return std::pair{std::move(conn), base::Error{}};
    err = std::move(dialErr);
  } else {
    err = ErrNoDialer();
  }
  co_return std::pair{
      TlsConn{}, base::Error::Wrap(base::Sprintf("dialing proxy %s failed: %s", proxyAddr.c_str(),
                                                 err.Text().c_str()),
                                   err)};
}

asio::awaitable<std::pair<TlsConn, base::Error>> Client::dialProxyViaTLS() {
  // One deadline for the whole series.
  const DialDeadline deadline = makeTLSDialerContext(tlsTimeout);
  base::Error lastErr;
  for (int attempt = 0; attempt < kMaxStartupDials; ++attempt) {
    auto [conn, err] = co_await dialProxyViaTLSOnce(deadline);
    if (!err) co_return std::pair{std::move(conn), base::Error{}};
    logger.Debug("Error calling dialProxyViaTLSOnce", {base::Err("err", err)});
    lastErr = err;
  }
  // The last attempt's error stays reachable as the cause, for the one record that says why.
  co_return std::pair{
      TlsConn{},
      base::Error::Wrap(base::Sprintf("failed to do TLS to proxy %s", proxyAddr.c_str()), lastErr)};
}

}  // namespace http2
