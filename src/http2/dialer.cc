#include "http2/dialer.h"

#include "base/hostport.h"
#include "http2/relay_metrics.h"
#include "http2/tls_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace http2 {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

base::Error TimeoutError(const std::string& what) {
  return base::Error::FromCode(asio::error::timed_out, what + ": i/o timeout");
}

// The TLS context of one dial and the pin check's state; the pin check reads it during the
// handshake, so it lives exactly as long as the context.
struct DialContext {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  CertPolicy policy = CertPolicy::kUsual;
  std::string pinnedDer;
};

// Replaces the chain verification under the pinned policy: accept only when the relay's own
// certificate (the first one it sent) has the pinned DER bytes.
int PinCheck(X509_STORE_CTX* store, void* arg) {
  auto* dc = static_cast<DialContext*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool match = false;
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf, &der);
    if (n > 0) {
      match = std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)) ==
              dc->pinnedDer;
    }
    OPENSSL_free(der);
  }
  if (match) return 1;
  // The handshake fails with this as the connection's verify result.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::shared_ptr<DialContext> NewDialContext(const TLSDialer& d) {
  auto dc = std::make_shared<DialContext>();
  dc->policy = d.policy;
  SSL_CTX* ctx = dc->ctx.native_handle();
  // Every connection makes a full handshake: no session cache, no tickets.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  switch (d.policy) {
    case CertPolicy::kNoCheck:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case CertPolicy::kUsual:
      SSL_CTX_set_default_verify_paths(ctx);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case CertPolicy::kPinned:
      dc->pinnedDer = d.pinnedDer;
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, PinCheck, dc.get());
      break;
  }
  return dc;
}

// The context of the last dial on this thread while the policy (and pin) stays the same: one
// made under the usual policy loads the system's trusted certificates, which takes tens of
// milliseconds, so a fresh one per dial would cost every relay connection that much. A context
// holds nothing of one connection (no session cache), so dials can share it. The trusted
// certificates are thus read at the first dial of the process, as a daemon reads its
// configuration: a changed store is seen after a restart.
std::shared_ptr<DialContext> DialContextFor(const TLSDialer& d) {
  thread_local std::shared_ptr<DialContext> last;
  if (!last || last->policy != d.policy || last->pinnedDer != d.pinnedDer) {
    last = NewDialContext(d);
  }
  return last;
}

// Server name and, under the usual policy, the name or address the certificate must carry.
// Fails when that name cannot be set, so that no dial goes ahead without a name check.
base::Error PrepareSsl(SSL* ssl, CertPolicy policy, const std::string& host) {
  const bool ip = IsIPLiteral(host);
  if (!ip && !host.empty()) {
    std::string sni = host;
    if (sni.back() == '.') sni.pop_back();
    SSL_set_tlsext_host_name(ssl, sni.c_str());
  }
  if (policy != CertPolicy::kUsual) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = !host.empty() && X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  }
  if (!ok) return base::Errorf("tls: cannot verify the relay under the name \"%s\"", host.c_str());
  return {};
}

// The state shared between a dial and its deadline timer, which may fire after the dial's
// frame has moved on.
struct DialState {
  std::unique_ptr<TlsStream> stream;
  std::unique_ptr<tcp::resolver> resolver;
  bool finished = false;
  bool timedOut = false;
};

// Waits for a name lookup, or for |deadline|, whichever comes first. The lookup itself runs
// on a helper thread and cannot be stopped; when the deadline wins it is abandoned.
asio::awaitable<std::pair<tcp::resolver::results_type, base::Error>> Resolve(
    const std::string& host, const std::string& port, DialDeadline deadline) {
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto ex = co_await asio::this_coro::executor;
  auto lk = std::make_shared<Lookup>(ex);
  lk->wake.expires_at(deadline);
  lk->resolver.async_resolve(host, port, [lk](error_code ec, tcp::resolver::results_type r) {
    lk->done = true;
    lk->ec = ec;
    lk->results = std::move(r);
    lk->wake.cancel();
  });
  co_await lk->wake.async_wait(kUseTuple);
  if (!lk->done) {
    lk->resolver.cancel();
    co_return std::pair{tcp::resolver::results_type{}, TimeoutError("dial tcp: lookup " + host)};
  }
  if (lk->ec) {
    co_return std::pair{
        tcp::resolver::results_type{},
        base::Error::FromCode(lk->ec, "dial tcp: lookup " + host + ": " + lk->ec.message())};
  }
  if (lk->results.empty()) {
    co_return std::pair{tcp::resolver::results_type{},
                        base::Errorf("dial tcp: lookup %s: no such host", host.c_str())};
  }
  co_return std::pair{std::move(lk->results), base::Error{}};
}

}  // namespace

const base::Error& ErrNoPinnedMatch() {
  static const base::Error kErr = base::Error::New("no cert matches pinned cert");
  return kErr;
}

const base::Error& ErrNoDialer() {
  static const base::Error kErr = base::Error::New("no TLS dialer: pinned certificate unusable");
  return kErr;
}

SocketControl dialerControlProtect(SocketProtector prot, base::Logger logger) {
  return [prot = std::move(prot), logger = std::move(logger)](
             const std::string&, const std::string&, int fd) -> base::Error {
    if (!prot) return {};
    if (base::Error err = prot(fd)) {
      logger.Error("Error calling socket protector", {base::Err("err", err)});
    }
    return {};
  };
}

