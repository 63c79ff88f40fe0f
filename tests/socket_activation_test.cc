// The proxy process started by socket activation (systemd-socket-activate, which listens, waits
// for the first connection and then runs the proxy with the sockets passed): the passed sockets
// serve in place of its own, and a passed socket that could listen beyond loopback is refused.
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TcpClient;

constexpr char kToken[] = "activation-token";
constexpr char kActivate[] = "/usr/bin/systemd-socket-activate";

// systemd-socket-activate listening on |listen| (with the names |fdnames|, when given), then
// running the proxy against |relay|.
std::unique_ptr<Process> Activate(const std::vector<std::string>& listen,
                                  const std::string& fdnames,
                                  const testsupport::RelayProcess& relay) {
  std::vector<std::string> argv{kActivate};
  for (const std::string& l : listen) argv.push_back("--listen=" + l);
  if (!fdnames.empty()) argv.push_back("--fdname=" + fdnames);
  for (const std::string& a :
       {std::string(RELAY_PROXY_BIN), std::string("-listenPort"),
        std::to_string(testsupport::FreePort()), std::string("-listenStatusPort"),
        std::to_string(testsupport::FreePort()), std::string("-ombrixRelay"),
        std::string("127.0.0.1"), std::string("-ombrixRelayPort"), std::to_string(relay.port),
        std::string("-certDataFile"), relay.certFile.path(), std::string("-token"),
        std::string(kToken)}) {
    argv.push_back(a);
  }
  auto p = std::make_unique<Process>(std::move(argv));
  // It says so for each socket once it listens.
  for (int i = 0; i < 200 && p->Running(); ++i) {
    size_t said = 0;
    const std::string err = p->Stderr();
    for (size_t at = err.find("Listening on "); at != std::string::npos;
         at = err.find("Listening on ", at + 1)) {
      ++said;
    }
    if (said == listen.size()) return p;
    ::usleep(50000);
  }
  ADD_FAILURE() << "systemd-socket-activate did not listen:\n" << p->Stderr();
  return p;
}

class SocketActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kActivate, X_OK) != 0) GTEST_SKIP() << kActivate << " is not installed";
    ASSERT_NE(relay_.port, 0) << relay_.proc->Stdout();
  }
  testsupport::RelayProcess relay_{kToken};
};

// The first client connects before the proxy runs: its connection waits in the passed socket's
// queue and is served once the proxy has started. The status endpoint is served on its passed
// socket too, and the proxy binds neither port of its own.
TEST_F(SocketActivation, ConnectionMadeBeforeTheStartIsServed) {
  testsupport::OriginServer origin(testsupport::OriginServer::Mode::kEcho);
  const int proxyPort = testsupport::FreePort();
  const int statusPort = testsupport::FreePort();
  auto activate = Activate(
      {"127.0.0.1:" + std::to_string(proxyPort), "127.0.0.1:" + std::to_string(statusPort)},
      "proxy:status", relay_);

  auto tunnel = testsupport::ConnectThrough(proxyPort, origin.address());
  ASSERT_TRUE(tunnel) << activate->Stderr();
  EXPECT_TRUE(testsupport::Echoes(*tunnel, "served by the activated proxy"))
      << activate->Stdout() << activate->Stderr();

  TcpClient status(statusPort);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status.Send("GET / HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n"));
  std::string reply;
  ASSERT_TRUE(status.ReadToEnd(10s, &reply));
  EXPECT_NE(reply.find("{\"currentRelay\":\"127.0.0.1\"}"), std::string::npos) << reply;

  // A lone unnamed socket is the proxy port as well.
  const int lonePort = testsupport::FreePort();
  auto lone = Activate({"127.0.0.1:" + std::to_string(lonePort)}, "", relay_);
  auto second = testsupport::ConnectThrough(lonePort, origin.address());
  ASSERT_TRUE(second);
  EXPECT_TRUE(testsupport::Echoes(*second, "one socket"));
}

struct RefusedCase {
  const char* name;
  // What systemd-socket-activate listens on: "@" and "#" stand for two free ports, "unix" for a
  // Unix socket; the first one takes the connection that starts the proxy.
  std::vector<std::string> listen;
  const char* fdnames;
  const char* message;  // the end of the fatal record, with the same stand-ins
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public SocketActivation, public ::testing::WithParamInterface<RefusedCase> {};

// A passed socket that is not a listening TCP socket on a loopback address, or that has an
// unknown or doubled name, ends the start with status 1 and a record saying why.
TEST_P(Refused, PassedSocketEndsTheStart) {
  const RefusedCase& c = GetParam();
  const int ports[2] = {testsupport::FreePort(), testsupport::FreePort()};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("relay-activation-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fill = [&](std::string text) {
    for (const auto& [mark, value] :
         {std::pair{'@', std::to_string(ports[0])}, std::pair{'#', std::to_string(ports[1])}}) {
      if (const size_t at = text.find(mark); at != std::string::npos) text.replace(at, 1, value);
    }
    return text == "unix" ? (dir / "sock").string() : text;
  };
  std::vector<std::string> listen;
  for (const std::string& l : c.listen) listen.push_back(fill(l));
  auto activate = Activate(listen, c.fdnames, relay_);

  // The first connection starts the proxy.
  if (listen[0][0] == '/') {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, listen[0].c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  } else {
    EXPECT_TRUE(TcpClient(ports[0]).ok());
  }
  EXPECT_EQ(activate->Wait(30s), std::optional<int>(1)) << activate->Stdout();
  const std::string want = "Error in socket activation: " + fill(c.message) + "\"\n";
  EXPECT_NE(activate->Stdout().find(want), std::string::npos) << activate->Stdout();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    SocketActivation, Refused,
    ::testing::Values(RefusedCase{"AllAddresses",
                                  {"0.0.0.0:@"},
                                  "proxy",
                                  "socket 3 (proxy): 0.0.0.0:@ is not a loopback address"},
                      RefusedCase{"UnixSocket",
                                  {"unix"},
                                  "proxy",
                                  "socket 3 (proxy): not a listening TCP socket"},
                      RefusedCase{"UnknownName",
                                  {"127.0.0.1:@", "127.0.0.1:#"},
                                  "proxy:metrics",
                                  "socket 4 (metrics): unknown name, expected proxy or status"},
                      RefusedCase{"TwoProxySockets",
                                  {"127.0.0.1:@", "127.0.0.1:#"},
                                  "proxy:proxy",
                                  "socket 4 (proxy): a second proxy socket"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
