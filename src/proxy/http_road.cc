#include "proxy/http_road.h"

#include "base/http1_request.h"
#include "base/http1_response.h"
#include "base/http1_writer.h"
#include "base/spawn.h"
#include "base/wake_slot.h"
#include "proxy/admission.h"
#include "proxy/client_connection.h"
#include "proxy/fixed_answers.h"
#include "proxy/forward_access.h"
#include "proxy/transfer.h"
#include "proxy/tunnel.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace proxy {

namespace {

// The groups of a forwarded request's records, as for its tunnel's two directions.
constexpr std::string_view kToOriginGroup = "non-connect-first-transfer";
constexpr std::string_view kToClientGroup = "non-connect-second-transfer";

// How relaying one response ended.
enum class Relayed {
  kComplete,      // the whole response went to the client
  kUpgrade,       // a 101 went to the client: the connection now carries another protocol
  kNothing,       // the stream ended before the first byte of a response
  kMalformed,     // what came is no HTTP/1.1 response
  kStreamFailed,  // the stream was reset or lost
  kClientFailed,  // writing to the client failed
};

struct RelayResult {
  Relayed how = Relayed::kComplete;
  base::Error err;
  bool keepAlive = false;  // kComplete: the connection may carry another request
};

// How a forwarded request's tunnel use ended, for its access-log line.
TunnelEnd forwardEnd(Relayed how) {
  switch (how) {
    case Relayed::kComplete:
    case Relayed::kUpgrade:
      return TunnelEnd::kBoth;
    case Relayed::kStreamFailed:
      return TunnelEnd::kRelayReset;
    case Relayed::kClientFailed:
      return TunnelEnd::kClientReset;
    case Relayed::kNothing:
    case Relayed::kMalformed:
      break;
  }
  return TunnelEnd::kFailed;
}

RelayResult Outcome(Relayed how, base::Error err = {}, bool keepAlive = false) {
  return RelayResult{how, std::move(err), keepAlive};
}

// The request writer's run beside the response's relay.
struct Writing {
  bool done = false;
  base::Error err;
  base::WakeSlot wake;
};

boost::asio::awaitable<void> writeRequestOut(std::shared_ptr<Writing> w, const base::Request& req,
                                             base::BufferedReader& reader,
                                             std::shared_ptr<http2::TunnelStream> stream) {
  try {
    w->err = co_await base::WriteRequest(req, reader, *stream);
  } catch (...) {
    w->err = base::Error::New(base::TaskExceptionText(std::current_exception()));
  }
  // A request that could not go out whole ends there: the origin sees the end of its input and
  // may still answer.
  if (w->err) stream->CloseWrite();
  w->done = true;
  w->wake.Wake();
}

// Whether an open tunnel can carry another request: still open, and nothing came from the
// origin since the last response (no end, no bytes of its own).
bool usable(http2::TunnelStream& stream) { return stream.InSession() && !stream.ReadReady(); }

class HttpRoad {
 public:
  HttpRoad(std::shared_ptr<base::TcpStream> client, std::unique_ptr<base::BufferedReader> reader,
           base::Logger logger, const Frontend& frontend)
      : client_(std::move(client)),
        reader_(std::move(reader)),
        logger_(std::move(logger)),
        frontend_(frontend) {}

  boost::asio::awaitable<void> Run(base::Error firstErr);

 private:
  // The tunnel to the destination of the last forwarded request.
  struct Link {
    std::shared_ptr<http2::TunnelStream> stream;
    std::string destination;
    base::Logger logger;   // the logger of its first request, for its records
    int64_t toClient = 0;  // response bytes relayed to the client
  };

  boost::asio::awaitable<std::pair<base::Request, base::Error>> ReadHead();
  // Forwards |req| and relays its response; true when the next request may follow.
  boost::asio::awaitable<bool> Forward(base::Request& req, const base::Logger& reqLogger);
  boost::asio::awaitable<RelayResult> RelayResponse(http2::TunnelStream& stream, bool toHead);
  // Writes response bytes to the client, counting them.
  boost::asio::awaitable<base::Error> ToClient(std::string_view bytes);
  // Ends the open tunnel (END_STREAM, the stream let go once it ended both ways) with its
  // records.
  void EndLink(const base::Error& toOriginErr = {}, const base::Error& toClientErr = {});

