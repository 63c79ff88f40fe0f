#include "proxy/admission.h"

#include "base/hostport.h"
#include "http2/h2_conn_errors.h"
#include "proxy/fixed_answers.h"
#include "proxy/metrics.h"
#include "proxy/tracked_stream.h"

#include <boost/asio/buffer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace proxy {

std::pair<int64_t, base::Error> parseDecimalInt(std::string_view s) {
  const std::string quoted(s);
  auto syntaxError = [&] {
    return std::pair<int64_t, base::Error>{
        0, base::Errorf("strconv.Atoi: parsing \"%s\": invalid syntax", quoted.c_str())};
  };
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntaxError();
  uint64_t value = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntaxError();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (!overflow && value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) {
    return {0, base::Errorf("strconv.Atoi: parsing \"%s\": value out of range", quoted.c_str())};
  }
  // Two's complement negation of the magnitude: 2^63 becomes INT64_MIN.
  const int64_t result = negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
  return {result, {}};
}

namespace {

// The relay's answer to a tunnel: its set-up time, and a tunnel opened (2xx) or a failed set-up.
void countAnswered(http2::TunnelStream& stream) {
  TrackedStream& t = *tracked(&stream);
  AccessEntry& e = t.entry();
  e.relayStatus = stream.status();
  metrics().setupSeconds.Observe(std::chrono::steady_clock::now() - e.start);
  // The CONNECT road answered 200 before the tunnel was asked for.
  if (e.road == Road::kConnect) e.answer = 200;
  if (stream.status() > 299) {
    ++metrics().setupFailures[index(SetupFailure::kRelayStatus)];
    return;
  }
  t.CountOpened();
  // SOCKS5 says "succeeded"; a forwarded request's line tells the origin's status instead.
  if (e.road == Road::kSocks5) e.answer = 0;
}

// |timedOut|: the relay accepted the stream but did not answer it in time.
void countRefusal(Refusal refusal, bool timedOut) {
  switch (refusal) {
    case Refusal::kNotAllowed:
      ++metrics().setupFailures[index(SetupFailure::kRefusedPort)];
      break;
    case Refusal::kNoTunnel:
      ++metrics().setupFailures[index(timedOut ? SetupFailure::kResponseTimeout
                                               : SetupFailure::kNoTunnel)];
      break;
    case Refusal::kClientLeft:
      ++metrics().setupFailures[index(SetupFailure::kClientLeft)];
      break;
    case Refusal::kNone:
      break;
  }
}

// Watches a client connection while its tunnel is being set up, and sends what it reads of it
// ahead of the relay's answer. A client that closes or resets its connection before the relay
// answered closes the stream, which ends the attempt and gives the descriptor back.
struct ClientWatch {
  std::shared_ptr<http2::TunnelStream> stream;
  boost::asio::ip::tcp::socket* socket;    // valid until |over|
  std::shared_ptr<base::ByteStream> from;  // read and sent ahead; none: only watched
  bool endLeaves;                          // the client's end (no reset) counts as leaving
  bool over = false;                       // the attempt ended: the watch does nothing more
  bool left = false;                       // the client closed or reset its connection
  bool sent = false;                       // bytes of the client went ahead
};

void watchClient(std::shared_ptr<ClientWatch> w);

// The client's connection is readable, with nothing at hand to send ahead: its end, a failure,
// or (watched only) bytes. Once bytes went ahead, the end or failure is left untouched for the
// tunnel, whose first read then gives it as it came. Before, a peek tells: a failure, or an end
// that counts as leaving, means the client left; bytes (watched only) end the watch.
void watchEnd(std::shared_ptr<ClientWatch> w) {
  if (w->sent) return;
  char byte;
  const ssize_t n = ::recv(w->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    // Bytes came meanwhile: sent ahead when that is asked for, left for the tunnel otherwise.
    if (w->from) watchClient(std::move(w));
    return;
  }
  if (n == 0 && !w->endLeaves) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return watchClient(std::move(w));
  }
  w->left = true;
  w->stream->Close();
}

// Reads what the client sent and hands it to the stream, while the stream takes bytes ahead
// of the answer; what does not fit waits for the tunnel. Only bytes at hand are read, so the
// client's end or failure is never taken here (see watchEnd).
void sendAhead(std::shared_ptr<ClientWatch> w) {
  if (w->over) return;
  uint8_t buf[16 * 1024];
  for (int i = 0; i < 8; ++i) {
    const size_t room = std::min(w->stream->SendAheadRoom(), sizeof buf);
    if (room == 0) return;
    boost::system::error_code ec;
    const size_t atHand = w->socket->available(ec);
    if (atHand == 0 && !w->from->ReadReady()) return watchEnd(std::move(w));
    std::optional<base::IoResult> r =
        w->from->ReadNow(boost::asio::buffer(buf, atHand > 0 ? std::min(room, atHand) : room));
    if (!r) break;
    if (r->n > 0) {
      w->stream->SendAhead({buf, r->n});
      w->sent = true;
    }
    if (r->err) {
      if (r->err.Is(base::ErrEOF()) && (w->sent || !w->endLeaves)) return;
      w->left = true;
      w->stream->Close();
      return;
    }
  }
  watchClient(std::move(w));
}

void watchClient(std::shared_ptr<ClientWatch> w) {
  if (w->from) {
    base::ByteStream& from = *w->from;
    const boost::asio::any_io_executor ex = w->socket->get_executor();
    from.AsyncWaitReadable(ex, [w = std::move(w)]() mutable { sendAhead(std::move(w)); });
    return;
  }
  boost::asio::ip::tcp::socket& socket = *w->socket;
  socket.async_wait(boost::asio::socket_base::wait_read,
                    [w = std::move(w)](const boost::system::error_code& ec) mutable {
                      if (ec || w->over) return;
                      watchEnd(std::move(w));
                    });
}

