// The TLS dialer that reaches the relay: a TCP dialer with a socket hook, and one of three
// certificate policies. A dialer is built fresh for every dial and never reused.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "http2/socket_protector.h"
#include "http2/tls_conn.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace http2 {

// The error of a handshake whose pin check refused the relay's certificate.
const base::Error& ErrNoPinnedMatch();

// Called for each socket the TCP dialer creates, after it exists and before it connects, with
// the network ("tcp4" or "tcp6"), the address about to be dialed and the descriptor. An error
// fails that connect.
using SocketControl =
    std::function<base::Error(const std::string& network, const std::string& address, int fd)>;

// The socket hook for relay sockets: without |prot| it does nothing; otherwise it calls |prot|
// with the descriptor and, when that fails, logs ERROR "Error calling socket protector" on
// |logger| and lets the connect go on.
SocketControl dialerControlProtect(SocketProtector prot, base::Logger logger);

// How the relay's certificate is checked.
enum class CertPolicy {
  kNoCheck,  // nothing is verified
  kUsual,    // chain to the system's trusted roots (honours SSL_CERT_FILE) and the host name
  kPinned,   // only: the first certificate the relay sends equals the pinned one byte for byte
};

// A dial deadline: lookup, connect and handshake must all be done by then.
using DialDeadline = std::chrono::steady_clock::time_point;

// A deadline at now + |timeout|. Nothing needs cancelling: the deadline only bounds the dials
// it is given.
DialDeadline makeTLSDialerContext(std::chrono::nanoseconds timeout);

struct TLSDialer {
  SocketControl control;  // the TCP dialer's only setting
  CertPolicy policy = CertPolicy::kUsual;
  std::string pinnedDer;  // kPinned: the pinned certificate's DER encoding

  // Resolves the host of |addr| ("host:port", "[v6]:port"), connects to its addresses in turn
  // (the socket hook runs on each new socket) and completes a TLS handshake: server name =
  // the host unless it is an IP address, no ALPN, no session reuse, no client certificate.
  // Everything must finish by |deadline|; a step still running then fails at that moment.
  boost::asio::awaitable<std::pair<TlsConn, base::Error>> Dial(std::string addr,
                                                               DialDeadline deadline) const;
};

// Builds the dialer for a certificate policy, in this order of precedence: |ignoreCert| gives
// the no-check policy (|certData| is not looked at); empty |certData| the usual one; otherwise
// the certificate in the first PEM block of |certData| is pinned. When that block is missing
// or is not a certificate, logs at ERROR ("Error parsing certificate PEM", or "Error parsing
// certificate" with "err") and returns none.
std::optional<TLSDialer> makeTLSDialer(bool ignoreCert, const std::string& certData,
                                       SocketProtector prot, const base::Logger& logger);

// The error of a dial for which no dialer could be built.
const base::Error& ErrNoDialer();

}  // namespace http2
