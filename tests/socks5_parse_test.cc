// The SOCKS5 messages on their own: what each parser makes of the bytes received so far (every
// prefix of them, too), the replies a server sends, and the client's encoders read back.
#include "proxy/socks5.h"
#include "support/hex_bytes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

namespace socks5 = proxy::socks5;
using socks5::Status;
using testsupport::Hex;

const char* StatusName(Status s) {
  switch (s) {
    case Status::kNeedMore:
      return "need-more";
    case Status::kComplete:
      return "complete";
    case Status::kMalformed:
      return "malformed";
  }
  return "?";
}

// One input and what the parser must make of it. |size| is the message's size when complete,
// or the length of the shortest prefix already known to be malformed.
struct Case {
  const char* name;
  std::string in;
  Status status;
  size_t size;
  std::string reply;  // malformed: the reply owed (hex); complete: what the message renders as
};

// Checks the outcome for |c.in| and for every prefix: shorter than |size| they need more; from
// |size| on they give the same outcome.
template <typename Message, typename Render>
void CheckPrefixes(const Case& c, socks5::Parsed<Message> (*parse)(std::string_view),
                   Render render) {
  for (size_t k = 0; k <= c.in.size(); k++) {
    const auto p = parse(std::string_view(c.in).substr(0, k));
    if (c.status == Status::kNeedMore || k < c.size) {
      EXPECT_EQ(p.status, Status::kNeedMore)
          << c.name << " at " << k << ": " << StatusName(p.status);
      continue;
    }
    ASSERT_EQ(p.status, c.status) << c.name << " at " << k << ": " << StatusName(p.status) << " "
                                  << p.err.Text();
    if (c.status == Status::kComplete) {
      EXPECT_EQ(p.size, c.size) << c.name;
      EXPECT_EQ(render(p.message), c.reply) << c.name;
    } else {
      EXPECT_EQ(p.reply, Hex(c.reply)) << c.name;
      EXPECT_FALSE(p.err.Text().empty()) << c.name;
    }
  }
}

std::string RenderGreeting(const socks5::Greeting& g) {
  std::string out;
  for (uint8_t m : g.methods) out += std::to_string(m) + ",";
  return out;
}

std::string RenderCredentials(const socks5::Credentials& c) {
  return c.username + "|" + c.password;
}

std::string RenderRequest(const socks5::Request& r) {
  return std::to_string(r.command) + " " + r.Destination();
}

TEST(Socks5Greeting, EveryPrefix) {
  const Case cases[] = {
      {"NoAuth", Hex("05 01 00"), Status::kComplete, 3, "0,"},
      {"TwoMethodsThenMore", Hex("05 02 00 02 05 01"), Status::kComplete, 4, "0,2,"},
      {"AllMethods", Hex("05 03 ff 80 02"), Status::kComplete, 5, "255,128,2,"},
      {"Partial", Hex("05 03 00 02"), Status::kNeedMore, 0, ""},
      {"Empty", "", Status::kNeedMore, 0, ""},
      {"ZeroMethods", Hex("05 00 00"), Status::kMalformed, 2, "05 ff"},
      {"VersionFour", Hex("04 01 00 50"), Status::kMalformed, 1, ""},
      {"HttpByte", "CONNECT", Status::kMalformed, 1, ""},
  };
  for (const Case& c : cases) CheckPrefixes(c, socks5::ParseGreeting, RenderGreeting);
}

TEST(Socks5Credentials, EveryPrefix) {
  const Case cases[] = {
      {"UserAndPassword", Hex("01 04 'user' 02 'pw'"), Status::kComplete, 9, "user|pw"},
      {"Trailing", Hex("01 01 'u' 01 'p' 05 01 00"), Status::kComplete, 5, "u|p"},
      {"BothEmpty", Hex("01 00 00"), Status::kComplete, 3, "|"},
      {"ColonInUser", Hex("01 03 'a:b' 01 'c'"), Status::kComplete, 7, "a:b|c"},
      {"PasswordCut", Hex("01 01 'u' 05 'pas'"), Status::kNeedMore, 0, ""},
      {"VersionFive", Hex("05 01 'u' 01 'p'"), Status::kMalformed, 1, ""},
      {"VersionZero", Hex("00"), Status::kMalformed, 1, ""},
  };
  for (const Case& c : cases) CheckPrefixes(c, socks5::ParseCredentials, RenderCredentials);
}

