// The SOCKS5 parsers (greeting, username/password, request) over any bytes: no crash, and
//   - every prefix of the input gives an outcome that agrees with the whole input's: a message
//     that is complete at k bytes is the same message at every length from k on; one that is
//     malformed at k bytes is malformed from k on with the same reply; below that, more bytes
//     are needed;
//   - a complete message encodes back to exactly the bytes it was read from;
//   - a request's destination splits back into its host and port (unless a name holds brackets
//     of its own), and an address reads back as the same address;
//   - a malformed message's reply is a whole SOCKS5 message (or nothing).
#include "base/hostport.h"
#include "proxy/socks5.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace socks5 = proxy::socks5;
using socks5::Status;

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s (%zu input bytes)\n", what, in.size());
  std::abort();
}

bool Same(const socks5::Greeting& a, const socks5::Greeting& b) { return a.methods == b.methods; }
bool Same(const socks5::Credentials& a, const socks5::Credentials& b) {
  return a.username == b.username && a.password == b.password;
}
bool Same(const socks5::Request& a, const socks5::Request& b) {
  return a.command == b.command && a.addressType == b.addressType && a.address == b.address &&
         a.port == b.port;
}

std::string Encode(const socks5::Greeting& m) { return socks5::EncodeGreeting(m); }
std::string Encode(const socks5::Credentials& m) { return socks5::EncodeCredentials(m); }
std::string Encode(const socks5::Request& m) { return socks5::EncodeRequest(m); }

void CheckReply(const std::string& reply, std::string_view in) {
  if (reply.empty()) return;
  if (reply.size() != 2 && reply.size() != socks5::kReplySize) Fail("reply size", in);
  if (static_cast<uint8_t>(reply[0]) != socks5::kVersion) Fail("reply version", in);
}

void CheckRequest(const socks5::Request& r, std::string_view in) {
  // A name with brackets of its own may not split back (admission then refuses it); any other
  // name, and every address, does.
  auto [hp, err] = base::SplitHostPort(r.Destination());
  if (r.Host().find_first_of("[]") == std::string::npos) {
    if (err) Fail("destination does not split", in);
    if (hp.port != std::to_string(r.port)) Fail("destination port", in);
    if (hp.host != r.Host()) Fail("destination host", in);
  }
  if (r.addressType == socks5::AddressType::kDomain) return;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(r.Host(), ec);
  if (ec) Fail("address text does not parse", in);
  const auto again = socks5::Request::To(static_cast<socks5::Command>(r.command), r.Host(), r.port);
  if (!Same(again, r) || ip.is_v4() != (r.addressType == socks5::AddressType::kIPv4)) {
    Fail("address does not read back", in);
  }
}

template <typename Message>
void CheckParser(socks5::Parsed<Message> (*parse)(std::string_view), std::string_view in,
                 void (*checkMessage)(const Message&, std::string_view)) {
  const socks5::Parsed<Message> whole = parse(in);
  if (whole.status == Status::kComplete) {
    if (whole.size == 0 || whole.size > in.size()) Fail("complete size", in);
    if (Encode(whole.message) != in.substr(0, whole.size)) Fail("encodes differently", in);
    if (checkMessage) checkMessage(whole.message, in);
  }
  if (whole.status == Status::kMalformed) {
    CheckReply(whole.reply, in);
    if (whole.err.Text().empty()) Fail("malformed without a reason", in);
  }
  bool settled = false;  // a shorter prefix already gave the whole input's outcome
  for (size_t k = 0; k <= in.size(); k++) {
    const socks5::Parsed<Message> p = parse(in.substr(0, k));
    if (p.status == Status::kNeedMore) {
      if (settled) Fail("needs more after it settled", in);
      continue;
    }
    if (p.status != whole.status) Fail("prefix outcome differs", in);
    settled = true;
    if (p.status == Status::kComplete &&
        (p.size != whole.size || !Same(p.message, whole.message))) {
      Fail("prefix message differs", in);
    }
    if (p.status == Status::kMalformed && p.reply != whole.reply) Fail("prefix reply differs", in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckParser<socks5::Greeting>(socks5::ParseGreeting, in, nullptr);
  CheckParser<socks5::Credentials>(socks5::ParseCredentials, in, nullptr);
  CheckParser<socks5::Request>(socks5::ParseRequest, in, CheckRequest);
  // The exchange as the proxy reads it: a greeting, then (when it asks for a password)
  // credentials, then a request, each from the bytes the one before left.
  const auto greeting = socks5::ParseGreeting(in);
  if (greeting.status != Status::kComplete) return 0;
  std::string_view rest = in.substr(greeting.size);
  for (bool passwordRequired : {false, true}) {
    if (socks5::ChooseMethod(greeting.message, passwordRequired) == socks5::Method::kUserPass) {
      const auto creds = socks5::ParseCredentials(rest);
      if (creds.status == Status::kComplete) {
        CheckParser<socks5::Request>(socks5::ParseRequest, rest.substr(creds.size), CheckRequest);
      }
    }
  }
  CheckParser<socks5::Request>(socks5::ParseRequest, rest, CheckRequest);
  return 0;
}
