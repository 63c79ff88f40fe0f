// The relay tunnel client: configuration, construction, dialing, the pool of HTTP/2
// connections and the opening of tunnel streams. One Client is made at start-up and shared by
// every connection task; it is never closed.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "http2/h2_conn.h"
#include "http2/net_watcher.h"
#include "http2/pool.h"
#include "http2/resume_watch.h"
#include "http2/socket_protector.h"
#include "http2/tls_conn.h"
#include "http2/transport.h"
#include "http2/tunnel_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace http2 {

struct ClientConfig {
  std::string ProxyAddr;  // relay host:port
  std::string AuthToken;  // sent with every tunnel stream
  SocketProtector Prot;   // optional
  std::string CertData;   // PEM text of the pinned certificate; empty: no pinning
  std::vector<std::string> LowLatencyAddrs;
  base::Logger Logger;
  bool IgnoreCert = false;
  // How long a pooled connection may hold no stream before the pool closes it (beyond its
  // one spare); tests shorten it.
  std::chrono::nanoseconds IdleConnTimeout = kIdleConnTimeout;
  // How often the client checks for a resume from sleep, and the clock that check reads (the
  // time spent suspended since boot; empty: the system's clocks). Tests feed it a jump.
  std::chrono::nanoseconds ResumeCheckInterval = kResumeCheckInterval;
  std::function<std::chrono::nanoseconds()> SuspendedTime;
  // How long each stream waits for the relay's response headers (kResponseTimeout; tests
  // shorten it). Not part of the "config" attribute.
  std::chrono::nanoseconds ResponseTimeout = kResponseTimeout;
};

// The "config" attribute text of |config| with AuthToken shown as REDACTED.
std::string DumpClientConfig(const ClientConfig& config);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Use NewClient.
  Client(boost::asio::any_io_executor ex, ClientConfig config);
  // Stops watching the network and lets the pool dial no more.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets up the HTTP/2 transport and makes the start-up TLS connection (up to 10 attempts
  // under one 2 s deadline). That connection carries no HTTP/2; a task of its own watches it
  // and closes it once the relay ends it or the path to the relay fails.
  boost::asio::awaitable<base::Error> ConnectToProxy();

  // Opens a CONNECT stream to |destination| through the relay and hands it back once the
  // relay's response headers arrived, whatever its status (the stream holds it).
  boost::asio::awaitable<std::pair<std::shared_ptr<TunnelStream>, base::Error>> CreateTCPStream(
      std::string destination);
  // The same, carried by |stream|: closing it before the relay answered ends the attempt.
  boost::asio::awaitable<std::pair<std::shared_ptr<TunnelStream>, base::Error>> CreateTCPStream(
      std::string destination, std::shared_ptr<TunnelStream> stream);

  // The token for tunnel streams opened from now on; open streams keep the one they carry.
  void SetAuthToken(std::string token) { authToken = std::move(token); }
  // The PEM text of the certificate pinned by relay connections dialled from now on; open
  // connections are untouched.
  void SetCertData(std::string data) { certData = std::move(data); }

  // Winds the client down for a drain: from now on no new relay stream is opened (a tunnel
  // being set up finishes its attempt; CreateTCPStream and every later attempt fail at once),
  // no spare is dialled, the start-up connection is closed, every relay connection that holds
  // no stream ends with GOAWAY (NO_ERROR) and closes, and each other one does so as its last
  // stream ends. Calling it again does nothing more.
  void BeginDrain();
  // Ends everything at once, for a drain's deadline: BeginDrain, then every relay connection
  // is closed and every stream on it ends with an error (its tunnel is reset toward its
  // client).
  void CutAll();

  // --- Internal operations (public for tests) ---

  // The transport's dial hook: one TLS dial to the relay under a fresh 2 s deadline.
  DialHook dialProxyViaH2();
  // One start-up attempt under |deadline|.
  boost::asio::awaitable<std::pair<TlsConn, base::Error>> dialProxyViaTLSOnce(
      std::chrono::steady_clock::time_point deadline);
  // The start-up series.
  boost::asio::awaitable<std::pair<TlsConn, base::Error>> dialProxyViaTLS();
  // Reads and drops what arrives on tlsConn until it ends, then closes its socket.
  static boost::asio::awaitable<void> watchStartupConn(std::shared_ptr<Client> self);

  // Network changes (client_network.cc). Starts watching the machine's addresses and links,
  // and the clocks for a resume from sleep.
  void watchNetwork();
  // Closes at once the relay connections that leave from an address in |lost| (their streams
  // end with an error); one INFO record when any was closed.
  void onAddressesLost(const LostAddresses& lost);
  // After a resume from sleep: closes the relay connections that hold no stream and dials a
  // new spare; connections with tunnels stay. One INFO record when any was closed.
  void onResume();

  // Pool.
  // Dials one relay connection and makes an HTTP/2 client connection over it; the error goes
  // back unchanged.
  boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> makeNewH2ClientConn();
  // A connection for one more stream (see Pool::Select).
  boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>> getReadyH2ClientConnOpt(
      std::string addr, bool lowLatency);
  // Asks the pool for its upkeep (see Pool::Tidy).
  void scheduleTidy();
  // The pool of HTTP/2 connections to the relay.
  Pool& pool() { return *pool_; }

  // The next process-wide stream number.
  static uint64_t getNextTcpStreamID();

  // Makes an HTTP/2 client connection over an established TLS connection; replaceable by
  // tests that craft connections.
  using H2ConnFactory =
      std::function<boost::asio::awaitable<std::pair<std::shared_ptr<H2Conn>, base::Error>>(
          TlsConn, const TransportSettings&)>;
  void setH2ConnFactory(H2ConnFactory f) { h2ConnFactory = std::move(f); }

  // --- State (fields in declaration order) ---
  boost::asio::any_io_executor executor;
  std::string proxyAddr;
  std::string authToken;
  std::optional<TransportSettings> h2Transport;
  std::optional<TlsConn> tlsConn;
  std::chrono::nanoseconds tlsTimeout{std::chrono::seconds(2)};
  SocketProtector prot;
  std::string certData;
  std::set<std::string> lowLatencyAddrs;
  base::Logger logger;
  bool ignoreCert = false;
  std::chrono::nanoseconds responseTimeout{kResponseTimeout};
  H2ConnFactory h2ConnFactory;

 private:
  std::shared_ptr<Pool> pool_;
  std::chrono::nanoseconds resumeCheckInterval_;
  std::function<std::chrono::nanoseconds()> suspendedTime_;
  std::shared_ptr<NetWatcher> netWatcher_;
  std::shared_ptr<ResumeWatch> resumeWatch_;
};

// Builds a client from |config|; opens nothing, checks nothing, logs nothing.
std::shared_ptr<Client> NewClient(boost::asio::any_io_executor ex, ClientConfig config);

}  // namespace http2
