// Opening tunnel streams: the CONNECT request for a destination and its round trip through
// the pool.
#include "http2/client.h"
#include "http2/destination.h"
#include "http2/h2_conn_errors.h"

namespace http2 {
namespace {

// Round trips tried per stream before giving up.
constexpr int kMaxRoundTrips = 3;

// The process-wide stream counter: the first stream of the process is 0.
uint64_t nextTcpStreamID = 0;

const char kNotEstablished[] = "HTTP2 connection has not been established";
const char kNoToken[] = "No proxy authorization token supplied, can't connect without one.";
const char kNoH2Conn[] = "unable to establish an h2Conn";
const char kClosedWhileOpening[] = "the tunnel was closed before the relay answered";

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

}  // namespace

boost::asio::awaitable<std::pair<std::shared_ptr<TunnelStream>, base::Error>>
Client::CreateTCPStream(std::string destination) {
  return CreateTCPStream(std::move(destination), std::make_shared<TunnelStream>());
}

boost::asio::awaitable<std::pair<std::shared_ptr<TunnelStream>, base::Error>>
Client::CreateTCPStream(std::string destination, std::shared_ptr<TunnelStream> stream) {
  using Result = std::pair<std::shared_ptr<TunnelStream>, base::Error>;
  if (!h2Transport) co_return Result{nullptr, base::Error::New(kNotEstablished)};

  auto [dest, destErr] = ResolveDestination(destination);
  if (destErr) co_return Result{nullptr, destErr};
  if (authToken.empty()) co_return Result{nullptr, base::Error::New(kNoToken)};

  const TunnelRequest req{dest.authority,
                          {{"proxy-authorization", "PrivacyToken token=" + authToken}}};
  const std::string requestURL = RequestURL(dest.urlText, proxyAddr);

  for (int attempt = 0; attempt < kMaxRoundTrips; ++attempt) {
    if (stream->Closed()) co_return Result{nullptr, base::Error::New(kClosedWhileOpening)};
    const bool lowLatency = lowLatencyAddrs.contains(destination);
    auto [h2Conn, poolErr] = co_await getReadyH2ClientConnOpt(destination, lowLatency);
    if (poolErr) co_return Result{nullptr, poolErr};

    // Every attempt sends the same request with the same stream, and so again, first, the
    // bytes written to it before an answer.
    base::Error rtErr = co_await h2Conn->Open(req, stream);
    if (stream->Closed()) co_return Result{nullptr, base::Error::New(kClosedWhileOpening)};
    if (!rtErr) {
      stream->setSid(getNextTcpStreamID());
      co_return Result{std::move(stream), {}};
    }
    // The connection may hold no stream now (a relay at capacity refused this one): the
    // pool's upkeep decides whether to keep it.
    scheduleTidy();
    logger.Error(
        "Error calling h2Conn.RoundTrip",
        {base::Err("err", rtErr), base::Dump("req", DumpRequest(requestURL, req.authority))});
    // The relay is there but did not answer: another wait would hold the client as long again.
    if (rtErr.Is(ErrNoResponse())) co_return Result{nullptr, rtErr};
  }
  co_return Result{nullptr, base::Error::New(kNoH2Conn)};
}

uint64_t Client::getNextTcpStreamID() { return nextTcpStreamID++; }

}  // namespace http2
