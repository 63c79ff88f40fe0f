#include "proxy/admission.h"

#include "base/hostport.h"
#include "proxy/fixed_answers.h"

#include <boost/asio/buffer.hpp>

namespace proxy {

std::bitset<11212> disallowedPortsBitset;
std::shared_ptr<http2::Client> relayClient;

void initDisallowedPortsBitset() {
  for (uint16_t port : disallowedPorts) disallowedPortsBitset.set(port);
}

bool isDisallowedPort(uint16_t port) {
  return port < disallowedPortsBitset.size() && disallowedPortsBitset.test(port);
}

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

boost::asio::awaitable<AdmittedStream> openAdmittedStream(const base::Request& req,
                                                          base::Logger logger) {
  // Every record below carries the request; it is rendered only when one is written.
  auto withReq = [&logger, &req] {
    return logger.With({base::Dump("req", base::DumpRequest(req))});
  };
  const std::string& destination = req.url.host;

  if (auto [hp, splitErr] = base::SplitHostPort(destination); splitErr) {
    withReq().Error("Failed to split host and port", {base::Err("err", splitErr)});
  } else if (auto [port, portErr] = parseDecimalInt(hp.port); portErr) {
    withReq().Error("Failed to convert port to int", {base::Err("err", portErr)});
  } else if (isDisallowedPort(static_cast<uint16_t>(port))) {
    withReq().Error("Disallowed port", {base::Str("port", hp.port)});
  } else if (!relayClient) {
    withReq().Error("Failed to create TCP stream",
                    {base::Err("err", base::Error::New("relay client is not connected"))});
    co_return AdmittedStream{nullptr, Refusal::kNoTunnel};
  } else {
    auto [conn, err] = co_await relayClient->CreateTCPStream(destination);
    if (err || !conn) {
      withReq().Error("Failed to create TCP stream", {base::Err("err", err)});
      co_return AdmittedStream{nullptr, Refusal::kNoTunnel};
    }
    co_return AdmittedStream{std::move(conn), Refusal::kNone};
  }
  co_return AdmittedStream{nullptr, Refusal::kNotAllowed};
}

boost::asio::awaitable<std::shared_ptr<http2::Conn>> handleConnectMasque(base::TcpStream& client,
                                                                         const base::Request& req,
                                                                         base::Logger logger) {
  const std::string& res = disallowedRes();
  AdmittedStream admitted = co_await openAdmittedStream(req, logger);
  if (admitted.stream) co_return std::move(admitted.stream);

  if (auto [n, err] = co_await client.Write(boost::asio::buffer(res)); err) {
    logger.With({base::Dump("req", base::DumpRequest(req))})
        .Error("Error calling disallowedRes.Write", {base::Err("err", err)});
  }
  client.Close();
  co_return nullptr;
}

}  // namespace proxy
