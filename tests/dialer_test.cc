// Dialing the relay against real TLS servers on loopback: the three certificate policies, what
// the ClientHello carries, the start-up series and its deadline, the pool's dial hook, the
// socket protector and the TCP timing of relay sockets.
#include "http2/dialer.h"
#include "http2/client.h"

#include "support/tls_certs.h"
#include "support/tls_test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using DialResult = std::pair<http2::TlsConn, base::Error>;

// Runs |a| on |ioc| until it finishes (at most |limit|).
template <class T>
T RunCo(asio::io_context& ioc, asio::awaitable<T> a, std::chrono::milliseconds limit = 20s) {
  // Stays empty until the completion handler runs, so a finished coroutine that returned a default
  // value can be told from one that never finished.
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    // An exception that escapes the coroutine is thrown again inside the handler, so it leaves
    // through run_one_for and ends the calling test instead of being lost.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  const auto end = Clock::now() + limit;
  // An io_context that ran out of work counts as stopped, and run_one_for would then return at
  // once. The restart lets a test call RunCo several times on one context, as the pool hook tests
  // do.
  ioc.restart();
  while (!out && Clock::now() < end) ioc.run_one_for(50ms);
  // ADD_FAILURE marks the test failed but does not leave the function. The caller still gets a
  // default T, and a default base::Error reads as success, so this mark is what keeps a timeout
  // from passing unseen.
  if (!out) ADD_FAILURE() << "coroutine did not finish in time";
  return out ? std::move(*out) : T{};
}

// Collects every log line of a debug-level text logger.
struct LogCapture {
  std::vector<std::string> lines;
  // The sink keeps the address of this object, so a LogCapture must stay where it was built.
  // Clients hold a copy of the logger; tests declare the capture before the client so that it is
  // destroyed after it.
  base::Logger logger = base::NewTextLogger(
      [this](std::string_view line) { lines.emplace_back(line); }, base::Level::kDebug);

