// The proxy process's stop: SIGTERM stops taking connections and lets open tunnels and the
// response in progress finish within -drainTime, cuts what is left at its end, and exits 0 with
// one record of what ended and what was cut; a second SIGTERM cuts at once.
#include "support/notify_listener.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/sha256.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::OriginServer;
using testsupport::Process;
using testsupport::TcpClient;

constexpr char kToken[] = "drain-token";
constexpr char kShuttingDown[] = "level=INFO msg=\"Shutting down\" signal=SIGTERM\n";

std::string DrainRecord(int ended, int cut) {
  return "level=INFO msg=\"Drain finished\" ended=" + std::to_string(ended) +
         " cut=" + std::to_string(cut) + "\n";
}

// Whether a client connecting to |port| now is served: the connection is accepted and a
// CONNECT gets an answer.
bool Served(int port) {
  TcpClient c(port);
  if (!c.ok()) return false;
  if (!c.Send("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n")) return false;
  return !c.Read(1, 5s).empty();
}

class Drain : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_NE(relay_.port, 0) << relay_.proc->Stdout();
  }

  // The proxy with -drainTime |seconds|.
  std::unique_ptr<testsupport::ProxyProcess> StartProxy(int seconds,
                                                        std::vector<std::string> env = {},
                                                        std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-drainTime", std::to_string(seconds)});
    auto p = std::make_unique<testsupport::ProxyProcess>(
        testsupport::ProxyOptions{.relayPort = relay_.port,
                                  .certFile = relay_.certFile.path(),
                                  .token = kToken,
                                  .extra = std::move(extra),
                                  .env = std::move(env)});
    EXPECT_TRUE(p->ready) << p->proc->Stdout();
    return p;
  }

  static void Term(Process& p) { ASSERT_EQ(::kill(p.pid(), SIGTERM), 0); }

  // SIGTERM, then the wait for the drain's first record.
  static void BeginDrain(Process& p) {
    Term(p);
    ASSERT_TRUE(p.WaitForStdout(kShuttingDown, 10s)) << p.Stdout();
  }

  // The process exits 0 after the drain's last record, with these counts.
  static void ExpectDrainedAndExited(Process& p, int ended, int cut) {
    EXPECT_EQ(p.Wait(30s), std::optional<int>(0));
    EXPECT_NE(p.Stdout().find(DrainRecord(ended, cut)), std::string::npos) << p.Stdout();
  }

  testsupport::RelayProcess relay_{kToken};
};

