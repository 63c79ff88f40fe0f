// Destination admission and tunnel opening: the refused destination ports, the split of the
// destination text, and the stream through the relay.
#pragma once

#include "base/error.h"
#include "base/http1_request.h"
#include "base/log.h"
#include "base/tcp_stream.h"
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "proxy/access_log.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace proxy {

// The destination ports that are never tunnelled.
inline constexpr std::array<uint16_t, 11> disallowedPorts = {0,   19,   25,   123,  161,  162,
                                                             179, 1900, 3283, 5353, 11211};

// One flag per port from 0 to the largest refused port, made from disallowedPorts when the
// program is compiled.
inline constexpr std::array<bool, 11212> disallowedPortsTable = [] {
  std::array<bool, 11212> table{};
  for (uint16_t port : disallowedPorts) table[port] = true;
  return table;
}();

// True when |port| is flagged in disallowedPortsTable; false for every port above the table.
constexpr bool isDisallowedPort(uint16_t port) {
  return port < disallowedPortsTable.size() && disallowedPortsTable[port];
}

// Parses a decimal integer: an optional "+" or "-", then one or more digits, within the signed
// 64-bit range; nothing else.
std::pair<int64_t, base::Error> parseDecimalInt(std::string_view s);

// Why no tunnel stream was opened.
enum class Refusal {
  kNone,        // the stream is open
  kNotAllowed,  // the destination text does not split, or its port is refused
  kNoTunnel,    // the relay client could not open the stream
  kClientLeft,  // the client closed or reset its connection before the relay answered
};

struct AdmittedStream {
  std::shared_ptr<http2::TunnelStream> stream;  // set when |refusal| is kNone; the caller owns it
  Refusal refusal = Refusal::kNone;
  // The request's access-log entry; on success the stream (a TrackedStream) carries it too.
  AccessEntry entry;
};

// What goes to the relay ahead of its answer while a tunnel opens.
struct SendAhead {
  // The client's end would be a half-close: it has sent what the tunnel is to carry (a whole
  // request, or bytes ahead) and waits for the answer.
  bool endIsHalfClose = false;
  // The client's side of the connection, whose reads the tunnel goes on with: what it gives
  // meanwhile is read and sent at once, as far as the stream takes bytes ahead; the rest waits
  // for the tunnel.
  std::shared_ptr<base::ByteStream> from;
  // The stream to open, when the caller writes into it meanwhile (made by streamFor; it is
  // closed when no tunnel comes of it); a fresh one when none.
  std::shared_ptr<http2::TunnelStream> stream;
};

// A stream for |req| of |client| (a TrackedStream), to be opened by openAdmittedStream with
// SendAhead::stream.
std::shared_ptr<http2::TunnelStream> streamFor(const base::TcpStream& client,
                                               const base::Request& req);

// Checks the port of the request's URL host and opens a tunnel stream to it through |relay|,
// passing the destination text unchanged. Every failure is logged at ERROR through |logger|
// with "req" (|req| as it stands now) added, and counted by its reason; nothing is written to
// |client|. An answer with a 2xx counts as a tunnel opened, one above 299 as a failed set-up;
// either way the set-up time is observed. The stream is a TrackedStream.
//
// While the relay has not answered, a client that resets its connection ends the attempt; so
// does one that ends its sending side, unless |ahead| says that end would be a half-close, or
// bytes went ahead from it.
boost::asio::awaitable<AdmittedStream> openAdmittedStream(http2::Client* relay,
                                                          base::TcpStream& client,
                                                          const base::Request& req,
                                                          base::Logger logger,
                                                          SendAhead ahead = {});

// |logger| with "req" added: |req| as it stands now (rendered when a record is written).
base::Logger withRequest(const base::Logger& logger, const base::Request& req);

// Writes the 401 answer to an HTTP client whose tunnel cannot be used, logging a failed write
// at ERROR with "req" (as withRequest). The caller closes |client|.
boost::asio::awaitable<void> writeDisallowed(base::TcpStream& client, const base::Request& req,
                                             const base::Logger& logger);

// Writes the access-log line of a request whose tunnel the relay refused (status above 299):
// the client got |answer|.
void logRelayRefusal(http2::TunnelStream& stream, int answer);

// Writes the access-log line of a request that got no tunnel, as |admitted| tells; the client
// got |answer| (kNoAnswer when it left).
void logNoTunnel(AccessEntry& entry, Refusal refusal, int answer);

// openAdmittedStream for an HTTP client. On success the stream is returned (the caller owns
// it) and nothing is written to the client. On any failure the 401 answer is written to
// |client| (unless it left), |client| is closed, and nullptr is returned.
boost::asio::awaitable<std::shared_ptr<http2::TunnelStream>> admitAndOpenTunnel(
    http2::Client* relay, base::TcpStream& client, const base::Request& req, base::Logger logger,
    SendAhead ahead = {});

}  // namespace proxy