  // The lines of level |level| with message |msg|.
  std::vector<std::string> Find(const std::string& level, const std::string& msg) const {
    // The text logger quotes a message that contains a space, so the search text must be quoted in
    // the same way.
    std::string quoted = msg.find(' ') == std::string::npos ? msg : "\"" + msg + "\"";
    // The closing quote and the trailing space make the match cover the whole message: "Error
    // parsing certificate" does not match a line with "Error parsing certificate PEM". They also
    // mean that a line is found only if something follows its message.
    std::string needle = " level=" + level + " msg=" + quoted + " ";
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(const std::string& level) const {
    size_t n = 0;
    // The comparison adds 0 or 1, so a line counts once however often the text occurs in it.
    for (const auto& l : lines) n += l.find(" level=" + level + " ") != std::string::npos;
    return n;
  }
};

// Points the system's trusted roots at one file for the life of the object.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& path) {
    // The old value is copied because the pointer from getenv may not survive the setenv below. An
    // empty optional records that the variable was unset, which the destructor restores as unset
    // rather than as an empty value.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    // OpenSSL takes its default root file from this variable. It belongs to the whole process, so
    // the object has to exist before the client loads its roots and must not overlap with a test
    // that needs other roots.
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The certificates every test shares; made once.
struct Certs {
  // Must stay the first member: members are initialised in order of declaration, and both
  // CA-issued certificates and caFile below are made from it.
  testcerts::CA ca = testcerts::MakeCA();
  testcerts::Cert caLoopback = testcerts::MakeServerCert(ca, {"localhost", "127.0.0.1", "::1"});
  testcerts::Cert caOtherName = testcerts::MakeServerCert(ca, {"other.example"});
  testcerts::Cert selfLoopback = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
  testcerts::Cert selfOther = testcerts::MakeSelfSigned("other.example");
  testcerts::Cert expired = testcerts::MakeExpired("relay.example");
  testcerts::Cert decoy = testcerts::MakeSelfSigned("decoy.example");
  // Holds the CA certificate alone, so trusting this file makes the two CA-issued chains valid and
  // leaves the self-signed and expired certificates untrusted.
  testcerts::TempFile caFile = testcerts::WriteTempFile(ca.certPem);
};

const Certs& TestCerts() {
  // Built on first use and kept until the process exits, so generating keys is paid for once and
  // the path of the temporary CA file stays valid for every test.
  static const Certs certs;
  return certs;
}

// |pem| with its label replaced.
std::string Relabel(std::string pem, const std::string& label) {
  // Changes both the BEGIN and the END line. The search resumes after the inserted label, so a
  // label that itself contains the word would not be replaced again without end. The 11 below is
  // the length of "CERTIFICATE".
  for (size_t at = pem.find("CERTIFICATE"); at != std::string::npos;
       at = pem.find("CERTIFICATE", at + label.size())) {
    pem.replace(at, 11, label);
  }
  return pem;
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : sock_(ioc_) {
    sock_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port. Keeping the socket bound stops another process from
    // taking that port during the test, and with no listener the kernel answers a connection
    // attempt with a refusal.
    sock_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket sock_;
};

// Builds a client without dialing. The client runs on the executor of |ioc| and writes into |log|,
// so both must outlive it; the tests get this by declaring them first.
std::shared_ptr<http2::Client> MakeClient(asio::io_context& ioc, const LogCapture& log,
                                          std::string addr, std::string certData = "",
                                          bool ignoreCert = false,
                                          http2::SocketProtector prot = nullptr) {
  http2::ClientConfig cfg;
  cfg.ProxyAddr = std::move(addr);
  cfg.AuthToken = "token-1234";
  cfg.Prot = std::move(prot);
  cfg.CertData = std::move(certData);
  cfg.Logger = log.logger;
  cfg.IgnoreCert = ignoreCert;
  return http2::NewClient(ioc.get_executor(), std::move(cfg));
}

// --- Certificate policies ---

enum class Served { kCaLoopback, kCaOtherName, kSelfLoopback, kSelfOther, kExpired, kDecoyFirst };
// What the client is given as certificate data; CertDataFor turns each value into text. The values
// with two blocks differ only in order, which shows which block counts.
enum class Pin {
  kNone,
  kSelfOther,
  kExpired,
  kDecoy,
  kSelfOtherThenDecoy,
  kDecoyThenSelfOther,
  kLeadingTextOtherLabel,
  kNoPem,
  kKeyBlock,
};

// One row of the policy table: what the relay serves, what the client is told to accept, and the
// outcome. wantNetwork defaults to true, so only the rows that must fail before connecting spell
// it out.
struct PolicyCase {
  const char* name;
  Served served;
  Pin pin;
  bool ignoreCert;
  const char* host;         // host part of the relay address
  const char* wantErr;      // nullptr: the dial succeeds; else the dial error's text after
                            // "dialing proxy <addr> failed: " starts with this
  const char* wantLog;      // the one ERROR line expected, or nullptr for none
  bool wantLogErrAttr;      // that line carries "err"
  bool wantNetwork = true;  // the relay sees a connection
};

testsupport::TlsServerOptions ServerFor(Served s) {
  const Certs& c = TestCerts();
  switch (s) {
    case Served::kCaLoopback:
      // The leaf comes first, because a TLS server presents the first certificate as its own, and
      // the issuing CA follows it.
      return {.chainPem = c.caLoopback.certPem + c.ca.certPem, .keyPem = c.caLoopback.keyPem};
    case Served::kCaOtherName:
      return {.chainPem = c.caOtherName.certPem + c.ca.certPem, .keyPem = c.caOtherName.keyPem};
    case Served::kSelfLoopback:
      return {.chainPem = c.selfLoopback.certPem, .keyPem = c.selfLoopback.keyPem};
    case Served::kSelfOther:
      return {.chainPem = c.selfOther.certPem, .keyPem = c.selfOther.keyPem};
    case Served::kExpired:
      return {.chainPem = c.expired.certPem, .keyPem = c.expired.keyPem};
    case Served::kDecoyFirst:
      // The relay's own certificate is the decoy; the pinned one only follows it.
      return {.chainPem = c.decoy.certPem + c.selfOther.certPem, .keyPem = c.decoy.keyPem};
  }
  return {};
}

std::string CertDataFor(Pin p) {
  const Certs& c = TestCerts();
  switch (p) {
    case Pin::kNone:
      return "";
    case Pin::kSelfOther:
      return c.selfOther.certPem;
    case Pin::kExpired:
      return c.expired.certPem;
    case Pin::kDecoy:
      return c.decoy.certPem;
    case Pin::kSelfOtherThenDecoy:
      return c.selfOther.certPem + c.decoy.certPem;
    case Pin::kDecoyThenSelfOther:
      return c.decoy.certPem + c.selfOther.certPem;
    case Pin::kLeadingTextOtherLabel:
      // The encoded certificate is unchanged; only the text around it differs. The matching row
      // expects success, so the reader must skip leading text and accept a block whatever its
      // label.
      return "The relay's certificate:\n\n" + Relabel(c.selfOther.certPem, "RELAY CERT");
    case Pin::kNoPem:
      return "this is not PEM\n";
    case Pin::kKeyBlock:
      // A well-formed PEM block that holds a private key. It gets past the search for a block and
      // fails in the parsing of the certificate, which is a different log message from the kNoPem
      // one and carries the "err" attribute.
      return c.selfOther.keyPem;
  }
  return "";
}

class PolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyTest, DialOutcome) {
  const PolicyCase& tc = GetParam();
  // Makes the test CA the trusted root before the client exists. This lets the rows without a pin
  // succeed for CA-issued certificates, and gives PinnedMismatchDespiteTrustedChain a chain that
  // would pass the usual check.
  ScopedCertFile trust(TestCerts().caFile.path());
  testsupport::TlsTestServer server(ServerFor(tc.served));
  // The host comes from the row, not from server.addr(), since the name or address dialed is what
  // the usual policy compares with the certificate.
  const std::string addr = std::string(tc.host) + ":" + std::to_string(server.port());

