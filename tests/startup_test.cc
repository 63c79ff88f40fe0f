// The proxy binary as a user starts it: option outcomes, fatal start-up failures with their
// records and exit statuses, and a normal start that serves clients.
#include "proxy/fixed_answers.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"
#include "support/tls_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::FreePort;
using testsupport::Process;
using testsupport::RelayProcess;

std::vector<std::string> ProxyArgs(std::vector<std::string> more) {
  std::vector<std::string> args{RELAY_PROXY_BIN};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A socket bound and listening on 127.0.0.1:port, closed on destruction.
struct BoundPort {
  int fd = -1;
  int port = 0;
  BoundPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BoundPort() { ::close(fd); }
  // Whether a connection is waiting to be accepted.
  bool Contacted() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Connects to 127.0.0.1:port, sends |request|, and returns everything read until the proxy
// closes the connection (bounded by |timeout|).
std::string Exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One INFO record with no attributes whose message is |msg|.
std::string InfoRecordPattern(const std::string& msgRegex) {
  return R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg=")" +
         msgRegex + "\"\n$";
}

TEST(Startup, OptionOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  };
  const std::vector<Case> cases = {
      {{}, 1, "Usage of "},
      {{"-verbose"}, 1, "  -token string\n"},
      {{"-token", "t"}, 1, "Usage of "},
      {{"-ombrixRelay", "r"}, 1, "Usage of "},
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of "},
      {{"-listenPort", "x1"}, 2, "invalid value \"x1\" for flag -listenPort: parse error\n"},
      // A token file counts as the token, but the relay is still needed; the file is not read.
      {{"-tokenFile", "/nonexistent/token"}, 1, "Usage of "},
      {{"-ombrixRelay", "r", "-token", "t", "-tokenFile", "/nonexistent/token"},
       1,
       "-token and -tokenFile cannot both be given\nUsage of "},
      {{"-ombrixRelay", "r", "-token", "t", "-auth", "u:p", "-authFile", "/nonexistent/auth"},
       1,
       "-auth and -authFile cannot both be given\nUsage of "},
  };
  for (const auto& c : cases) {
    Process p(ProxyArgs(c.args));
    auto st = p.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.status) << ::testing::PrintToString(c.args);
    EXPECT_THAT(p.Stderr(), HasSubstr(c.stderrHas)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.Stdout(), "") << "the logger is never built";
  }
}

TEST(Startup, PortInUseIsFatalBeforeTheCertificateFileAndTheRelay) {
  BoundPort taken;
  BoundPort relay;  // would accept a TCP connection if the relay were contacted
  Process p(ProxyArgs({"-listenPort", std::to_string(taken.port), "-ombrixRelay", "127.0.0.1",
                       "-ombrixRelayPort", std::to_string(relay.port), "-token", "t",
                       "-certDataFile", "/nonexistent/cert.pem"}));
  auto st = p.Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  EXPECT_TRUE(std::regex_search(
      p.Stdout(),
      std::regex(InfoRecordPattern("Error in net.Listen: listen tcp 127\\.0\\.0\\.1:" +
                                   std::to_string(taken.port) + ": bind: address already in use"))))
      << p.Stdout();
  EXPECT_EQ(p.Stderr(), "");
  EXPECT_FALSE(relay.Contacted()) << "the relay was contacted";
}

TEST(Startup, UnreadableCertificateFileIsFatal) {
  auto dir = ::testing::TempDir();
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/cert.pem", "open /nonexistent/cert.pem: no such file or directory"},
      {"/", "read /: is a directory"},
  };
  for (const auto& c : cases) {
    for (const char* insecure : {"-insecure=false", "-insecure"}) {
      Process p(ProxyArgs({"-listenPort", "0", "-ombrixRelay", "127.0.0.1", "-ombrixRelayPort", "1",
                           "-token", "t", insecure, "-certDataFile", c.path}));
      auto st = p.Wait(10s);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(*st, 1);
      EXPECT_EQ(p.Stdout().substr(p.Stdout().find(" level=")),
                " level=INFO msg=\"Error reading certDataFile: " + c.text + "\"\n");
    }
  }
}

