// The proxy process as an operator watches it: a development relay, an echo origin and an HTTP
// origin on loopback, the proxy with Basic credentials "user:secret" and the caller's options
// (the metrics port, the access log), and the requests a test sends it on each road, each one
// finished (both ends closed) before it returns.
#pragma once

#include "support/origin_server.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kGoodLogin[] =
    "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret
inline constexpr char kWrongLogin[] =
    "Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n";  // user:wrong

struct ObservedProxy {
  explicit ObservedProxy(std::vector<std::string> extra);

  RelayProcess relay{"tok"};
  OriginServer echo{OriginServer::Mode::kEcho};
  OriginServer http{OriginServer::Mode::kHttp};
  int closedPort = FreePort();  // nothing listens there: the relay answers 502
  std::unique_ptr<ProxyProcess> proxy;

  std::string EchoDest() const { return "127.0.0.1:" + std::to_string(echo.port()); }
  std::string ClosedDest() const { return "127.0.0.1:" + std::to_string(closedPort); }

  // CONNECT to |dest| with |login| (a header line or empty). To the echo origin, once the 200
  // came, |payload| is echoed through the tunnel, then the client ends its side (FIN) and waits
  // for the proxy's end; elsewhere the client waits for the proxy's end first. The proxy's
  // whole answer.
  std::string Connect(const std::string& dest, const std::string& login,
                      const std::string& payload = "");
  // GET |url| in absolute form with |login|, "Connection: close"; everything the proxy sent.
  std::string Get(const std::string& url, const std::string& login);
  // A CONNECT tunnel to the echo origin that carries |payload| and is then reset by the client.
  void ConnectAndReset(const std::string& payload);
};

}  // namespace testsupport