// Opens the tunnel stream for |destination| while watching |client| (and sending what
// |ahead| gives); a client that left gets no stream and has |left| set.
boost::asio::awaitable<std::pair<std::shared_ptr<http2::TunnelStream>, base::Error>> openWatched(
    http2::Client& relay, base::TcpStream& client, const std::string& destination,
    const AccessEntry& entry, SendAhead ahead, bool& left) {
  std::shared_ptr<http2::TunnelStream> stream =
      ahead.stream ? ahead.stream : std::make_shared<TrackedStream>(entry);
  auto watch = std::make_shared<ClientWatch>(
      ClientWatch{stream, &client.socket(), std::move(ahead.from), !ahead.endIsHalfClose});
  watchClient(watch);
  auto result = co_await relay.CreateTCPStream(destination, stream);
  watch->over = true;
  boost::system::error_code ignored;
  client.socket().cancel(ignored);
  left = watch->left;
  co_return result;
}

}  // namespace

boost::asio::awaitable<AdmittedStream> openAdmittedStream(http2::Client* relay,
                                                          base::TcpStream& client,
                                                          const base::Request& req,
                                                          base::Logger logger, SendAhead ahead) {
  // Every record below carries the request; it is rendered only when one is written.
  auto withReq = [&logger, &req] { return withRequest(logger, req); };
  const std::string& destination = req.url.host;
  AdmittedStream out{nullptr, Refusal::kNotAllowed, accessEntryFor(client, req)};
  bool timedOut = false;
  // A stream the caller writes into is closed when no tunnel comes of it, releasing its writer.
  const std::shared_ptr<http2::TunnelStream> given = ahead.stream;

  if (auto [hp, splitErr] = base::SplitHostPort(destination); splitErr) {
    withReq().Error("Failed to split host and port", {base::Err("err", splitErr)});
  } else if (auto [port, portErr] = parseDecimalInt(hp.port); portErr) {
    withReq().Error("Failed to convert port to int", {base::Err("err", portErr)});
  } else if (isDisallowedPort(static_cast<uint16_t>(port))) {
    withReq().Error("Disallowed port", {base::Str("port", hp.port)});
  } else if (relay == nullptr) {
    withReq().Error("Failed to create TCP stream",
                    {base::Err("err", base::Error::New("relay client is not connected"))});
    out.refusal = Refusal::kNoTunnel;
  } else {
    bool left = false;
    auto [stream, err] =
        co_await openWatched(*relay, client, destination, out.entry, std::move(ahead), left);
    if (err || !stream) {
      withReq().Error("Failed to create TCP stream", {base::Err("err", err)});
      out.refusal = left ? Refusal::kClientLeft : Refusal::kNoTunnel;
      timedOut = err.Is(http2::ErrNoResponse());
    } else {
      out.refusal = Refusal::kNone;
      out.stream = std::move(stream);
      countAnswered(*out.stream);
      out.entry = tracked(out.stream.get())->entry();
    }
  }
  if (out.refusal != Refusal::kNone) {
    countRefusal(out.refusal, timedOut);
    if (given) given->Close();
  }
  co_return out;
}

std::shared_ptr<http2::TunnelStream> streamFor(const base::TcpStream& client,
                                               const base::Request& req) {
  return std::make_shared<TrackedStream>(accessEntryFor(client, req));
}

void logRelayRefusal(http2::TunnelStream& stream, int answer) {
  if (!AccessLogOn()) return;
  if (TrackedStream* t = tracked(&stream)) {
    t->entry().answer = answer;
    t->entry().end = TunnelEnd::kRefused;
    WriteAccess(t->entry());
  }
}

void logNoTunnel(AccessEntry& entry, Refusal refusal, int answer) {
  if (!AccessLogOn()) return;
  entry.answer = answer;
  entry.end = refusal == Refusal::kNotAllowed   ? TunnelEnd::kRefused
              : refusal == Refusal::kClientLeft ? TunnelEnd::kClientReset
                                                : TunnelEnd::kFailed;
  WriteAccess(entry);
}

boost::asio::awaitable<std::shared_ptr<http2::TunnelStream>> admitAndOpenTunnel(
    http2::Client* relay, base::TcpStream& client, const base::Request& req, base::Logger logger,
    SendAhead ahead) {
  AdmittedStream admitted =
      co_await openAdmittedStream(relay, client, req, logger, std::move(ahead));
  if (admitted.stream) co_return std::move(admitted.stream);
  const bool left = admitted.refusal == Refusal::kClientLeft;
  // The CONNECT road answered 200 before the tunnel was asked for.
  const int answered = admitted.entry.road == Road::kConnect ? 200 : kNoAnswer;
  logNoTunnel(admitted.entry, admitted.refusal, left ? answered : 401);
  // A client that left is not answered.
  if (!left) co_await writeDisallowed(client, req, logger);
  client.Close();
  co_return nullptr;
}

base::Logger withRequest(const base::Logger& logger, const base::Request& req) {
  return logger.With({base::Dump("req", base::DumpRequest(req))});
}

boost::asio::awaitable<void> writeDisallowed(base::TcpStream& client, const base::Request& req,
                                             const base::Logger& logger) {
  if (auto [n, err] = co_await client.Write(boost::asio::buffer(disallowedRes())); err) {
    withRequest(logger, req).Error("Error calling disallowedRes.Write", {base::Err("err", err)});
  }
}

}  // namespace proxy