base::Error setRelaySocketOptions(int fd) {
  struct Option {
    int level, name, value;
    const char* what;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kRelayKeepAliveIdle.count()), "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kRelayKeepAliveInterval.count()),
       "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, kRelayKeepAliveCount, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kRelayUserTimeout.count()),
       "TCP_USER_TIMEOUT"},
  };
  for (const Option& o : options) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      const int e = errno;
      return base::Error::FromCode(error_code(e, boost::system::system_category()),
                                   base::Sprintf("setsockopt %s: %s", o.what, std::strerror(e)));
    }
  }
  return {};
}

DialDeadline makeTLSDialerContext(std::chrono::nanoseconds timeout) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

std::optional<TLSDialer> makeTLSDialer(bool ignoreCert, const std::string& certData,
                                       SocketProtector prot, const base::Logger& logger) {
  TLSDialer d;
  d.control = dialerControlProtect(std::move(prot), logger);
  if (ignoreCert) {
    d.policy = CertPolicy::kNoCheck;
    return d;
  }
  if (certData.empty()) {
    d.policy = CertPolicy::kUsual;
    return d;
  }
  PinnedCert pin = ParsePinnedCert(certData);
  switch (pin.status) {
    case PinnedCert::Status::kNoPem:
      logger.Error("Error parsing certificate PEM");
      return std::nullopt;
    case PinnedCert::Status::kBadCert:
      logger.Error("Error parsing certificate", {base::Err("err", pin.err)});
      return std::nullopt;
    case PinnedCert::Status::kOk:
      break;
  }
  d.policy = CertPolicy::kPinned;
  d.pinnedDer = std::move(pin.der);
  return d;
}

asio::awaitable<std::pair<TlsConn, base::Error>> TLSDialer::Dial(std::string addr,
                                                                 DialDeadline deadline) const {
  auto fail = [](base::Error err) {
    ++relayMetrics().dialsFailed;
    return std::pair{TlsConn{}, std::move(err)};
  };
  auto [hp, splitErr] = base::SplitHostPort(addr);
  if (splitErr) co_return fail(splitErr);
  if (std::chrono::steady_clock::now() >= deadline)
    co_return fail(TimeoutError("dial tcp " + addr));

  auto [endpoints, lookupErr] = co_await Resolve(hp.host, hp.port, deadline);
  if (lookupErr) co_return fail(lookupErr);

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<DialContext> dc = DialContextFor(*this);
  auto st = std::make_shared<DialState>();
  // On the deadline, closing the socket ends a connect or handshake in progress.
  asio::steady_timer watchdog(ex, deadline);
  watchdog.async_wait([st](error_code ec) {
    if (ec || st->finished) return;
    st->timedOut = true;
    if (st->stream) {
      error_code ignored;
      st->stream->lowest_layer().close(ignored);
    }
  });
  struct Finish {
    DialState* st;
    asio::steady_timer* timer;
    ~Finish() {
      st->finished = true;
      timer->cancel();
    }
  } finish{st.get(), &watchdog};

  // Try the addresses in turn; the first connect error is the one reported.
  base::Error firstErr;
  bool connected = false;
  for (const auto& entry : endpoints) {
    if (st->timedOut) break;
    const tcp::endpoint ep = entry.endpoint();
    const std::string epText =
        base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
    st->stream = std::make_unique<TlsStream>(ex, dc->ctx);
    auto& sock = st->stream->lowest_layer();
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      if (!firstErr)
        firstErr = base::Error::FromCode(ec, "dial tcp " + epText + ": socket: " + ec.message());
      continue;
    }
    const std::string network = ep.address().is_v6() ? "tcp6" : "tcp4";
    if (control) {
      if (base::Error err = control(network, epText, sock.native_handle())) {
        if (!firstErr) firstErr = base::Error::Wrap("dial tcp " + epText + ": " + err.Text(), err);
        continue;
      }
    }
    // After the hook, which may want the socket as it was made.
    if (base::Error err = setRelaySocketOptions(sock.native_handle())) {
      if (!firstErr) firstErr = base::Error::Wrap("dial tcp " + epText + ": " + err.Text(), err);
      continue;
    }
    auto [cec] = co_await sock.async_connect(ep, kUseTuple);
    if (st->timedOut) break;
    if (cec) {
      if (!firstErr) {
        firstErr = base::Error::FromCode(cec, "dial tcp " + epText + ": connect: " + cec.message());
      }
      continue;
    }
    // Frames leave as soon as they are written, never held back for a later segment.
    sock.set_option(tcp::no_delay(true), ec);
    connected = true;
    break;
  }
  if (st->timedOut) co_return fail(TimeoutError("dial tcp " + addr));
  if (!connected)
    co_return fail(firstErr ? firstErr : base::Errorf("dial tcp %s: no address", addr.c_str()));

  SSL* ssl = st->stream->native_handle();
  if (base::Error err = PrepareSsl(ssl, policy, hp.host)) co_return fail(err);
  auto [hec] = co_await st->stream->async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (st->timedOut) co_return fail(TimeoutError("tls handshake"));
  if (hec) {
    long vr = SSL_get_verify_result(ssl);
    if (policy == CertPolicy::kPinned && vr == X509_V_ERR_APPLICATION_VERIFICATION) {
      co_return fail(ErrNoPinnedMatch());
    }
    if (policy == CertPolicy::kUsual && vr != X509_V_OK) {
      co_return fail(base::Error::FromCode(hec, std::string("tls: failed to verify certificate: ") +
                                                    X509_verify_cert_error_string(vr)));
    }
    co_return fail(base::Error::FromCode(hec, "tls handshake: " + hec.message()));
  }
  std::shared_ptr<asio::ssl::context> ctx(dc, &dc->ctx);
  ++relayMetrics().dialsOk;
  co_return std::pair{TlsConn{std::move(ctx), std::move(st->stream)}, base::Error{}};
}

}  // namespace http2