  asio::io_context ioc;
  LogCapture log;
  auto client = MakeClient(ioc, log, addr, CertDataFor(tc.pin), tc.ignoreCert);
  auto [conn, err] = RunCo(ioc, client->dialProxyViaTLSOnce(Clock::now() + 10s));

  if (tc.wantErr == nullptr) {
    EXPECT_FALSE(err) << err.Text();
    ASSERT_TRUE(conn.stream);
    // The dial must return with the handshake complete, not leave it to the first read or write.
    EXPECT_TRUE(SSL_is_init_finished(conn.stream->native_handle()));
    // The client can finish its handshake before the relay has finished and recorded its own side,
    // so the record is waited for.
    ASSERT_TRUE(server.WaitRecords(1, 5s));
    EXPECT_TRUE(server.records()[0].completed);
  } else {
    EXPECT_THAT(err.Text(), StartsWith("dialing proxy " + addr + " failed: " + tc.wantErr));
    EXPECT_FALSE(conn.stream);
  }

  const auto errors = log.Find("ERROR", tc.wantLog ? tc.wantLog : "");
  // Counting all ERROR lines catches an unexpected message too; Find alone would show only that
  // the expected one is there.
  EXPECT_EQ(log.Count("ERROR"), tc.wantLog ? 1u : 0u);
  if (tc.wantLog) {
    ASSERT_EQ(errors.size(), 1u);
    if (tc.wantLogErrAttr) {
      EXPECT_THAT(errors[0], HasSubstr(" err="));
    } else {
      EXPECT_THAT(errors[0], Not(HasSubstr(" err=")));
    }
  }

