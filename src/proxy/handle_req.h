// Serving one accepted client connection: one HTTP/1.1 request, proxy authentication, then a
// tunnel (CONNECT) or a forwarded request, relayed both ways until both directions end. A
// connection whose first byte is 5 is a SOCKS5 client instead (socks5_road.h).
#pragma once

#include "base/buffered_reader.h"
#include "base/http1_request.h"
#include "base/log.h"
#include "base/stream.h"
#include "base/tcp_stream.h"
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "proxy/tunnel_registry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace proxy {

// How long an HTTP request head may take from its first byte to its end; then the connection is
// closed as for a malformed head. Between requests a client may stay silent for any time, and a
// SOCKS5 client has no such bound.
inline constexpr std::chrono::seconds kRequestHeadTime{60};

// How long a tunnel one of whose directions has ended may stay open while its other direction
// moves no byte: then both ends are reset. A tunnel open both ways has no deadline.
inline constexpr std::chrono::minutes kHalfClosedIdleLimit{5};

// What every client connection is served with. It outlives every connection task.
struct Frontend {
  http2::Client* relay = nullptr;  // where tunnels are opened; none: every tunnel is refused
  // The "user:password" text that clients must present as Basic proxy credentials (or, split
  // at its first colon, as SOCKS5 username and password); empty: no authentication.
  std::string auth;
  // The time bounds of the front end; tests shorten them.
  std::chrono::milliseconds requestHeadTime = kRequestHeadTime;
  std::chrono::milliseconds halfClosedIdleLimit = kHalfClosedIdleLimit;
  // Where connections and tunnels are registered for the stop; none: nothing is registered.
  TunnelRegistry* tunnels = nullptr;
};

// Waits until |client| has bytes of a request (or its end). False when the client must not
// be served another request because the proxy is stopping: the connection is then closed.
boost::asio::awaitable<bool> waitForRequest(const Frontend& frontend, base::TcpStream& client);

// Whether the proxy is stopping: a connection takes no further request.
bool stopping(const Frontend& frontend);

// Serves |socket| from its first byte to its close; owns it and closes it on every road.
// Records after the request has been read carry "conn" and "req".
boost::asio::awaitable<void> handleReq(boost::asio::ip::tcp::socket socket, base::Logger logger,
                                       const Frontend& frontend);

// "Basic " and the standard base64 encoding of the whole |auth| text.
std::string basicCredentials(std::string_view auth);

// Compares two credential values in time that depends only on their lengths.
bool credentialsEqual(std::string_view got, std::string_view want);

// The answer owed to a client whose Basic proxy credentials do not pass |auth| (407 without
// one, 401 for a wrong one), or nullptr when they pass. A failure is counted, by kind, on the
// request's road.
const std::string* checkProxyAuth(const base::Request& req, const std::string& auth);

// --- Shared by the roads that lead into a tunnel (the HTTP request and SOCKS5) ---

// What a client's road set up: the relay stream and the client's side of it, with the logger
// that carries the request. No stream when the client was answered and its connection closed.
struct OpenedTunnel {
  std::shared_ptr<http2::TunnelStream> stream;
  std::shared_ptr<base::ByteStream> fromClient;
  base::Logger logger;
  const char* firstGroup = nullptr;   // the client-to-stream direction's log group
  const char* secondGroup = nullptr;  // the stream-to-client direction's log group
};

// The client's side of a tunnel: the bytes |reader| took beyond what the road read, then the
// client itself. The reader's buffer is released.
std::shared_ptr<base::ByteStream> clientSide(std::shared_ptr<base::TcpStream> client,
                                             base::BufferedReader& reader);

// Writes one answer of the proxy's own to |client|; a failure is logged at ERROR ("Error
// calling response.Write") and otherwise ignored.
boost::asio::awaitable<void> writeAnswer(base::TcpStream& client, const std::string& answer,
                                         const base::Logger& logger);

}  // namespace proxy