TEST(Socks5Request, EveryPrefix) {
  const std::string failure = "05 01 00 01 00000000 0000";
  const std::string badType = "05 08 00 01 00000000 0000";
  const Case cases[] = {
      {"IPv4", Hex("05 01 00 01 7f000001 01bb"), Status::kComplete, 10, "1 127.0.0.1:443"},
      {"Name", Hex("05 01 00 03 0b 'example.com' 0050"), Status::kComplete, 18, "1 example.com:80"},
      {"NameThenEarlyBytes", Hex("05 01 00 03 01 'h' ffff 'GET /'"), Status::kComplete, 8,
       "1 h:65535"},
      {"IPv6Loopback", Hex("05 01 00 04 00000000000000000000000000000001 01bb"), Status::kComplete,
       22, "1 [::1]:443"},
      {"IPv6", Hex("05 01 00 04 20010db8000000000000000000000001 0016"), Status::kComplete, 22,
       "1 [2001:db8::1]:22"},
      // A name that holds a colon is bracketed, as an IPv6 literal sent as a name would be.
      {"NameWithColons", Hex("05 01 00 03 03 '::1' 0050"), Status::kComplete, 10, "1 [::1]:80"},
      {"Bind", Hex("05 02 00 01 0a000001 0000"), Status::kComplete, 10, "2 10.0.0.1:0"},
      {"UdpAssociate", Hex("05 03 00 01 00000000 0000"), Status::kComplete, 10, "3 0.0.0.0:0"},
      {"UnknownCommand", Hex("05 09 00 01 00000000 0001"), Status::kComplete, 10, "9 0.0.0.0:1"},
      {"PortCut", Hex("05 01 00 01 7f000001 01"), Status::kNeedMore, 0, ""},
      {"VersionFour", Hex("04 01 00 01 7f000001 01bb"), Status::kMalformed, 1, ""},
      {"ReservedNotZero", Hex("05 01 01 01 7f000001 01bb"), Status::kMalformed, 3, failure},
      {"AddressTypeTwo", Hex("05 01 00 02 7f000001 01bb"), Status::kMalformed, 4, badType},
      {"AddressTypeFF", Hex("05 01 00 ff"), Status::kMalformed, 4, badType},
      {"NameLengthZero", Hex("05 01 00 03 00 0050"), Status::kMalformed, 5, failure},
  };
  for (const Case& c : cases) CheckPrefixes(c, socks5::ParseRequest, RenderRequest);
}

TEST(Socks5Replies, ExactBytes) {
  EXPECT_EQ(socks5::EncodeMethodChoice(socks5::Method::kNoAuth), Hex("05 00"));
  EXPECT_EQ(socks5::EncodeMethodChoice(socks5::Method::kUserPass), Hex("05 02"));
  EXPECT_EQ(socks5::EncodeMethodChoice(socks5::Method::kNoAcceptable), Hex("05 ff"));
  EXPECT_EQ(socks5::EncodeAuthStatus(true), Hex("01 00"));
  EXPECT_EQ(socks5::EncodeAuthStatus(false), Hex("01 01"));
  EXPECT_EQ(socks5::EncodeReply(socks5::Reply::kSucceeded), Hex("05 00 00 01 00000000 0000"));
  EXPECT_EQ(socks5::EncodeReply(socks5::Reply::kConnectionRefused),
            Hex("05 05 00 01 00000000 0000"));
  EXPECT_EQ(socks5::EncodeReply(socks5::Reply::kCommandNotSupported).size(), socks5::kReplySize);
}

struct MethodCase {
  std::vector<uint8_t> offered;
  bool passwordRequired;
  socks5::Method want;
};

TEST(Socks5Method, Choice) {
  using M = socks5::Method;
  const MethodCase cases[] = {
      {{0x00}, false, M::kNoAuth},
      {{0x02, 0x00}, false, M::kNoAuth},
      {{0x02}, false, M::kNoAcceptable},
      {{0x00, 0x02}, true, M::kUserPass},
      {{0x00}, true, M::kNoAcceptable},
      {{0x01, 0x03, 0xff}, true, M::kNoAcceptable},
      {{0x01, 0x03, 0xff}, false, M::kNoAcceptable},
  };
  for (const MethodCase& c : cases) {
    EXPECT_EQ(socks5::ChooseMethod(socks5::Greeting{c.offered}, c.passwordRequired), c.want)
        << RenderGreeting(socks5::Greeting{c.offered}) << " password=" << c.passwordRequired;
  }
}

// What a client encodes reads back as the same message.
TEST(Socks5ClientMessages, ReadBack) {
  struct RequestCase {
    std::string host;
    socks5::AddressType type;
    std::string destination;
  };
  const RequestCase requests[] = {
      {"127.0.0.1", socks5::AddressType::kIPv4, "127.0.0.1:8443"},
      {"::1", socks5::AddressType::kIPv6, "[::1]:8443"},
      {"2001:DB8:0:0::1", socks5::AddressType::kIPv6, "[2001:db8::1]:8443"},
      {"example.com", socks5::AddressType::kDomain, "example.com:8443"},
      {"b\xc3\xbc"
       "cher.example",
       socks5::AddressType::kDomain,
       "b\xc3\xbc"
       "cher.example:8443"},
      {std::string(300, 'a'), socks5::AddressType::kDomain, std::string(255, 'a') + ":8443"},
  };
  for (const RequestCase& c : requests) {
    const auto r = socks5::Request::To(socks5::Command::kConnect, c.host, 8443);
    EXPECT_EQ(r.addressType, c.type) << c.host;
    const std::string wire = socks5::EncodeRequest(r);
    const auto p = socks5::ParseRequest(wire);
    ASSERT_EQ(p.status, Status::kComplete) << c.host;
    EXPECT_EQ(p.size, wire.size());
    EXPECT_EQ(p.message.Destination(), c.destination);
    EXPECT_EQ(p.message.command, 0x01);
  }

  const std::string greeting = socks5::EncodeGreeting(socks5::Greeting{{0x00, 0x02}});
  EXPECT_EQ(greeting, Hex("05 02 00 02"));
  const auto creds = socks5::ParseCredentials(
      socks5::EncodeCredentials(socks5::Credentials{"user", std::string(256, 'p')}));
  ASSERT_EQ(creds.status, Status::kComplete);
  EXPECT_EQ(creds.message.username, "user");
  EXPECT_EQ(creds.message.password, std::string(255, 'p'));
}

}  // namespace