  if (tc.wantNetwork) {
    EXPECT_TRUE(server.WaitRecords(1, 5s));
  } else {
    // A connection that should not happen can't be waited for, so a stray one gets 50 ms to show
    // up before the count is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.accepted(), 0);
  }
}

constexpr const char* kNoMatch = "no cert matches pinned cert";

// The rows fall into three groups. Without a pin, trust, name and expiry are all checked. With a
// pin, only the relay's own certificate is compared: an expired one or one for another name passes
// if it matches, while a trusted chain or a match further down the chain does not help. With
// ignoreCert, the certificate data is not even parsed, so the malformed data that stops NoPemBlock
// neither fails nor logs anything in NoCheckMalformedCertData.
INSTANTIATE_TEST_SUITE_P(
    Policies, PolicyTest,
    ::testing::Values(
        PolicyCase{"UsualTrustedIp", Served::kCaLoopback, Pin::kNone, false, "127.0.0.1", nullptr,
                   nullptr, false},
        PolicyCase{"UsualTrustedName", Served::kCaLoopback, Pin::kNone, false, "localhost", nullptr,
                   nullptr, false},
        PolicyCase{"UsualNameMismatch", Served::kCaOtherName, Pin::kNone, false, "127.0.0.1",
                   "tls: failed to verify certificate", nullptr, false},
        PolicyCase{"UsualUntrustedRoot", Served::kSelfLoopback, Pin::kNone, false, "127.0.0.1",
                   "tls: failed to verify certificate", nullptr, false},
        PolicyCase{"UsualExpired", Served::kExpired, Pin::kNone, false, "127.0.0.1",
                   "tls: failed to verify certificate", nullptr, false},
        PolicyCase{"PinnedSelfSignedOtherName", Served::kSelfOther, Pin::kSelfOther, false,
                   "127.0.0.1", nullptr, nullptr, false},
        PolicyCase{"PinnedExpired", Served::kExpired, Pin::kExpired, false, "localhost", nullptr,
                   nullptr, false},
        PolicyCase{"PinnedMismatch", Served::kSelfOther, Pin::kDecoy, false, "127.0.0.1", kNoMatch,
                   nullptr, false},
        PolicyCase{"PinnedMismatchDespiteTrustedChain", Served::kCaLoopback, Pin::kSelfOther, false,
                   "localhost", kNoMatch, nullptr, false},
        PolicyCase{"PinnedCertSecondInChain", Served::kDecoyFirst, Pin::kSelfOther, false,
                   "127.0.0.1", kNoMatch, nullptr, false},
        PolicyCase{"FirstOfTwoBlocksPinned", Served::kSelfOther, Pin::kSelfOtherThenDecoy, false,
                   "127.0.0.1", nullptr, nullptr, false},
        PolicyCase{"SecondOfTwoBlocksNotPinned", Served::kSelfOther, Pin::kDecoyThenSelfOther,
                   false, "127.0.0.1", kNoMatch, nullptr, false},
        PolicyCase{"LeadingTextAndOtherLabel", Served::kSelfOther, Pin::kLeadingTextOtherLabel,
                   false, "127.0.0.1", nullptr, nullptr, false},
        PolicyCase{"NoPemBlock", Served::kSelfOther, Pin::kNoPem, false, "127.0.0.1", "",
                   "Error parsing certificate PEM", false, false},
        PolicyCase{"BlockNotACertificate", Served::kSelfOther, Pin::kKeyBlock, false, "127.0.0.1",
                   "", "Error parsing certificate", true, false},
        PolicyCase{"NoCheckMalformedCertData", Served::kSelfOther, Pin::kNoPem, true, "127.0.0.1",
                   nullptr, nullptr, false},
        PolicyCase{"NoCheckBlockNotACertificate", Served::kExpired, Pin::kKeyBlock, true,
                   "localhost", nullptr, nullptr, false},
        PolicyCase{"NoCheckUntrusted", Served::kSelfLoopback, Pin::kNone, true, "localhost",
                   nullptr, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every dial reads the certificate data again and logs its fault again; at start-up all ten
// attempts fail at once without touching the network.
TEST(StartupSeries, MalformedCertDataFailsEveryAttemptWithoutNetwork) {
  testsupport::TlsTestServer server(ServerFor(Served::kSelfOther));
  const std::string addr = server.addr();
  asio::io_context ioc;
  LogCapture log;
  auto client = MakeClient(ioc, log, addr, CertDataFor(Pin::kNoPem));

  const auto start = Clock::now();
  base::Error err = RunCo(ioc, client->ConnectToProxy());
  // Ten failures within one second also show that the series does not pause between attempts.
  EXPECT_LT(Clock::now() - start, 1s);
  // The final error names only the relay. The cause of each attempt is found in the log: one ERROR
  // line for the data and one DEBUG line for the failed attempt, ten of each.
  EXPECT_EQ(err.Text(), "failed to do TLS to proxy " + addr);
  EXPECT_EQ(log.Find("ERROR", "Error parsing certificate PEM").size(), 10u);
  EXPECT_EQ(log.Find("DEBUG", "Error calling dialProxyViaTLSOnce").size(), 10u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.accepted(), 0);
}

// --- What the relay sees in the ClientHello ---

struct HelloCase {
  const char* name;
  const char* host;
  // The server name extension carries host names and not literal IP addresses, so a relay dialed
  // by address must see none.
  bool wantSni;
};

class ClientHelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ClientHelloTest, ServerNameNoAlpnFullHandshakes) {
  const HelloCase& tc = GetParam();
  testsupport::TlsTestServer server(ServerFor(Served::kSelfOther));
  const std::string addr = std::string(tc.host) + ":" + std::to_string(server.port());
  asio::io_context ioc;
  LogCapture log;
  // The served certificate is for other.example, so pinning it lets the same relay accept both
  // hosts of the table whatever name is dialed.
  auto client = MakeClient(ioc, log, addr, CertDataFor(Pin::kSelfOther));

  // The start-up connection, then two dials of the pool's hook.
  ASSERT_FALSE(RunCo(ioc, client->ConnectToProxy()));
  // The hook can be read only after ConnectToProxy, which creates h2Transport; before that call
  // the pointer is null.
  http2::DialHook hook = client->h2Transport->dial;
  auto [c1, e1] = RunCo(ioc, hook());
  ASSERT_FALSE(e1) << e1.Text();
  auto [c2, e2] = RunCo(ioc, hook());
  ASSERT_FALSE(e2) << e2.Text();

  ASSERT_TRUE(server.WaitRecords(3, 5s));
  const auto records = server.records();
  // One client made all three connections, so the second and third could have offered a session
  // from an earlier one. The checks for PSK, ticket and resumption say the most on those two
  // records.
  for (const auto& r : records) {
    EXPECT_TRUE(r.helloSeen);
    EXPECT_TRUE(r.completed) << r.error;
    EXPECT_EQ(r.sniPresent, tc.wantSni);
    EXPECT_EQ(r.sni, tc.wantSni ? tc.host : "");
    EXPECT_FALSE(r.alpnOffered);
    EXPECT_FALSE(r.pskOffered);
    EXPECT_FALSE(r.ticketOffered);
    EXPECT_FALSE(r.resumed);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClientHelloTest,
                         ::testing::Values(HelloCase{"Name", "localhost", true},
                                           HelloCase{"Ipv4", "127.0.0.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The start-up series and the pool's hook ---

TEST(StartupSeries, SucceedsAndKeepsConnection) {
  testsupport::TlsTestServer server(ServerFor(Served::kSelfOther));
  asio::io_context ioc;
  LogCapture log;
  auto client = MakeClient(ioc, log, server.addr(), "", /*ignoreCert=*/true);

  EXPECT_FALSE(client->h2Transport);
  base::Error err = RunCo(ioc, client->ConnectToProxy());
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(client->tlsConn);
  ASSERT_TRUE(client->tlsConn->stream);
  EXPECT_TRUE(client->tlsConn->stream->lowest_layer().is_open());
  ASSERT_TRUE(client->h2Transport);
  const http2::TransportSettings& t = *client->h2Transport;
  EXPECT_TRUE(t.dial);
  EXPECT_EQ(t.firstStreamId, 3u);
  EXPECT_EQ(t.writeTimeout, 3s);
  // The capture is at debug level, so an empty log means that a successful start says nothing at
  // all.
  EXPECT_TRUE(log.lines.empty());
  // One accepted connection shows that the series stops at its first success.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(StartupSeries, RefusedRelayFailsTenTimesAtOnce) {
  RefusingPort refusing;
  const std::string addr = refusing.addr();
  asio::io_context ioc;
  LogCapture log;
  auto client = MakeClient(ioc, log, addr, "", true);

  const auto start = Clock::now();
  base::Error err = RunCo(ioc, client->ConnectToProxy());
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(err.Text(), "failed to do TLS to proxy " + addr);
  const auto debug = log.Find("DEBUG", "Error calling dialProxyViaTLSOnce");
  ASSERT_EQ(debug.size(), 10u);
  for (const auto& line : debug) {
    EXPECT_THAT(line, HasSubstr(" err=\"dialing proxy " + addr + " failed: "));
    EXPECT_THAT(line, HasSubstr("refused"));
  }
  // Together with the ten DEBUG lines found above, this total rules out any other line, such as an
  // ERROR for the series as a whole.
  EXPECT_EQ(log.lines.size(), 10u);
  EXPECT_TRUE(client->h2Transport);  // set even when the dial fails
  EXPECT_FALSE(client->tlsConn);
}

TEST(StartupSeries, SilentRelayEndsSeriesAtSharedDeadline) {
  // The relay accepts the TCP connection but never answers the ClientHello, so only the deadline
  // can end the attempt.
  testsupport::TlsTestServer server({.answerTls = false});
  asio::io_context ioc;
  LogCapture log;
  auto client = MakeClient(ioc, log, server.addr(), "", true);

  const auto start = Clock::now();
  base::Error err = RunCo(ioc, client->ConnectToProxy());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1800ms);
  // The upper bound is what proves that the deadline is shared. The first attempt alone takes at
  // least 1.8 s, so ten attempts with a deadline each would need 18 s or more, far beyond 6 s.
  EXPECT_LT(took, 6s);
  EXPECT_EQ(err.Text(), "failed to do TLS to proxy " + server.addr());
  const auto debug = log.Find("DEBUG", "Error calling dialProxyViaTLSOnce");
  ASSERT_EQ(debug.size(), 10u);
  EXPECT_THAT(debug[0], HasSubstr("timeout"));
  // Only the first attempt reached the relay; the others found the deadline passed.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(PoolDialHook, OneAttemptUnderItsOwnDeadlineUnwrappedAndUnlogged) {
  testsupport::TlsTestServer silent({.answerTls = false});
  RefusingPort refusing;
  asio::io_context ioc;
  LogCapture log;

  auto slow = MakeClient(ioc, log, silent.addr(), "", true);
  // Shortened before the hook is made and called, to keep the test quick. The bounds below leave
  // 50 ms of slack under the 300 ms and plenty above it for a busy machine.
  slow->tlsTimeout = 300ms;
  http2::DialHook slowHook = slow->dialProxyViaH2();
  const auto start = Clock::now();
  auto [c1, e1] = RunCo(ioc, slowHook());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_THAT(e1.Text(), HasSubstr("timeout"));
  // The "dialing proxy" prefix is added by dialProxyViaTLSOnce. The hook hands back the bare
  // error, which is why the refused dial below can still be recognised by its errno.
  EXPECT_THAT(e1.Text(), Not(HasSubstr("dialing proxy")));
  EXPECT_EQ(silent.accepted(), 1);

  auto refused = MakeClient(ioc, log, refusing.addr(), "", true);
  auto [c2, e2] = RunCo(ioc, refused->dialProxyViaH2()());
  EXPECT_TRUE(e2.IsErrno(ECONNREFUSED)) << e2.Text();
  EXPECT_THAT(e2.Text(), StartsWith("dial tcp " + refusing.addr()));

  // Both clients write to this log, so it covers the timeout and the refusal alike; in the
  // start-up series each would have left a DEBUG line.
  EXPECT_TRUE(log.lines.empty());
}

TEST(PoolDialHook, MalformedCertDataFailsWithoutNetwork) {
  testsupport::TlsTestServer server(ServerFor(Served::kSelfOther));
  asio::io_context ioc;
  LogCapture log;
  auto client = MakeClient(ioc, log, server.addr(), CertDataFor(Pin::kKeyBlock));
  auto [conn, err] = RunCo(ioc, client->dialProxyViaH2()());
  EXPECT_TRUE(err);
  EXPECT_FALSE(conn.stream);
  // Faulty certificate data is logged even on the hook's road, where failed dials otherwise leave
  // no line. It appears once, because the hook makes a single attempt.
  EXPECT_EQ(log.Find("ERROR", "Error parsing certificate").size(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(Dial, BadAddressFailsWithoutConnecting) {
  // Covers an address without a port and one whose port is not a number. Each gets a fresh context
  // and log, and the error must repeat the address as it was given.
  for (const char* addr : {"", "no-port", "127.0.0.1:notaport"}) {
    asio::io_context ioc;
    LogCapture log;
    auto client = MakeClient(ioc, log, addr, "", true);
    auto [conn, err] = RunCo(ioc, client->dialProxyViaTLSOnce(Clock::now() + 5s));
    EXPECT_THAT(err.Text(), StartsWith("dialing proxy " + std::string(addr) + " failed: ")) << addr;
    EXPECT_FALSE(conn.stream);
  }
}

// --- The socket protector ---

struct ProtectorCase {
  const char* name;
  bool configured;
  bool fails;
};

class ProtectorTest : public ::testing::TestWithParam<ProtectorCase> {};

TEST_P(ProtectorTest, CalledBeforeConnectFailureLoggedAndIgnored) {
  const ProtectorCase& tc = GetParam();
  testsupport::TlsTestServer server(ServerFor(Served::kSelfOther));
  asio::io_context ioc;
  LogCapture log;

  struct Seen {
    int fd;
    bool isStreamSocket;
    bool connected;
  };
  std::vector<Seen> seen;
  http2::SocketProtector prot;
  if (tc.configured) {
    // The socket is examined inside the callback because its state at that moment is the point: by
    // the time the dial returns it is connected. |seen| is captured by reference and is declared
    // before the client, so it outlives the calls.
    prot = [&seen, fails = tc.fails](int fd) -> base::Error {
      int type = 0;
      socklen_t len = sizeof type;
      bool isStream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      // getpeername fails on a socket that has no peer yet, so a failure here means that the
      // protector ran before the connect.
      bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0;
      seen.push_back({fd, isStream, connected});
      return fails ? base::Error::New("protect failed") : base::Error{};
    };
  }
  auto client = MakeClient(ioc, log, server.addr(), "", true, prot);

  base::Error err = RunCo(ioc, client->ConnectToProxy());
  ASSERT_FALSE(err) << err.Text();
  // A second connection through the pool's hook, so that both roads to the relay are covered: one
  // protector call for the start-up dial and one for this.
  auto [conn, herr] = RunCo(ioc, client->h2Transport->dial());
  ASSERT_FALSE(herr) << herr.Text();

  const auto errors = log.Find("ERROR", "Error calling socket protector");
  if (!tc.configured) {
    EXPECT_TRUE(log.lines.empty());
    return;
  }
  ASSERT_EQ(seen.size(), 2u);
  // Both connections are still open here, so neither descriptor number can have been reused and
  // equality means the very same socket.
  EXPECT_EQ(seen[0].fd, client->tlsConn->stream->lowest_layer().native_handle());
  EXPECT_EQ(seen[1].fd, conn.stream->lowest_layer().native_handle());
  for (const auto& s : seen) {
    EXPECT_TRUE(s.isStreamSocket);
    EXPECT_FALSE(s.connected);
  }
  if (tc.fails) {
    // One line for each dial. Both dials were asserted to succeed above, so a failing protector is
    // reported but does not stop the connection.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr(" err=\"protect failed\""));
  } else {
    EXPECT_TRUE(log.lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Protectors, ProtectorTest,
                         ::testing::Values(ProtectorCase{"None", false, false},
                                           ProtectorCase{"Succeeds", true, false},
                                           ProtectorCase{"Fails", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- TCP timing of relay sockets ---

// The options that notice a silent path, as getsockopt reads them back.
struct SocketTiming {
  // -1 marks a value that was not read and -2, set in TimingOf, one that getsockopt refused.
  // Neither equals a wanted value, so both fail the comparison and can be told apart in the
  // printed text.
  int keepAlive = -1, keepIdle = -1, keepInterval = -1, keepCount = -1, userTimeoutMs = -1;
  bool operator==(const SocketTiming&) const = default;
};

// GoogleTest finds this overload by the argument's type and prints the fields by name when a
// comparison fails, instead of raw bytes.
void PrintTo(const SocketTiming& t, std::ostream* os) {
  *os << "{keepAlive " << t.keepAlive << ", idle " << t.keepIdle << " s, interval "
      << t.keepInterval << " s, count " << t.keepCount << ", user timeout " << t.userTimeoutMs
      << " ms}";
}

SocketTiming TimingOf(int fd) {
  SocketTiming t;
  const auto get = [fd](int level, int name, int& out) {
    socklen_t len = sizeof out;
    if (getsockopt(fd, level, name, &out, &len) != 0) out = -2;
  };
  get(SOL_SOCKET, SO_KEEPALIVE, t.keepAlive);
  get(IPPROTO_TCP, TCP_KEEPIDLE, t.keepIdle);
  get(IPPROTO_TCP, TCP_KEEPINTVL, t.keepInterval);
  get(IPPROTO_TCP, TCP_KEEPCNT, t.keepCount);
  get(IPPROTO_TCP, TCP_USER_TIMEOUT, t.userTimeoutMs);
  return t;
}

// The two ways a relay socket comes about: the start-up series, called directly so that the test
// gets the connection back, and the hook the pool dials with.
enum class RelayDial { kStartup, kPool };

const char* DialName(RelayDial d) {
  return d == RelayDial::kStartup ? "StartupSeries" : "PoolDialHook";
}
void PrintTo(RelayDial d, std::ostream* os) { *os << DialName(d); }

class RelaySocketTimingTest : public ::testing::TestWithParam<RelayDial> {};

// Keep-alive after 15 s idle, a probe every 5 s, 3 probes; unacknowledged data fails the
// connection after 20 s. Set after the socket protector saw the socket as the system made it.
TEST_P(RelaySocketTimingTest, SetAfterTheProtectorOnEveryRelaySocket) {
  testsupport::TlsTestServer server(ServerFor(Served::kSelfOther));
  asio::io_context ioc;
  LogCapture log;
  std::vector<SocketTiming> atProtector;
  // Reads the options while the protector runs, which records the socket as it was before the
  // client set its timing.
  auto client = MakeClient(ioc, log, server.addr(), "", true, [&atProtector](int fd) {
    atProtector.push_back(TimingOf(fd));
    return base::Error{};
  });

  // Declared outside the branches so that the socket is still open when its options are read
  // below.
  http2::TlsConn conn;
  if (GetParam() == RelayDial::kStartup) {
    base::Error err;
    std::tie(conn, err) = RunCo(ioc, client->dialProxyViaTLS());
    ASSERT_FALSE(err) << err.Text();
  } else {
    base::Error err = RunCo(ioc, client->ConnectToProxy());
    ASSERT_FALSE(err) << err.Text();
    // Drops the reading from the start-up connection, which had to be made first to get the hook.
    // The size check below then counts the pool's dial alone.
    atProtector.clear();
    std::tie(conn, err) = RunCo(ioc, client->h2Transport->dial());
    ASSERT_FALSE(err) << err.Text();
  }
  ASSERT_TRUE(conn.stream);
  // In field order: keep-alive on, 15 s idle, 5 s between probes, 3 probes, and the user timeout
  // in milliseconds, so 20000 is 20 s.
  const SocketTiming want{1, 15, 5, 3, 20000};
  EXPECT_EQ(TimingOf(conn.stream->lowest_layer().native_handle()), want);
  ASSERT_EQ(atProtector.size(), 1u);
  // Only these two options are checked at the protector because both are 0 on a new socket. Idle
  // time, interval and count start from nonzero system settings, which may differ between
  // machines.
  EXPECT_EQ(atProtector[0].keepAlive, 0) << "set before the protector ran";
  EXPECT_EQ(atProtector[0].userTimeoutMs, 0) << "set before the protector ran";
}

INSTANTIATE_TEST_SUITE_P(Dials, RelaySocketTimingTest,
                         ::testing::Values(RelayDial::kStartup, RelayDial::kPool),
                         [](const auto& info) { return std::string(DialName(info.param)); });

}  // namespace
