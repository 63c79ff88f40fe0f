// SOCKS5 clients on the proxy's port, end to end: the front end in-process behind its accept
// loop, the relay client connected to the in-process development relay, loopback origins, and
// curl, OpenBSD netcat or a raw socket as the client.
#include "dev_relay/relay.h"
#include "proxy/fixed_answers.h"
#include "proxy/socks5.h"
#include "support/frontend_fixture.h"
#include "support/hex_bytes.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/sha256.h"

#include <unistd.h>

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace socks5 = proxy::socks5;
using asio::ip::tcp;
using namespace std::chrono_literals;
using socks5::Reply;
using testsupport::Hex;
using testsupport::OriginServer;

constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kNc[] = "/usr/bin/nc";
// curl's exit status when the proxy refuses the handshake.
constexpr int kCurlProxyError = 97;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

bool Ipv6LoopbackWorks() {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  return !ec;
}

const std::string kNoAuth = socks5::EncodeGreeting({{0x00}});
const std::string kPasswordOnly = socks5::EncodeGreeting({{0x02}});
const std::string kChoseNoAuth = socks5::EncodeMethodChoice(socks5::Method::kNoAuth);
const std::string kChosePassword = socks5::EncodeMethodChoice(socks5::Method::kUserPass);

std::string ConnectTo(const std::string& host, uint16_t port) {
  return socks5::EncodeRequest(socks5::Request::To(socks5::Command::kConnect, host, port));
}

class Socks5 : public testsupport::FrontendFixture {
 protected:
  void Send(tcp::socket& s, const std::string& data) { asio::write(s, asio::buffer(data)); }
  std::string ReadN(tcp::socket& s, size_t n) { return testsupport::ReadN(cio_, s, n, 10s); }
  // Everything until the proxy closes; |ec| gets how the read ended.
  std::string ReadAll(tcp::socket& s, boost::system::error_code* ec) {
    return testsupport::ReadAll(cio_, s, 10s, ec);
  }

  // Runs curl with |args| ({P} stands for the proxy's port); its stdout, and its exit status
  // in |status|.
  std::string Curl(const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "20", "--noproxy", ""};
    for (const std::string& a : args) argv.push_back(Replace(a, "{P}", std::to_string(proxyPort_)));
    testsupport::Process p(argv);
    *status = p.Wait(30s).value_or(-1);
    return p.Stdout();
  }

  // A client that has done the exchange up to the reply to its CONNECT to |host|:|port|,
  // with |before| sent first (a greeting and credentials) and |after| sent with the request.
  // The reply and what came before it are checked here.
  tcp::socket Open(const std::string& host, uint16_t port, Reply want = Reply::kSucceeded,
                   const std::string& after = "") {
    tcp::socket c = Connect();
    Send(c, kNoAuth + ConnectTo(host, port) + after);
    EXPECT_EQ(ReadN(c, 2 + socks5::kReplySize), kChoseNoAuth + socks5::EncodeReply(want));
    return c;
  }
};

// ---------------------------------------------------------------------------------------------
// curl, with and without credentials; downloads checked by their digest.

struct CurlCase {
  const char* name;
  std::string auth;               // the proxy's -auth
  std::vector<std::string> args;  // {P}: proxy port, {O}: origin address
  bool ipv6 = false;              // the origin listens on ::1
  bool passes = true;
  std::string authority;  // the tunnel the relay sees, when it passes ({OP}: origin port)
};
void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

