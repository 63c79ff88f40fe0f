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

// TCP timing of every relay socket, so that a path to the relay that goes silent (no FIN, no
// RST: a network change, an expired NAT entry, a relay host without power) is noticed within
// seconds rather than after TCP's retransmission limit. An idle connection sends a keep-alive
// probe after kRelayKeepAliveIdle and then every kRelayKeepAliveInterval, and fails after
// kRelayKeepAliveCount probes without an answer; data (or probes) left unacknowledged for
// kRelayUserTimeout fail the connection with ETIMEDOUT.
inline constexpr std::chrono::seconds kRelayKeepAliveIdle{15};
inline constexpr std::chrono::seconds kRelayKeepAliveInterval{5};
inline constexpr int kRelayKeepAliveCount = 3;
inline constexpr std::chrono::milliseconds kRelayUserTimeout{20000};

// Sets that timing on the TCP socket |fd|; the first failure is returned.
base::Error setRelaySocketOptions(int fd);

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
  // (the socket hook runs on each new socket, then the relay timing above is set, then it
  // connects) and completes a TLS handshake: server name =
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