// A token or auth file that cannot be used ends start-up with one INFO record naming the
// option and the file, before the listening socket is opened (the port given is taken) and
// before the relay is contacted; what the file holds is never shown.
TEST(Startup, UnusableSecretFileIsFatalBeforeTheListenerAndTheRelay) {
  struct Case {
    const char* option;                  // "tokenFile" or "authFile"
    std::optional<std::string> content;  // written to a temporary file, used as the path
    std::string path;                    // used when there is no content
    mode_t mode;                         // of the temporary file
    std::string text;                    // after "Error reading <option>: "; {} is the path
  };
  std::vector<Case> cases = {
      {"tokenFile",
       {},
       "/nonexistent/token",
       0600,
       "open /nonexistent/token: no such file or directory"},
      {"tokenFile", {}, "/", 0600, "read /: is a directory"},
      {"tokenFile", "", "", 0600, "{}: first line is empty"},
      {"tokenFile", "\r\n", "", 0600, "{}: first line is empty"},
      {"tokenFile", "\nsecret-on-the-second-line\n", "", 0600, "{}: first line is empty"},
      {"tokenFile", std::string(65537, 's'), "", 0600, "{}: first line is longer than 65536 bytes"},
      {"authFile", "", "", 0600, "{}: first line is empty"},
      {"authFile",
       {},
       "/nonexistent/auth",
       0600,
       "open /nonexistent/auth: no such file or directory"},
  };
  if (::geteuid() != 0) {  // root reads any file
    cases.push_back({"tokenFile", "secret-unreadable\n", "", 0000, "open {}: permission denied"});
  }
  for (const auto& c : cases) {
    testcerts::TempFile file;
    std::string path = c.path;
    if (c.content) {
      file = testcerts::WriteTempFile(*c.content);
      path = file.path();
      ::chmod(path.c_str(), c.mode);
    }
    SCOPED_TRACE(std::string(c.option) + " " + path);
    BoundPort taken;
    BoundPort relay;
    std::vector<std::string> args = {
        "-listenPort",      std::to_string(taken.port), "-ombrixRelay", "127.0.0.1",
        "-ombrixRelayPort", std::to_string(relay.port), "-insecure"};
    if (std::string(c.option) == "tokenFile") {
      args.insert(args.end(), {"-tokenFile", path});
    } else {
      args.insert(args.end(), {"-token", "t", "-authFile", path});
    }
    Process p(ProxyArgs(args));
    auto st = p.Wait(10s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 1);
    std::string text = c.text;
    if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path);
    const std::string out = p.Stdout();
    ASSERT_NE(out.find(" level="), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find(" level=")),
              " level=INFO msg=\"Error reading " + std::string(c.option) + ": " + text + "\"\n");
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(p.Stderr(), "");
    EXPECT_FALSE(relay.Contacted());
  }
}

// The token and the proxy password read from files are used (the relay accepts the token, the
// proxy asks clients for the password) and never reach the log, even at DEBUG level, nor the
// process list.
TEST(Startup, SecretsFromFilesAreUsedAndStayHidden) {
  const std::string token = "file-token-5d1e";
  const std::string password = "file-pw-93";
  // base64 of "user:file-pw-93"
  const std::string credentials = "dXNlcjpmaWxlLXB3LTkz";
  RelayProcess relay(token);
  ASSERT_NE(relay.port, 0) << relay.proc->Stdout();
  testsupport::OriginServer origin(testsupport::OriginServer::Mode::kEcho);
  // A CR before the newline and a second line are not part of the value.
  auto tokenFile = testcerts::WriteTempFile(token + "\r\nnot-the-token\n");
  auto authFile = testcerts::WriteTempFile("user:" + password + "\n");
  testsupport::ProxyProcess proxy(
      {relay.port,
       relay.certFile.path(),
       "",
       {"-tokenFile", tokenFile.path(), "-authFile", authFile.path(), "-verbose"}});
  ASSERT_TRUE(proxy.ready) << proxy.proc->Stdout();

  std::string answer;
  auto tunnel =
      testsupport::ConnectThrough(proxy.listenPort, origin.address(),
                                  "Proxy-Authorization: Basic " + credentials + "\r\n", &answer);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(answer, testsupport::kTunnelOpen);
  ASSERT_TRUE(tunnel->Send("through the relay"));
  EXPECT_EQ(tunnel->Read(17, 10s), "through the relay");
  tunnel.reset();

  for (const auto& [header, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ::proxy::proxyAuthRequiredRes()},
           {"Proxy-Authorization: Basic dXNlcjpvdGhlcg==\r\n",
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}}) {
    testsupport::TcpClient c(proxy.listenPort);
    ASSERT_TRUE(c.ok());
    c.Send("CONNECT " + origin.address() + " HTTP/1.1\r\n" + header + "\r\n");
    std::string got;
    EXPECT_TRUE(c.ReadToEnd(10s, &got));
    EXPECT_EQ(got, want);
  }

  const std::string log = proxy.proc->Stdout();
  const std::string cmdline =
      testsupport::ReadFile("/proc/" + std::to_string(proxy.proc->pid()) + "/cmdline");
  EXPECT_NE(log.find("level=DEBUG"), std::string::npos) << log;
  EXPECT_NE(cmdline.find(tokenFile.path()), std::string::npos);
  for (const std::string& secret : {token, password, credentials}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  }
}

