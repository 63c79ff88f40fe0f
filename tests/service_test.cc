// The proxy process as a service manager runs it: READY=1 on NOTIFY_SOCKET once it serves
// through the relay, and on SIGTERM (with no drain time) or SIGINT STOPPING=1, the records of
// the stop and exit status 0 with open tunnels cut.
#include "support/notify_listener.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::NotifyListener;
using testsupport::Process;

constexpr char kToken[] = "service-token";

class Service : public ::testing::Test {
 protected:
  // A NOTIFY_SOCKET of the test's own environment (a test run under a service manager) would
  // otherwise reach the children before the one each test gives.
  void SetUp() override { ::unsetenv("NOTIFY_SOCKET"); }

  // The proxy against the relay at |relayPort| (its certificate pinned from |certFile|, or not
  // checked when that is empty), with |notify| as its NOTIFY_SOCKET.
  static std::unique_ptr<testsupport::ProxyProcess> StartProxy(int relayPort,
                                                               const std::string& certFile,
                                                               const NotifyListener& notify,
                                                               const char* drainTime = "0") {
    return std::make_unique<testsupport::ProxyProcess>(
        testsupport::ProxyOptions{.relayPort = relayPort,
                                  .certFile = certFile,
                                  .token = kToken,
                                  .extra = {"-drainTime", drainTime},
                                  .env = {"NOTIFY_SOCKET=" + notify.address()}});
  }
};

struct StopCase {
  const char* name;
  bool abstract;  // NOTIFY_SOCKET form
  int signal;
  const char* signalName;  // in the "Shutting down" record
  const char* drainTime;   // SIGINT does not wait for it
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServiceStop : public Service, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServiceStop, ReadyWhenServingThenStopsOnTheSignal) {
  const StopCase& c = GetParam();
  testsupport::RelayProcess relay(kToken);
  ASSERT_NE(relay.port, 0) << relay.proc->Stdout();
  testsupport::OriginServer origin(testsupport::OriginServer::Mode::kEcho);
  NotifyListener notify(c.abstract);
  const auto started = StartProxy(relay.port, relay.certFile.path(), notify, c.drainTime);
  Process& proxy = *started->proc;

  // Once READY=1 has come, the proxy tunnels through the relay at once.
  ASSERT_EQ(notify.Receive(30s), std::optional<std::string>("READY=1")) << proxy.Stdout();
  std::string answer;
  auto tunnel = testsupport::ConnectThrough(started->listenPort, origin.address(), "", &answer);
  ASSERT_TRUE(tunnel);
  ASSERT_EQ(answer, testsupport::kTunnelOpen);
  ASSERT_TRUE(tunnel->Send("before the signal"));
  ASSERT_EQ(tunnel->Read(17, 10s), "before the signal");

  ASSERT_EQ(::kill(proxy.pid(), c.signal), 0);
  EXPECT_EQ(notify.Receive(10s), std::optional<std::string>("STOPPING=1"));
  const auto status = proxy.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(tunnel->ReadToEnd(10s)) << "the open tunnel was not cut";
  EXPECT_EQ(notify.Receive(0ms), std::nullopt) << "one READY=1, one STOPPING=1";

  const std::string out = proxy.Stdout();
  const std::string record = "level=INFO msg=\"Shutting down\" signal=";
  const size_t at = out.find(record);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string stopRecords = record + c.signalName + "\n";
  ASSERT_EQ(out.substr(at, stopRecords.size()), stopRecords);
  EXPECT_NE(out.find("level=INFO msg=\"Drain finished\" ended=0 cut=1\n", at), std::string::npos)
      << out;
  EXPECT_EQ(out.find(record, at + 1), std::string::npos);
  EXPECT_EQ(proxy.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ServiceStop,
    ::testing::Values(StopCase{"SigtermSocketPath", false, SIGTERM, "SIGTERM", "0"},
                      StopCase{"SigtermAbstractName", true, SIGTERM, "SIGTERM", "0"},
                      StopCase{"SigintAbstractName", true, SIGINT, "SIGINT", "3600"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that never gets its relay connection never says it is ready.
TEST_F(Service, NoReadyWhenTheRelayCannotBeReached) {
  NotifyListener notify(true);
  const int refusedPort = testsupport::FreePort();
  const auto started = StartProxy(refusedPort, "", notify);
  Process& proxy = *started->proc;
  const auto status = proxy.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(notify.Receive(0ms), std::nullopt) << proxy.Stdout();
}

// A stop requested while start-up still waits for the relay ends the process the same way.
TEST_F(Service, SigtermDuringStartUp) {
  NotifyListener notify(false);
  // Accepts TCP connections but never answers the TLS handshake.
  testsupport::OriginServer silent(testsupport::OriginServer::Mode::kRecord);
  const auto started = StartProxy(silent.port(), "", notify);
  Process& proxy = *started->proc;
  ASSERT_TRUE(silent.WaitForBytes(0, 1, 10s)) << "the proxy did not start its TLS handshake";
  ASSERT_EQ(::kill(proxy.pid(), SIGTERM), 0);
  EXPECT_EQ(notify.Receive(10s), std::optional<std::string>("STOPPING=1"));
  const auto status = proxy.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(proxy.Stdout().find("level=INFO msg=\"Shutting down\" signal=SIGTERM\n"),
            std::string::npos)
      << proxy.Stdout();
}

}  // namespace
