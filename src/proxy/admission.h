// Destination admission and tunnel opening: the refused destination ports, the split of the
// destination text, and the stream through the relay.
#pragma once

#include "base/error.h"
#include "base/http1_request.h"
#include "base/log.h"
#include "base/tcp_stream.h"
#include "http2/client.h"
#include "http2/conn.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace proxy {

// The destination ports that are never tunnelled.
inline constexpr std::array<uint16_t, 11> disallowedPorts = {0,   19,   25,   123,  161,  162,
                                                             179, 1900, 3283, 5353, 11211};

// One flag per port from 0 to the largest refused port. Filled once by
// initDisallowedPortsBitset before connections are served; only read afterwards.
extern std::bitset<11212> disallowedPortsBitset;

// Sets the flag of every port in disallowedPorts.
void initDisallowedPortsBitset();

// True when |port| is flagged in disallowedPortsBitset; false for every port above the table.
bool isDisallowedPort(uint16_t port);

// The process's one relay client; set at start-up before connections are served.
extern std::shared_ptr<http2::Client> relayClient;

// Parses a decimal integer: an optional "+" or "-", then one or more digits, within the signed
// 64-bit range; nothing else.
std::pair<int64_t, base::Error> parseDecimalInt(std::string_view s);

// Why no tunnel stream was opened.
enum class Refusal {
  kNone,        // the stream is open
  kNotAllowed,  // the destination text does not split, or its port is refused
  kNoTunnel,    // the relay client could not open the stream
};

struct AdmittedStream {
  std::shared_ptr<http2::Conn> stream;  // set when |refusal| is kNone; the caller owns it
  Refusal refusal = Refusal::kNone;
};

// Checks the port of the request's URL host and opens a tunnel stream to it through
// relayClient, passing the destination text unchanged. Every failure is logged at ERROR
// through |logger| with "req" (|req| as it stands now) added; nothing is written to a client.
boost::asio::awaitable<AdmittedStream> openAdmittedStream(const base::Request& req,
                                                          base::Logger logger);

// openAdmittedStream for an HTTP client. On success the stream is returned (the caller owns
// it) and nothing is written to the client. On any failure the 401 answer is written to
// |client|, |client| is closed, and nullptr is returned.
boost::asio::awaitable<std::shared_ptr<http2::Conn>> handleConnectMasque(base::TcpStream& client,
                                                                         const base::Request& req,
                                                                         base::Logger logger);

}  // namespace proxy