// A download under way when SIGTERM comes finishes whole; meanwhile neither port takes a new
// connection; the process exits 0 once the tunnel has ended.
TEST_F(Drain, DownloadInProgressFinishesThenTheProcessExits) {
  const std::string body = testsupport::SeededPattern(50 << 20, 7);
  OriginServer origin(OriginServer::Mode::kHttp);
  origin.httpResponse =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  testsupport::NotifyListener notify(true);
  const auto proxy = StartProxy(60, {"NOTIFY_SOCKET=" + notify.address()});
  ASSERT_EQ(notify.Receive(30s), std::optional<std::string>("READY=1"));

  auto tunnel = testsupport::ConnectThrough(proxy->listenPort, origin.address());
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(tunnel->Send("GET / HTTP/1.1\r\nHost: o\r\n\r\n"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string got = tunnel->Read(head.size() + (1 << 20), 10s);
  ASSERT_EQ(got.size(), head.size() + (1 << 20));

  BeginDrain(*proxy->proc);
  EXPECT_EQ(notify.Receive(10s), std::optional<std::string>("STOPPING=1"));
  EXPECT_FALSE(Served(proxy->listenPort)) << "a connection after SIGTERM was served";
  EXPECT_FALSE(TcpClient(proxy->statusPort).ok()) << "the status endpoint still listens";

  std::string rest;
  ASSERT_EQ(tunnel->WaitEnd(60s, &rest), TcpClient::End::kEof);
  got += rest;
  ASSERT_EQ(got.size(), head.size() + body.size());
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_EQ(testsupport::Sha256(got.substr(head.size())), testsupport::Sha256(body));
  EXPECT_TRUE(proxy->proc->Running()) << "the client's side of the tunnel is still open";

  tunnel.reset();
  ExpectDrainedAndExited(*proxy->proc, 1, 0);
}

// At the end of the drain time a tunnel still open is reset and counted as cut; one that its
// client ended during the drain is counted as ended. The access log tells the two apart.
TEST_F(Drain, TunnelOpenAtTheDeadlineIsCut) {
  OriginServer origin(OriginServer::Mode::kEcho);
  testsupport::TempDir dir;
  const std::string accessLog = dir.path() + "/access.log";
  const auto proxy = StartProxy(2, {}, {"-accessLog", accessLog});
  auto stays = testsupport::ConnectThrough(proxy->listenPort, origin.address());
  auto leaves = testsupport::ConnectThrough(proxy->listenPort, origin.address());
  ASSERT_TRUE(stays && leaves);
  ASSERT_TRUE(testsupport::Echoes(*stays, "open before"));
  ASSERT_TRUE(testsupport::Echoes(*leaves, "open before"));

  BeginDrain(*proxy->proc);
  EXPECT_TRUE(testsupport::Echoes(*stays, "still carried during the drain"));
  leaves->ShutdownWrite();
  EXPECT_EQ(leaves->WaitEnd(10s), TcpClient::End::kEof);

  EXPECT_EQ(stays->WaitEnd(30s), TcpClient::End::kReset);
  // The relay's side of the cut tunnel ends too.
  EXPECT_TRUE(origin.WaitForEnd(0, 10s));
  ExpectDrainedAndExited(*proxy->proc, 1, 1);

  std::stringstream lines;
  lines << std::ifstream(accessLog).rdbuf();
  const std::string log = lines.str();
  EXPECT_NE(log.find(" end=both\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" end=drain\n"), std::string::npos) << log;
}

// A second SIGTERM does not wait for the drain time.
TEST_F(Drain, SecondSigtermCutsAtOnce) {
  OriginServer origin(OriginServer::Mode::kEcho);
  const auto proxy = StartProxy(3600);
  auto tunnel = testsupport::ConnectThrough(proxy->listenPort, origin.address());
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(testsupport::Echoes(*tunnel, "open before"));

  BeginDrain(*proxy->proc);
  ASSERT_TRUE(testsupport::Echoes(*tunnel, "still carried during the drain"));
  Term(*proxy->proc);
  EXPECT_EQ(tunnel->WaitEnd(30s), TcpClient::End::kReset);
  ExpectDrainedAndExited(*proxy->proc, 0, 1);
  const std::string out = proxy->proc->Stdout();
  EXPECT_EQ(out.find("Shutting down"), out.rfind("Shutting down")) << "one record of the stop";
}

// On the forwarding road the response in progress goes out whole and the connection then
// ends; a keep-alive connection waiting for its next request is closed at once.
TEST_F(Drain, ForwardedResponseInProgressFinishesThenTheConnectionEnds) {
  const std::string body = testsupport::SeededPattern(8 << 20, 3);
  OriginServer origin(OriginServer::Mode::kHttp);
  origin.closeAfterResponse = false;
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  origin.httpResponse = response;
  const auto proxy = StartProxy(60);
  const std::string get =
      "GET http://" + origin.address() + "/ HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\n";

  TcpClient waiting(proxy->listenPort);
  ASSERT_TRUE(waiting.Send(get));
  ASSERT_EQ(waiting.Read(response.size(), 30s), response);
  TcpClient busy(proxy->listenPort);
  ASSERT_TRUE(busy.Send(get));
  std::string got = busy.Read(1 << 20, 10s);
  ASSERT_EQ(got.size(), size_t{1} << 20);

  BeginDrain(*proxy->proc);
  // The busy connection holds the drain open, so this end comes from the drain's start.
  EXPECT_EQ(waiting.WaitEnd(10s), TcpClient::End::kEof);
  EXPECT_TRUE(proxy->proc->Running());
  std::string rest;
  EXPECT_EQ(busy.WaitEnd(30s, &rest), TcpClient::End::kEof);
  got += rest;
  EXPECT_EQ(got.size(), response.size());
  EXPECT_TRUE(got == response) << "the response was not relayed whole";
  ExpectDrainedAndExited(*proxy->proc, 0, 0);
}

}  // namespace
