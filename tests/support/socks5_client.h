// The client side of a SOCKS5 exchange over a TcpClient, for tests that drive the proxy's
// SOCKS5 road the way a client does; every read is bounded.
#pragma once

#include "support/tcp_client.h"

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

// What the exchange came to.
struct Socks5Outcome {
  std::unique_ptr<TcpClient> client;  // null when the connection failed
  int method = -1;                    // the method the proxy chose (0xff: none acceptable)
  int authStatus = -1;                // the username/password status, when that method was chosen
  int reply = -1;                     // the reply code to the CONNECT request, when it came
};

// Connects to the proxy at |proxyPort| and asks for a CONNECT to 127.0.0.1:|port|, offering
// username/password when |user| is not empty (and "no authentication" otherwise).
Socks5Outcome Socks5Connect(int proxyPort, uint16_t port, const std::string& user = "",
                            const std::string& password = "");

}  // namespace testsupport
