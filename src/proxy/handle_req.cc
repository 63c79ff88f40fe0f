#include "proxy/handle_req.h"

#include "base/buffered_reader.h"
#include "base/http1_request.h"
#include "base/http1_writer.h"
#include "base/prefixed_stream.h"
#include "base/tcp_stream.h"
#include "base/wait_group.h"
#include "proxy/admission.h"
#include "proxy/fixed_answers.h"
#include "proxy/transfer.h"

#include <openssl/evp.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <vector>

namespace proxy {

namespace {

// Writes one fixed answer; a failure is logged and otherwise ignored.
boost::asio::awaitable<void> writeAnswer(base::TcpStream& client, const std::string& answer,
                                         const base::Logger& logger) {
  if (auto [n, err] = co_await client.Write(boost::asio::buffer(answer)); err) {
    logger.Error("Error calling response.Write", {base::Err("err", err)});
  }
}

// The answer owed to a client whose credentials do not pass, or nullptr when they pass.
const std::string* checkProxyAuth(const base::Request& req, const std::string& auth) {
  const std::string_view got = base::HeaderGet(req.header, "Proxy-Authorization");
  if (got.empty()) return &proxyAuthRequiredRes();
  if (!credentialsEqual(got, basicCredentials(auth))) return &disallowedRes();
  return nullptr;
}

}  // namespace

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

boost::asio::awaitable<void> handleReq(boost::asio::ip::tcp::socket socket, base::Logger logger,
                                       std::string auth) {
  auto client = std::make_shared<base::TcpStream>(std::move(socket));
  auto reader = std::make_unique<base::BufferedReader>(*client);

  auto [req, readErr] = co_await base::ReadRequest(*reader);
  if (readErr) {
    logger.Debug("Failed to read HTTP request", {base::Err("err", readErr)});
    client->Close();
    co_return;
  }
  logger = logger.With(
      {base::Str("conn", client->Describe()), base::Dump("req", base::DumpRequest(req))});
  logger.Debug("handling request");

  if (!auth.empty()) {
    if (const std::string* answer = checkProxyAuth(req, auth)) {
      co_await writeAnswer(*client, *answer, logger);
      client->Close();
      co_return;
    }
  }

  auto wg = std::make_shared<base::WaitGroup>();
  std::shared_ptr<http2::Conn> stream;
  const char* firstGroup;
  const char* secondGroup;
  if (req.method == "CONNECT") {
    co_await writeAnswer(*client, okRes(), logger);
    stream = co_await handleConnectMasque(*client, req, logger);
    if (!stream) co_return;  // answered and closed there
    firstGroup = "connect-first-transfer";
    secondGroup = "connect-second-transfer";
  } else {
    req.header.erase("Proxy-Authorization");
    if (req.url.scheme == "http" && req.url.host.find(':') == std::string::npos) {
      req.url.host += ":80";
    }
    stream = co_await handleConnectMasque(*client, req, logger);
    if (!stream) co_return;
    if (base::Error err = co_await base::WriteRequest(req, *reader, *stream)) {
      logger.Error("Error calling req.Write", {base::Err("err", err)});
    }
    firstGroup = "non-connect-first-transfer";
    secondGroup = "non-connect-second-transfer";
  }

  // The request's fields are not needed while the tunnel lasts (the loggers hold its text).
  req = base::Request{};

  // Bytes the reader took beyond the request go to the stream first, in order.
  auto fromClient = std::make_shared<base::PrefixedStream>(reader->TakeBuffered(), client);
  reader.reset();

  auto ex = co_await boost::asio::this_coro::executor;
  wg->Add(1);
  boost::asio::co_spawn(ex, transfer(stream, fromClient, wg, logger.WithGroup(firstGroup)),
                        boost::asio::detached);
  wg->Add(1);
  boost::asio::co_spawn(ex, transfer(client, stream, wg, logger.WithGroup(secondGroup)),
                        boost::asio::detached);
  co_await wg->Wait();
  co_await stream->Close();
  client->Close();
}

}  // namespace proxy
