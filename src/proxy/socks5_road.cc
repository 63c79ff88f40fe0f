#include "proxy/socks5_road.h"

#include "base/http1_request.h"
#include "proxy/admission.h"
#include "proxy/metrics.h"
#include "proxy/socks5.h"

#include <optional>
#include <string_view>

namespace proxy {

namespace {

namespace asio = boost::asio;
using socks5::Reply;

constexpr char kReadFailed[] = "Failed to read SOCKS5 request";
constexpr char kUnsupportedCommand[] = "SOCKS5 command not supported";
constexpr char kRelayRefused[] = "Relay refused the tunnel";

// Reads one message with |parse|, filling |reader| while the message is incomplete. A
// malformed message gets the reply the parser names (if any); it and a failed read are logged
// at DEBUG, the client is closed, and nothing is given back.
template <typename Message>
asio::awaitable<std::optional<Message>> readMessage(
    base::BufferedReader& reader, socks5::Parsed<Message> (*parse)(std::string_view),
    base::TcpStream& client, const base::Logger& logger) {
  for (;;) {
    socks5::Parsed<Message> p = parse(reader.Buffered());
    if (p.status == socks5::Status::kComplete) {
      reader.Consume(p.size);
      co_return std::move(p.message);
    }
    if (p.status == socks5::Status::kMalformed) {
      if (!p.reply.empty()) co_await writeAnswer(client, p.reply, logger);
      logger.Debug(kReadFailed, {base::Err("err", p.err)});
      client.Close();
      co_return std::nullopt;
    }
    if (base::Error err = co_await reader.Fill()) {
      logger.Debug(kReadFailed, {base::Err("err", err)});
      client.Close();
      co_return std::nullopt;
    }
  }
}

// Whether |got| is the |auth| text split at its first colon (no colon: all of it is the user
// name, the password empty). Both parts are always compared, each in constant time.
bool credentialsPass(const socks5::Credentials& got, std::string_view auth) {
  const size_t colon = auth.find(':');
  const std::string_view user = auth.substr(0, colon);
  const std::string_view password =
      colon == std::string_view::npos ? std::string_view() : auth.substr(colon + 1);
  const bool userOk = credentialsEqual(got.username, user);
  const bool passwordOk = credentialsEqual(got.password, password);
  return userOk && passwordOk;
}

// The request as the log and admission see it: a CONNECT to the destination, protocol SOCKS5.
base::Request connectRecord(const socks5::Request& r) {
  base::Request req;
  req.method = "CONNECT";
  req.proto = "SOCKS5";
  req.protoMajor = 5;
  req.protoMinor = 0;
  req.url.host = r.Destination();
  req.host = req.url.host;
  req.requestURI = req.url.host;
  return req;
}

// The access-log line of a client whose login failed: it got |answer| (the method choice, or
// the authentication status).
void logFailedLogin(const base::TcpStream& client, int answer) {
  if (!AccessLogOn()) return;
  AccessEntry e;
  e.client = client.RemoteAddr();
  e.road = Road::kSocks5;
  e.method = "-";
  e.target = "-";
  e.answer = answer;
  e.end = TunnelEnd::kRefused;
  WriteAccess(e);
}

// Sends the failure |reply| and closes the client.
asio::awaitable<OpenedTunnel> refuse(base::TcpStream& client, Reply reply,
                                     const base::Logger& logger) {
  co_await writeAnswer(client, socks5::EncodeReply(reply), logger);
  client.Close();
  co_return OpenedTunnel{};
}

}  // namespace

asio::awaitable<OpenedTunnel> openSocks5Tunnel(std::shared_ptr<base::TcpStream> client,
                                               std::unique_ptr<base::BufferedReader> reader,
                                               base::Logger logger, const Frontend& frontend) {
  const std::string& auth = frontend.auth;
  const auto greeting =
      co_await readMessage<socks5::Greeting>(*reader, socks5::ParseGreeting, *client, logger);
  if (!greeting) co_return OpenedTunnel{};
  const socks5::Method method = socks5::ChooseMethod(*greeting, !auth.empty());
  co_await writeAnswer(*client, socks5::EncodeMethodChoice(method), logger);
  if (method == socks5::Method::kNoAcceptable) {
    // A client that offers no credentials where they are required.
    if (!auth.empty()) {
      ++metrics().authFailures[index(Road::kSocks5)][index(AuthFailure::kMissing)];
      logFailedLogin(*client, static_cast<int>(socks5::Method::kNoAcceptable));
    }
    client->Close();
    co_return OpenedTunnel{};
  }
  if (method == socks5::Method::kUserPass) {
    const auto credentials = co_await readMessage<socks5::Credentials>(
        *reader, socks5::ParseCredentials, *client, logger);
    if (!credentials) co_return OpenedTunnel{};
    const bool ok = credentialsPass(*credentials, auth);
    co_await writeAnswer(*client, socks5::EncodeAuthStatus(ok), logger);
    if (!ok) {
      ++metrics().authFailures[index(Road::kSocks5)][index(AuthFailure::kWrong)];
      logFailedLogin(*client, 1);  // the authentication status "failure"
      client->Close();
      co_return OpenedTunnel{};
    }
  }

  const auto request =
      co_await readMessage<socks5::Request>(*reader, socks5::ParseRequest, *client, logger);
  if (!request) co_return OpenedTunnel{};
  if (request->command != static_cast<uint8_t>(socks5::Command::kConnect)) {
    logger.Debug(kUnsupportedCommand,
                 {base::Str("conn", client->Describe()), base::Int("command", request->command)});
    co_return co_await refuse(*client, Reply::kCommandNotSupported, logger);
  }
  const base::Request req = connectRecord(*request);
  OpenedTunnel t;
  t.logger = logger.With(
      {base::Str("conn", client->Describe()), base::Dump("req", base::DumpRequest(req))});
  t.logger.Debug("handling request");

  // The reply waits for the relay: nothing the client sends ahead is taken for its end, and
  // what it sends goes ahead of the relay's answer.
  std::shared_ptr<base::ByteStream> fromClient = clientSide(client, *reader);
  SendAhead ahead{true, fromClient, nullptr};
  AdmittedStream admitted =
      co_await openAdmittedStream(frontend.relay, *client, req, t.logger, std::move(ahead));
  if (!admitted.stream) {
    if (admitted.refusal == Refusal::kClientLeft) {
      logNoTunnel(admitted.entry, admitted.refusal, kNoAnswer);
      client->Close();
      co_return OpenedTunnel{};
    }
    const Reply reply =
        admitted.refusal == Refusal::kNotAllowed ? Reply::kNotAllowed : Reply::kGeneralFailure;
    logNoTunnel(admitted.entry, admitted.refusal, static_cast<int>(reply));
    co_return co_await refuse(*client, reply, t.logger);
  }
  if (const int status = admitted.stream->status(); status > 299) {
    t.logger.Debug(kRelayRefused, {base::Int("status", status)});
    logRelayRefusal(*admitted.stream, static_cast<int>(Reply::kConnectionRefused));
    OpenedTunnel refused = co_await refuse(*client, Reply::kConnectionRefused, t.logger);
    admitted.stream->Close();
    co_return refused;
  }

  co_await writeAnswer(*client, socks5::EncodeReply(Reply::kSucceeded), t.logger);
  t.stream = std::move(admitted.stream);
  t.fromClient = std::move(fromClient);
  t.firstGroup = "connect-first-transfer";
  t.secondGroup = "connect-second-transfer";
  co_return t;
}

}  // namespace proxy
