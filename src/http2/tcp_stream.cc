// Opening tunnel streams: the CONNECT request for a destination, its round trip through the
// pool, and the registry of open streams.
#include "http2/client.h"
#include "http2/conn.h"
#include "http2/destination.h"

#include <atomic>

namespace http2 {
namespace {

// Round trips tried per stream before giving up.
constexpr int kMaxRoundTrips = 3;

// The process-wide stream counter: the first stream of the process is 0.
std::atomic<uint64_t> nextTcpStreamID{0};

const char kNotEstablished[] = "HTTP2 connection has not been established";
const char kNoToken[] = "No proxy authorization token supplied, can't connect without one.";
const char kNoH2Conn[] = "unable to establish an h2Conn";

// The request URL with its host replaced by the relay's address, as the request is sent.
std::string RequestURL(const std::string& urlText, const std::string& proxyAddr) {
  auto [ref, err] = ParseUrlRef(urlText);
  if (err || !ref.hasAuthority) return urlText;
  std::string userinfo;
  if (size_t at = ref.authority.find('@'); at != std::string::npos) {
    userinfo = ref.authority.substr(0, at + 1);
  }
  return ref.scheme + "://" + userinfo + proxyAddr + ref.rest;
}

// The request as it appears in the log; the Proxy-Authorization value is never shown.
std::string DumpRequest(const std::string& url, const std::string& host) {
  return "&{Method:CONNECT URL:" + url +
         " Proto:HTTP/1.1 Header:map[Proxy-Authorization:[REDACTED]] Host:" + host + "}";
}

// Reaches the client only while it exists, so a stream never keeps its client alive.
boost::asio::awaitable<void> CleanupVia(std::weak_ptr<Client> weak, bool isTcp, uint64_t sid) {
  if (std::shared_ptr<Client> client = weak.lock()) co_await client->connCleanup(isTcp, sid);
}

}  // namespace

boost::asio::awaitable<std::pair<std::shared_ptr<Conn>, base::Error>> Client::CreateTCPStream(
    std::string destination) {
  using Result = std::pair<std::shared_ptr<Conn>, base::Error>;
  if (!h2Transport) co_return Result{nullptr, base::Error::New(kNotEstablished)};

  auto [dest, destErr] = ResolveDestination(destination);
  if (destErr) co_return Result{nullptr, destErr};
  auto pipe = std::make_shared<base::Pipe>();
  if (authToken.empty()) co_return Result{nullptr, base::Error::New(kNoToken)};

  TunnelRequest req{
      dest.authority, {{"proxy-authorization", "PrivacyToken token=" + authToken}}, pipe};
  const std::string requestURL = RequestURL(dest.urlText, proxyAddr);

  for (int attempt = 0; attempt < kMaxRoundTrips; ++attempt) {
    const bool lowLatency = lowLatencyAddrs.contains(destination);
    auto [h2Conn, poolErr] = co_await getReadyH2ClientConnOpt(destination, lowLatency);
    if (poolErr) co_return Result{nullptr, poolErr};

    // Every attempt sends the same request, with the same body pipe.
    auto [resp, rtErr] = co_await h2Conn->RoundTrip(req);
    if (!rtErr) {
      auto lock = co_await mu.ScopedLock();
      const uint64_t sid = getNextTcpStreamID();
      std::weak_ptr<Client> weak = weak_from_this();
      auto conn = std::make_shared<Conn>(
          sid, pipe, std::move(resp.body), /*isTcp=*/true,
          [weak](bool isTcp, uint64_t id) { return CleanupVia(weak, isTcp, id); });
      tcpReqs[sid] = conn;
      co_return Result{conn, {}};
    }
    // The connection may hold no stream now (a relay at capacity refused this one): the
    // pool's upkeep decides whether to keep it.
    scheduleTidy();
    logger.Error(
        "Error calling h2Conn.RoundTrip",
        {base::Err("err", rtErr), base::Dump("req", DumpRequest(requestURL, req.authority))});
  }
  co_return Result{nullptr, base::Error::New(kNoH2Conn)};
}

boost::asio::awaitable<void> Client::connCleanup(bool isTcp, uint64_t sid) {
  auto lock = co_await mu.ScopedLock();
  if (isTcp) {
    tcpReqs.erase(sid);
  } else {
    udpReqs.erase(sid);
  }
}

uint64_t Client::getNextTcpStreamID() { return nextTcpStreamID.fetch_add(1); }

}  // namespace http2
