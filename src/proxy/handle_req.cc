#include "proxy/handle_req.h"

#include "base/buffered_reader.h"
#include "base/http1_request.h"
#include "base/http1_writer.h"
#include "base/prefixed_stream.h"
#include "base/tcp_stream.h"
#include "proxy/admission.h"
#include "proxy/client_connection.h"
#include "proxy/fixed_answers.h"
#include "proxy/http_road.h"
#include "proxy/metrics.h"
#include "proxy/socks5.h"
#include "proxy/socks5_road.h"
#include "proxy/tunnel.h"

#include <openssl/evp.h>

#include <boost/asio/buffer.hpp>

#include <memory>
#include <vector>

namespace proxy {

boost::asio::awaitable<void> writeAnswer(base::TcpStream& client, const std::string& answer,
                                         const base::Logger& logger) {
  if (auto [n, err] = co_await client.Write(boost::asio::buffer(answer)); err) {
    logger.Error("Error calling response.Write", {base::Err("err", err)});
  }
}

std::shared_ptr<base::ByteStream> clientSide(std::shared_ptr<base::TcpStream> client,
                                             base::BufferedReader& reader) {
  // Bytes the reader took beyond the request go to the stream first, in order.
  std::string rest = reader.TakeBuffered();
  if (rest.empty()) return client;
  return std::make_shared<base::PrefixedStream>(std::move(rest), std::move(client));
}

const std::string* checkProxyAuth(const base::Request& req, const std::string& auth) {
  const std::string_view got = base::HeaderGet(req.header, "Proxy-Authorization");
  const Road road = req.method == "CONNECT" ? Road::kConnect : Road::kForward;
  if (got.empty()) {
    ++metrics().authFailures[index(road)][index(AuthFailure::kMissing)];
    return &proxyAuthRequiredRes();
  }
  if (!credentialsEqual(got, basicCredentials(auth))) {
    ++metrics().authFailures[index(road)][index(AuthFailure::kWrong)];
    return &disallowedRes();
  }
  return nullptr;
}

std::string basicCredentials(std::string_view auth) {
  std::vector<unsigned char> out(4 * ((auth.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(auth.data()),
                                static_cast<int>(auth.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

bool credentialsEqual(std::string_view got, std::string_view want) {
  unsigned char diff = got.size() == want.size() ? 0 : 1;
  const size_t n = std::max(got.size(), want.size());
  for (size_t i = 0; i < n; i++) {
    const unsigned char a = i < got.size() ? static_cast<unsigned char>(got[i]) : 0;
    const unsigned char b = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    diff |= a ^ b;
  }
  return diff == 0;
}

bool stopping(const Frontend& frontend) {
  return frontend.tunnels != nullptr && frontend.tunnels->Draining();
}

boost::asio::awaitable<bool> waitForRequest(const Frontend& frontend, base::TcpStream& client) {
  if (frontend.tunnels == nullptr) {
    co_await base::WaitReadable(client);
    co_return true;
  }
  if (!frontend.tunnels->SetWaiting(client, true)) co_return false;
  co_await base::WaitReadable(client);
  frontend.tunnels->SetWaiting(client, false);
  co_return !client.Closed();
}

namespace {

// The client's task: the request (HTTP or SOCKS5, told by the first byte), then the tunnel's
// two directions. The task ends once they are started; a tunnel that has nothing to copy holds
// no task at all.
boost::asio::awaitable<void> serveClient(std::shared_ptr<base::TcpStream> client,
                                         base::Logger logger, const Frontend& frontend) {
  TunnelRegistry::Registration registration;
  if (frontend.tunnels != nullptr) registration = frontend.tunnels->AddConnection(*client);
  if (!co_await waitForRequest(frontend, *client)) co_return;
  // The first byte is looked at, not consumed: the HTTP reader goes on from the same buffer.
  auto reader = std::make_unique<base::BufferedReader>(*client);
  base::Error firstErr = co_await reader->Fill();
  if (!firstErr && static_cast<uint8_t>(reader->Buffered().front()) == socks5::kVersion) {
    setConnectionRoad(*client, Road::kSocks5);
    OpenedTunnel t =
        co_await openSocks5Tunnel(client, std::move(reader), std::move(logger), frontend);
    if (!t.stream) co_return;
    const boost::asio::any_io_executor ex = client->socket().get_executor();
    Tunnel::Start(ex, client, std::move(t.fromClient), std::move(t.stream), std::move(t.logger),
                  t.firstGroup, t.secondGroup, frontend.halfClosedIdleLimit, frontend.tunnels);
    co_return;
  }
  co_await serveHttpRequests(std::move(client), std::move(reader), std::move(firstErr),
                             std::move(logger), frontend);
}

}  // namespace

// Not a coroutine itself: the socket goes into the client's stream at once, so the task does
// not also keep the spent socket object.
boost::asio::awaitable<void> handleReq(boost::asio::ip::tcp::socket socket, base::Logger logger,
                                       const Frontend& frontend) {
  return serveClient(std::make_shared<ClientConnection>(std::move(socket)), std::move(logger),
                     frontend);
}

}  // namespace proxy