  std::shared_ptr<base::TcpStream> client_;
  std::unique_ptr<base::BufferedReader> reader_;
  base::Logger logger_;
  const Frontend& frontend_;
  std::optional<Link> link_;
  int originStatus_ = 0;  // the status of the response being relayed, once its head is in
};

boost::asio::awaitable<void> HttpRoad::Run(base::Error firstErr) {
  for (bool first = true;; first = false) {
    // No co_await inside ?: (g++ 12 gets those wrong).
    std::pair<base::Request, base::Error> read{base::Request{}, firstErr};
    if (!first && stopping(frontend_)) {
      // A stopping proxy finishes the request in progress and takes no further one.
      read.second = base::ErrEOF();
    } else if (!first || !firstErr) {
      read = co_await ReadHead();
    }
    auto& [req, readErr] = read;
    if (readErr) {
      // The end of a connection between requests is its ordinary end.
      if (first || !readErr.Is(base::ErrEOF())) {
        logger_.Debug("Failed to read HTTP request", {base::Err("err", readErr)});
      }
      EndLink();
      client_->Close();
      co_return;
    }
    // The request as read, rendered only when a record is written, from the head's bytes: a
    // tunnel holds its logger for its whole life.
    const base::Logger reqLogger = logger_.With(
        {base::Str("conn", client_->Describe()), base::DumpLater("req", base::DumpAsRead(req))});
    reqLogger.Debug("handling request");
    if (first)
      setConnectionRoad(*client_, req.method == "CONNECT" ? Road::kConnect : Road::kForward);

    if (!frontend_.auth.empty()) {
      if (const std::string* answer = checkProxyAuth(req, frontend_.auth)) {
        logRefused(*client_, req, answer == &proxyAuthRequiredRes() ? 407 : 401);
        EndLink();
        co_await writeAnswer(*client_, *answer, reqLogger);
        client_->Close();
        co_return;
      }
    }

    if (req.method == "CONNECT") {
      EndLink();
      co_await writeAnswer(*client_, okRes(), reqLogger);
      // What the client sends from now on goes ahead of the relay's answer; bytes sent ahead
      // make the client's end a half-close of the tunnel to be.
      const bool sentAhead = !reader_->Buffered().empty();
      std::shared_ptr<base::ByteStream> fromClient = clientSide(client_, *reader_);
      // Named, not a temporary in the co_await (g++ 12 gets those wrong).
      SendAhead ahead{sentAhead, fromClient, nullptr};
      auto stream =
          co_await admitAndOpenTunnel(frontend_.relay, *client_, req, reqLogger, std::move(ahead));
      if (!stream) co_return;  // answered and closed there
      Tunnel::Start(client_->socket().get_executor(), client_, std::move(fromClient),
                    std::move(stream), reqLogger, "connect-first-transfer",
                    "connect-second-transfer", frontend_.halfClosedIdleLimit, frontend_.tunnels);
      co_return;
    }
    if (!co_await Forward(req, reqLogger)) co_return;
  }
}

boost::asio::awaitable<std::pair<base::Request, base::Error>> HttpRoad::ReadHead() {
  if (reader_->Buffered().empty()) {
    // Between requests the connection holds no buffer, and the client may stay silent.
    reader_->TakeBuffered();
    if (!co_await waitForRequest(frontend_, *client_)) {
      co_return std::pair{base::Request{}, base::ErrEOF()};
    }
    if (base::Error err = co_await reader_->Fill()) {
      co_return std::pair{base::Request{}, std::move(err)};
    }
  }
  // From its first byte the head has a bound.
  auto late = std::make_shared<bool>(false);
  boost::asio::steady_timer timer(client_->socket().get_executor(), frontend_.requestHeadTime);
  timer.async_wait([late, client = client_](const boost::system::error_code& ec) {
    if (ec) return;
    *late = true;
    boost::system::error_code ignored;
    client->socket().cancel(ignored);
  });
  auto result = co_await base::ReadRequest(*reader_);
  timer.cancel();
  if (*late && result.second) {
    result.second = base::Errorf("request head not complete within %lld ms",
                                 static_cast<long long>(frontend_.requestHeadTime.count()));
  }
  co_return result;
}

boost::asio::awaitable<bool> HttpRoad::Forward(base::Request& req, const base::Logger& reqLogger) {
  req.header.erase("Proxy-Authorization");
  if (req.url.scheme == "http" && req.url.host.find(':') == std::string::npos) {
    req.url.host += ":80";
  }
  for (int attempt = 0;; ++attempt) {
    if (link_ && (link_->destination != req.url.host || !usable(*link_->stream))) EndLink();
    const bool reused = link_.has_value();
    auto writing = std::make_shared<Writing>();
    bool writingAhead = false;
    ForwardAccess access(*client_, req);
    if (!link_) {
      // A client that ends its side after a whole request (one without a body, or with body
      // bytes already here) waits for the response; one that ends it before the body it owes
      // has left.
      const bool endIsHalfClose = !req.HasBody() || !reader_->Buffered().empty();
      // A request without a body goes out as the tunnel's first bytes, ahead of the relay's
      // answer.
      std::shared_ptr<http2::TunnelStream> fresh;
      if (!req.HasBody()) {
        fresh = streamFor(*client_, req);
        writingAhead = true;
        access.Start(*fresh, 0);
        base::Spawn(client_->socket().get_executor(),
                    writeRequestOut(writing, req, *reader_, fresh));
      }
      SendAhead ahead{endIsHalfClose, nullptr, fresh};
      auto stream =
          co_await admitAndOpenTunnel(frontend_.relay, *client_, req, reqLogger, std::move(ahead));
      if (!stream) {
        // Answered and closed there; the stream's close released the writer.
        while (writingAhead && !writing->done) co_await writing->wake.Wait();
        co_return false;
      }
      if (stream->status() > 299) {
        // No origin to forward to: the relay's refusal is the tunnel's failure.
        withRequest(reqLogger, req)
            .Error("Failed to create TCP stream",
                   {base::Err("err", base::Errorf("the relay answered the tunnel with status %d",
                                                  stream->status()))});
        logRelayRefusal(*stream, 401);
        stream->Close();
        while (writingAhead && !writing->done) co_await writing->wake.Wait();
        co_await writeDisallowed(*client_, req, reqLogger);
        client_->Close();
        co_return false;
      }
      link_ = Link{std::move(stream), req.url.host, reqLogger};
    }
    const std::shared_ptr<http2::TunnelStream> stream = link_->stream;
    if (!writingAhead) access.Start(*stream, link_->toClient);

    // A request with a body goes out while its response comes back: an origin may answer
    // before the body is in (100 Continue, an early refusal). One without is written first.
    if (writingAhead) {
      // Written already, or still being written.
    } else if (req.HasBody()) {
      base::Spawn(client_->socket().get_executor(),
                  writeRequestOut(writing, req, *reader_, stream));
    } else {
      co_await writeRequestOut(writing, req, *reader_, stream);
    }
    const RelayResult r = co_await RelayResponse(*stream, req.method == "HEAD");
    bool keepGoing = r.how == Relayed::kComplete && r.keepAlive && !req.close;
    bool stopped = false;
    if (!writing->done) {
      // The response is over before the request was all sent: the connection cannot carry
      // another request. Ending both ends releases the writer.
      stopped = true;
      keepGoing = false;
      stream->Reset(NGHTTP2_CANCEL);
      if (r.how != Relayed::kUpgrade) client_->Close();
      while (!writing->done) co_await writing->wake.Wait();
    }
    if (writing->err && !stopped) {
      reqLogger.Error("Error calling req.Write", {base::Err("err", writing->err)});
      keepGoing = false;
    }

    const bool retry = r.how == Relayed::kNothing && reused && attempt == 0 && !req.HasBody() &&
                       !client_->Closed();
    if (r.how != Relayed::kUpgrade && !retry) {
      access.Done(*stream, link_->toClient, originStatus_, forwardEnd(r.how));
    }
    switch (r.how) {
      case Relayed::kComplete:
        if (keepGoing) co_return true;
        EndLink();
        client_->Close();
        co_return false;
      case Relayed::kUpgrade: {
        // A raw tunnel both ways from here on, as on the CONNECT road.
        Link link = std::move(*link_);
        link_.reset();
        Tunnel::Start(client_->socket().get_executor(), client_, clientSide(client_, *reader_),
                      std::move(link.stream), link.logger, kToOriginGroup, kToClientGroup,
                      frontend_.halfClosedIdleLimit, frontend_.tunnels);
        co_return false;
      }
      case Relayed::kNothing:
        // An origin that closed its idle connection as the request went out: once more, on a
        // fresh one, when the request can be sent again.
        EndLink();
        if (retry) continue;
        client_->Close();
        co_return false;
      case Relayed::kMalformed:
        reqLogger.Error("Failed to read HTTP response", {base::Err("err", r.err)});
        stream->Reset(NGHTTP2_CANCEL);
        EndLink();
        client_->Close();
        co_return false;
      case Relayed::kStreamFailed:
        EndLink({}, r.err);
        // The client must not take what it got for a whole response.
        client_->Reset();
        co_return false;
      case Relayed::kClientFailed:
        stream->Reset(NGHTTP2_CONNECT_ERROR);
        EndLink({}, r.err);
        client_->Close();
        co_return false;
    }
  }
}

boost::asio::awaitable<base::Error> HttpRoad::ToClient(std::string_view bytes) {
  if (bytes.empty()) co_return base::Error();
  auto [n, err] = co_await client_->Write(boost::asio::buffer(bytes.data(), bytes.size()));
  link_->toClient += static_cast<int64_t>(n);
  co_return err;
}

boost::asio::awaitable<RelayResult> HttpRoad::RelayResponse(http2::TunnelStream& stream,
                                                            bool toHead) {
  auto framing = std::make_unique<base::ResponseFraming>(toHead);
  originStatus_ = 0;
  // Bytes taken from the stream that the framing could not place yet (a head, or a chunk
  // header, cut by the end of what had arrived).
  std::string pending;
  bool anyByte = false;
  // After a response is done: the next one (after an interim 1xx), or the result.
  auto afterDone = [&]() -> std::optional<RelayResult> {
    if (framing->Interim()) {
      framing = std::make_unique<base::ResponseFraming>(toHead);
      return std::nullopt;
    }
    if (framing->Status() == 101) return Outcome(Relayed::kUpgrade);
    return Outcome(Relayed::kComplete, {}, framing->KeepAlive());
  };
  for (;;) {
    if (!pending.empty()) {
      auto [used, err] = framing->Take(pending);
      if (!framing->Interim()) originStatus_ = framing->Status();
      if (err) co_return Outcome(Relayed::kMalformed, err);
      const std::string placed = pending.substr(0, used);
      pending.erase(0, used);
      if (base::Error werr = co_await ToClient(placed)) {
        co_return Outcome(Relayed::kClientFailed, werr);
      }
      if (framing->Done()) {
        std::optional<RelayResult> result = afterDone();
        if (!result) continue;
        // What followed a 101 belongs to the new protocol.
        if (result->how == Relayed::kUpgrade) {
          if (base::Error werr = co_await ToClient(pending)) {
            co_return Outcome(Relayed::kClientFailed, werr);
          }
        }
        co_return *result;
      }
      if (used > 0 && !pending.empty()) continue;
    }

    const std::span<const uint8_t> lent = stream.Peek();
    if (lent.empty()) {
      char none = 0;
      std::optional<base::IoResult> now = stream.ReadNow(boost::asio::buffer(&none, 0));
      if (!now) {
        co_await base::WaitReadable(stream);
        continue;
      }
      if (!now->err.Is(base::ErrEOF())) co_return Outcome(Relayed::kStreamFailed, now->err);
      // The origin's end.
      if (!anyByte) co_return Outcome(Relayed::kNothing);
      if (!framing->HeadDone()) {
        co_return Outcome(Relayed::kMalformed,
                          base::Error::New("malformed HTTP response: unexpected EOF"));
      }
      if (base::Error err = framing->End()) co_return Outcome(Relayed::kMalformed, err);
      co_return Outcome(Relayed::kComplete);
    }
    anyByte = true;
    const std::string_view bytes(reinterpret_cast<const char*>(lent.data()), lent.size());
    if (!pending.empty()) {
      pending.append(bytes);
      stream.Consume(bytes.size());
      continue;
    }
    // Placed straight from the stream's own buffer.
    auto [used, err] = framing->Take(bytes);
    if (!framing->Interim()) originStatus_ = framing->Status();
    if (err) co_return Outcome(Relayed::kMalformed, err);
    base::Error werr = co_await ToClient(bytes.substr(0, used));
    stream.Consume(used);
    if (werr) co_return Outcome(Relayed::kClientFailed, werr);
    if (framing->Done()) {
      if (auto result = afterDone()) co_return *result;
      continue;
    }
    if (used < bytes.size()) {
      pending.assign(bytes.substr(used));
      stream.Consume(bytes.size() - used);
    }
  }
}

void HttpRoad::EndLink(const base::Error& toOriginErr, const base::Error& toClientErr) {
  if (!link_) return;
  countForwardedBytes(*link_->stream, link_->toClient);
  link_->stream->CloseAfterEnd(client_->socket().get_executor());
  logTransferEnd(link_->logger, kToOriginGroup, 0, toOriginErr);
  logTransferEnd(link_->logger, kToClientGroup, link_->toClient, toClientErr);
  link_.reset();
}

}  // namespace

boost::asio::awaitable<void> serveHttpRequests(std::shared_ptr<base::TcpStream> client,
                                               std::unique_ptr<base::BufferedReader> reader,
                                               base::Error firstErr, base::Logger logger,
                                               const Frontend& frontend) {
  HttpRoad road(std::move(client), std::move(reader), std::move(logger), frontend);
  co_await road.Run(std::move(firstErr));
}

}  // namespace proxy