class Socks5Curl : public Socks5, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(Socks5Curl, Download) {
  const CurlCase& c = GetParam();
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is not installed";
  if (c.ipv6 && !Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  StartFrontend(c.auth);
  OriginServer origin(OriginServer::Mode::kHttp, c.ipv6 ? "::1" : "127.0.0.1");
  const std::string body = Pattern(1 << 20);
  origin.httpResponse =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string port = std::to_string(origin.port());

  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Replace(a, "{OP}", port));
  int status = -1;
  const std::string got = Curl(args, &status);
  if (c.passes) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::Sha256(got), testsupport::Sha256(body)) << got.size() << " bytes";
    EXPECT_EQ(Authorities(), std::vector<std::string>{Replace(c.authority, "{OP}", port)});
    ExpectRecord({"level=DEBUG", "msg=\"handling request\"", "Method:CONNECT", "Proto:SOCKS5",
                  "URL://" + Replace(c.authority, "{OP}", port)});
  } else {
    EXPECT_EQ(status, kCurlProxyError);
    EXPECT_EQ(origin.Connections(), 0u);
    EXPECT_TRUE(Authorities().empty());
  }
  // Neither the password nor the user's credential text is ever written.
  EXPECT_EQ(log_.Text().find("s3cret"), std::string::npos) << log_.Text();
}