// Milliseconds since midnight of a record's time field (enough to compare records written
// within one run).
[[maybe_unused]] int64_t RecordMillis(const std::string& line) {
  const size_t t = line.find('T');
  if (t == std::string::npos || line.size() < t + 13) return -1;
  const int h = std::stoi(line.substr(t + 1, 2));
  const int m = std::stoi(line.substr(t + 4, 2));
  const int sec = std::stoi(line.substr(t + 7, 2));
  const int ms = std::stoi(line.substr(t + 10, 3));
  return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

TEST(Startup, RefusedRelayIsFatalAfterTenQuickAttempts) {
  const int relayPort = FreePort();  // nothing listens there
  Process p(ProxyArgs({"-listenPort", "0", "-ombrixRelay", "127.0.0.1", "-ombrixRelayPort",
                       std::to_string(relayPort), "-token", "t", "-verbose"}));
  auto st = p.Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  const std::string out = p.Stdout();
  const std::string addr = "127.0.0.1:" + std::to_string(relayPort);
  std::vector<std::string> attempts;
  std::string fatal;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.find("msg=\"Error calling dialProxyViaTLSOnce\"") != std::string::npos) {
      attempts.push_back(line);
    }
    if (line.find("msg=\"Error in connect to relay: ") != std::string::npos) fatal = line;
    start = end + 1;
  }
  ASSERT_EQ(attempts.size(), 10u) << out;
  EXPECT_THAT(attempts.front(), HasSubstr("err=\"dialing proxy " + addr + " failed: "));
  EXPECT_THAT(fatal, HasSubstr("level=INFO msg=\"Error in connect to relay: failed to do TLS to "
                               "proxy " +
                               addr + "\""));
#ifndef __SANITIZE_ADDRESS__
  // Refused attempts follow each other at once: far below the 2 s deadline they share. (Under
  // the sanitizers each attempt's resolver thread alone can take a good part of that.)
  EXPECT_LT(RecordMillis(fatal) - RecordMillis(attempts.front()), 1000) << out;
#endif
}

TEST(Startup, NormalStartServesClientsAndHidesSecrets) {
  RelayProcess relay("secret-token");
  ASSERT_NE(relay.port, 0) << relay.proc->Stdout();
  const int listenPort = FreePort();
  const int statusPort = FreePort();
  Process p(ProxyArgs({"-listenPort", std::to_string(listenPort), "-listenStatusPort",
                       std::to_string(statusPort), "-ombrixRelay", "127.0.0.1", "-ombrixRelayPort",
                       std::to_string(relay.port), "-certDataFile", relay.certFile.path(), "-token",
                       "secret-token", "-auth", "u:pw"}));

  // A refused port is answered by the front end itself: 200, then 401, then close.
  std::string reply;
  for (int i = 0; i < 100; ++i) {
    reply = Exchange(listenPort,
                     "CONNECT example.com:25 HTTP/1.1\r\nHost: example.com:25\r\n"
                     "Proxy-Authorization: Basic dTpwdw==\r\n\r\n",
                     5s);
    if (reply != "<connect failed>") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(p.Running()) << p.Stdout();

  const std::string cmdline =
      testsupport::ReadFile("/proc/" + std::to_string(p.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("secret-token"), std::string::npos);
  EXPECT_EQ(cmdline.find("u:pw"), std::string::npos);
  EXPECT_NE(cmdline.find("-ombrixRelay"), std::string::npos);
}

TEST(Startup, StatusPortTakenByTheProxyEndsTheProcess) {
  RelayProcess relay("t");
  ASSERT_NE(relay.port, 0) << relay.proc->Stdout();
  const int port = FreePort();
  Process p(ProxyArgs({"-listenPort", std::to_string(port), "-listenStatusPort",
                       std::to_string(port), "-ombrixRelay", "127.0.0.1", "-ombrixRelayPort",
                       std::to_string(relay.port), "-insecure", "-token", "t"}));
  auto st = p.Wait(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 1);
  EXPECT_THAT(p.Stdout(), HasSubstr("level=INFO msg=\""));
  EXPECT_THAT(p.Stdout(), HasSubstr("address already in use"));
}

}  // namespace