const std::string kUrlName = "http://localhost:{OP}/file";
const std::string kUrlV4 = "http://127.0.0.1:{OP}/file";

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Curl,
    ::testing::Values(
        CurlCase{"Hostname",
                 "",
                 {"--socks5-hostname", "127.0.0.1:{P}", kUrlName},
                 false,
                 true,
                 "localhost:{OP}"},
        CurlCase{"IPv4", "", {"--socks5", "127.0.0.1:{P}", kUrlV4}, false, true, "127.0.0.1:{OP}"},
        CurlCase{"IPv6Literal",
                 "",
                 {"--socks5-hostname", "127.0.0.1:{P}", "http://[::1]:{OP}/file"},
                 true,
                 true,
                 "[::1]:{OP}"},
        CurlCase{"CredentialsNotAsked",
                 "",
                 {"-x", "socks5h://user:s3cret@127.0.0.1:{P}", kUrlName},
                 false,
                 true,
                 "localhost:{OP}"},
        CurlCase{"CredentialsRight",
                 "user:s3cret",
                 {"-x", "socks5h://user:s3cret@127.0.0.1:{P}", kUrlName},
                 false,
                 true,
                 "localhost:{OP}"},
        CurlCase{"CredentialsWrong",
                 "user:s3cret",
                 {"-x", "socks5h://user:s3cret2@127.0.0.1:{P}", kUrlName},
                 false,
                 false,
                 ""},
        CurlCase{"CredentialsWrongUser",
                 "user:s3cret",
                 {"-x", "socks5h://User:s3cret@127.0.0.1:{P}", kUrlName},
                 false,
                 false,
                 ""},
        CurlCase{"CredentialsMissing",
                 "user:s3cret",
                 {"-x", "socks5h://127.0.0.1:{P}", kUrlName},
                 false,
                 false,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The replies to a request, then the close.

struct ReplyCase {
  const char* name;
  std::function<void(devrelay::RelayOptions&)> tweak;  // the relay's options; may be empty
  std::function<void(devrelay::DevRelay&)> before;     // done to the relay first; may be empty
  socks5::Command command;
  std::string host;
  uint16_t port;
  Reply want;
  std::vector<std::string> record;  // a record that must be written
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Socks5Replies : public Socks5, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Socks5Replies, ThenClose) {
  const ReplyCase& c = GetParam();
  StartFrontend("", c.tweak);
  if (c.before) c.before(*relay_);
  tcp::socket s = Connect();
  Send(s, kNoAuth + socks5::EncodeRequest(socks5::Request::To(c.command, c.host, c.port)));
  boost::system::error_code ec;
  EXPECT_EQ(ReadAll(s, &ec), kChoseNoAuth + socks5::EncodeReply(c.want));
  EXPECT_EQ(ec, asio::error::eof);
  ExpectRecord(c.record);
}

void Refuse403(devrelay::RelayOptions& ro) {
  ro.fixedStatus = 403;
  ro.fixedBody = "denied";
}
void ResetInsteadOfAnswer(devrelay::RelayOptions& ro) {
  ro.resetStreams = devrelay::ResetMode::kInsteadOfAnswer;
}
void GoAway(devrelay::DevRelay& relay) {
  relay.setRefuseNewConnections(true);
  relay.dropConnections();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Replies,
    ::testing::Values(
        ReplyCase{"RefusedPort",
                  nullptr,
                  nullptr,
                  socks5::Command::kConnect,
                  "127.0.0.1",
                  25,
                  Reply::kNotAllowed,
                  {"level=ERROR", "msg=\"Disallowed port\"", "handleReq.port=25", "Proto:SOCKS5"}},
        ReplyCase{"RefusedPortZero",
                  nullptr,
                  nullptr,
                  socks5::Command::kConnect,
                  "example.com",
                  0,
                  Reply::kNotAllowed,
                  {"level=ERROR", "msg=\"Disallowed port\"", "handleReq.port=0"}},
        ReplyCase{"RelayRefuses",
                  Refuse403,
                  nullptr,
                  socks5::Command::kConnect,
                  "example.com",
                  443,
                  Reply::kConnectionRefused,
                  {"level=DEBUG", "msg=\"Relay refused the tunnel\"", "handleReq.status=403"}},
        ReplyCase{"RelayResetsEveryAttempt",
                  ResetInsteadOfAnswer,
                  nullptr,
                  socks5::Command::kConnect,
                  "example.com",
                  443,
                  Reply::kGeneralFailure,
                  {"level=ERROR", "msg=\"Failed to create TCP stream\"", "Proto:SOCKS5"}},
        ReplyCase{"RelayUnreachable",
                  nullptr,
                  GoAway,
                  socks5::Command::kConnect,
                  "example.com",
                  443,
                  Reply::kGeneralFailure,
                  {"level=ERROR", "msg=\"Failed to create TCP stream\""}},
        ReplyCase{"Bind",
                  nullptr,
                  nullptr,
                  socks5::Command::kBind,
                  "127.0.0.1",
                  8080,
                  Reply::kCommandNotSupported,
                  {"level=DEBUG", "msg=\"SOCKS5 command not supported\"", "handleReq.command=2"}},
        ReplyCase{"UdpAssociate",
                  nullptr,
                  nullptr,
                  socks5::Command::kUdpAssociate,
                  "0.0.0.0",
                  0,
                  Reply::kCommandNotSupported,
                  {"level=DEBUG", "msg=\"SOCKS5 command not supported\"", "handleReq.command=3"}},
        ReplyCase{"UnknownCommand",
                  nullptr,
                  nullptr,
                  static_cast<socks5::Command>(0x09),
                  "127.0.0.1",
                  80,
                  Reply::kCommandNotSupported,
                  {"msg=\"SOCKS5 command not supported\"", "handleReq.command=9"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Malformed and refused exchanges: the exact bytes back, the close, and nothing left behind.

struct MalformedCase {
  const char* name;
  std::string auth;
  std::string send;
  bool finAfter;     // the client ends its sending side after |send|
  std::string back;  // everything the proxy sends before it closes
  bool logged;       // a DEBUG "Failed to read SOCKS5 request" is written
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class Socks5Malformed : public Socks5, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Socks5Malformed, AnsweredAndClosed) {
  const MalformedCase& c = GetParam();
  StartFrontend(c.auth);
  const int pid = static_cast<int>(::getpid());
  {
    // The test's own event loop makes its descriptors on first use, before the count.
    tcp::socket warm = Connect();
    warm.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    ReadAll(warm, &ec);
  }
  const int baseFds = testsupport::OpenFds(pid);
  // A few rounds, so that a descriptor or task kept per client would show.
  for (int round = 0; round < 3; round++) {
    tcp::socket s = Connect();
    Send(s, c.send);
    if (c.finAfter) s.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    EXPECT_EQ(ReadAll(s, &ec), c.back);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  if (c.logged) {
    ExpectRecord({"level=DEBUG", "msg=\"Failed to read SOCKS5 request\""});
  } else {
    EXPECT_TRUE(log_.Find("Failed to read SOCKS5 request").empty()) << log_.Text();
  }
  EXPECT_TRUE(relay_->streams().empty());
  EXPECT_LE(testsupport::WaitFdsAtMost(pid, baseFds, 10s), baseFds);
}

const std::string kFailure = socks5::EncodeReply(Reply::kGeneralFailure);
const std::string kNoMethod = socks5::EncodeMethodChoice(socks5::Method::kNoAcceptable);
const std::string kLocal80 = "7f000001 0050";

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Malformed,
    ::testing::Values(
        MalformedCase{"ZeroMethods", "", Hex("05 00"), false, kNoMethod, true},
        MalformedCase{"NoAcceptableMethod", "", kPasswordOnly, false, kNoMethod, false},
        MalformedCase{"PasswordNotOffered", "u:p", kNoAuth, false, kNoMethod, false},
        MalformedCase{"RequestVersion", "", kNoAuth + Hex("04 01 00 01" + kLocal80), false,
                      kChoseNoAuth, true},
        MalformedCase{"ReservedNotZero", "", kNoAuth + Hex("05 01 01 01" + kLocal80), false,
                      kChoseNoAuth + kFailure, true},
        MalformedCase{"AddressTypeUnknown", "", kNoAuth + Hex("05 01 00 05" + kLocal80), false,
                      kChoseNoAuth + socks5::EncodeReply(Reply::kAddressTypeNotSupported), true},
        MalformedCase{"NameLengthZero", "", kNoAuth + Hex("05 01 00 03 00 0050"), false,
                      kChoseNoAuth + kFailure, true},
        MalformedCase{"AuthVersion", "u:p", kPasswordOnly + Hex("05 01 'u' 01 'p'"), false,
                      kChosePassword, true},
        MalformedCase{"WrongPassword", "u:p", kPasswordOnly + Hex("01 01 'u' 02 'pp'"), false,
                      kChosePassword + socks5::EncodeAuthStatus(false), false},
        MalformedCase{"PasswordWithoutUser", "u:p", kPasswordOnly + Hex("01 00 01 'p'"), false,
                      kChosePassword + socks5::EncodeAuthStatus(false), false},
        MalformedCase{"PartialGreeting", "", Hex("05 02 00"), true, "", true},
        MalformedCase{"PartialCredentials", "u:p", kPasswordOnly + Hex("01 01 'u' 05 'pa'"), true,
                      kChosePassword, true},
        MalformedCase{"PartialRequest", "", kNoAuth + Hex("05 01 00 03 05 'ab'"), true,
                      kChoseNoAuth, true},
        MalformedCase{"GreetingOnly", "", kNoAuth, true, kChoseNoAuth, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The exchange itself.

// Bytes behind the request, sent before the reply, reach the destination first.
TEST_F(Socks5, EarlyBytesRelayedInOrder) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Open("127.0.0.1", origin.port(), Reply::kSucceeded, "EARLY");
  EXPECT_EQ(ReadN(c, 5), "EARLY");
  const std::string payload = Pattern(200 * 1024 + 3);
  std::thread writer([&] { Send(c, payload); });
  const std::string back = ReadN(c, payload.size());
  writer.join();
  EXPECT_TRUE(back == payload) << back.size();
  ASSERT_TRUE(origin.WaitForBytes(0, 5 + payload.size(), 10s));
  EXPECT_TRUE(origin.Received(0) == "EARLY" + payload);
}

// A client that sends its messages a byte at a time, with pauses, is served all the same.
TEST_F(Socks5, ByteAtATime) {
  StartFrontend("user:s3cret");
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Connect();
  const std::string steps[] = {
      socks5::EncodeGreeting({{0x00, 0x02}}),
      socks5::EncodeCredentials({"user", "s3cret"}),
      ConnectTo("localhost", origin.port()),
  };
  const std::string answers[] = {kChosePassword, socks5::EncodeAuthStatus(true),
                                 socks5::EncodeReply(Reply::kSucceeded)};
  for (size_t i = 0; i < 3; i++) {
    for (char b : steps[i]) {
      Send(c, std::string(1, b));
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ReadN(c, answers[i].size()), answers[i]) << i;
  }
  Send(c, "ping");
  EXPECT_EQ(ReadN(c, 4), "ping");
  EXPECT_EQ(Authorities(), std::vector<std::string>{"localhost:" + std::to_string(origin.port())});
  EXPECT_EQ(log_.Text().find("s3cret"), std::string::npos);
}

// The "-auth" text is split at its first colon: the rest, colons included, is the password;
// without a colon the whole text is the user name and the password is empty.
struct SplitCase {
  const char* name;
  std::string auth, user, password;
  bool passes;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class Socks5CredentialSplit : public Socks5, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Socks5CredentialSplit, AtFirstColon) {
  const SplitCase& c = GetParam();
  StartFrontend(c.auth);
  tcp::socket s = Connect();
  Send(s, kPasswordOnly + socks5::EncodeCredentials({c.user, c.password}));
  EXPECT_EQ(ReadN(s, 4), kChosePassword + socks5::EncodeAuthStatus(c.passes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5CredentialSplit,
    ::testing::Values(SplitCase{"ColonInPassword", "a:b:c", "a", "b:c", true},
                      SplitCase{"NotAtSecondColon", "a:b:c", "a:b", "c", false},
                      SplitCase{"NoColon", "solo", "solo", "", true},
                      SplitCase{"NoColonPasswordGiven", "solo", "solo", "x", false},
                      SplitCase{"EmptyUser", ":pw", "", "pw", true},
                      SplitCase{"EmptyPassword", "u:", "u", "", true},
                      SplitCase{"PasswordLonger", "u:pw", "u", std::string("pw\0", 3), false},
                      SplitCase{"CaseDiffers", "u:pw", "u", "PW", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends nothing but the version byte and waits is not timed out: the bound of an
// HTTP request head, lowered here, does not apply to a SOCKS5 greeting.
TEST_F(Socks5, NoDeadlineOnAPartialGreeting) {
  frontend_.requestHeadTime = 200ms;
  StartFrontend();
  tcp::socket c = Connect();
  Send(c, Hex("05"));
  std::this_thread::sleep_for(5 * frontend_.requestHeadTime);
  Send(c, Hex("01 00"));
  EXPECT_EQ(ReadN(c, 2), kChoseNoAuth);
}

// The HTTP reader still sees the first byte of a request that is not SOCKS5.
TEST_F(Socks5, HttpOnTheSamePort) {
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Connect();
  Send(c, "C");
  std::this_thread::sleep_for(50ms);
  Send(c, "ONNECT " + origin.address() + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadN(c, 38), proxy::okRes());
  Send(c, "ping");
  EXPECT_EQ(ReadN(c, 4), "ping");
}

// ---------------------------------------------------------------------------------------------
// The released program, with OpenBSD netcat as ssh's ProxyCommand would run it.

TEST(Socks5Process, NetcatProxyCommand) {
  if (::access(kNc, X_OK) != 0) GTEST_SKIP() << kNc << " is not installed";
  constexpr char kToken[] = "socks5-process-token";
  testsupport::RelayProcess relay(kToken);
  ASSERT_NE(relay.port, 0) << relay.proc->Stdout() << relay.proc->Stderr();
  testsupport::ProxyProcess proxy({relay.port, relay.certFile.path(), kToken, {}, 0});
  ASSERT_TRUE(proxy.ready) << proxy.proc->Stdout() << proxy.proc->Stderr();
  OriginServer origin(OriginServer::Mode::kHttp);

  // -q: nc ends a while after its input did, whether or not the tunnel passes the end on.
  const std::string cmd = "printf 'GET /x HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n' | " +
                          std::string(kNc) +
                          " -q 5 -X 5 -x 127.0.0.1:" + std::to_string(proxy.listenPort) +
                          " 127.0.0.1 " + std::to_string(origin.port());
  testsupport::Process nc({"/bin/sh", "-c", cmd});
  EXPECT_EQ(nc.Wait(30s), std::optional<int>(0)) << nc.Stderr();
  EXPECT_EQ(nc.Stdout(), origin.httpResponse) << nc.Stderr();
  EXPECT_EQ(origin.Received(0), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
}

}  // namespace
