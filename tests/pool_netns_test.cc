// A local address that goes away, for real, inside a private network namespace the test makes
// (a child process of its own, so nothing else moves): an interface with two addresses, the
// development relay on one, the client's relay connections leaving from the other. Removing
// that address (or taking its link down) ends the tunnels on it within a second, the relay
// connections from it leave the pool, and a new tunnel works at once from an address that
// remains. Skipped, saying why,
// where a namespace or the ip tool is not to be had.
#include "dev_relay/relay.h"
#include "http2/client.h"
#include "http2/tunnel_stream.h"
#include "support/fake_h2_conn.h"
#include "support/h2_conn_fixture.h"
#include "support/origin_server.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RunTask;
using testsupport::RunUntil;

constexpr char kLeavingAddr[] = "10.77.0.2";
constexpr int kSkip = 77;

// What goes away under the relay connections.
struct Change {
  const char* name;
  const char* relayAddr;  // where the relay listens: the interface's other address, or lo's
  const char* command;
};
const Change kChanges[] = {
    {"AddressRemoved", "10.77.0.1", "ip addr del 10.77.0.2/24 dev pn0"},
    // A link that goes down takes the routes of its addresses with it: the relay is on lo then.
    {"LinkDown", "10.77.1.1", "ip link set pn0 down"},
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool WriteFile(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// Moves this process into a network namespace of its own (and, without root, a user
// namespace in which it is root) and gives it the interface. Empty on success, else why not.
std::string EnterNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "no user namespaces";
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user namespace";
    }
  }
  if (!Run("ip link set lo up")) return "the ip tool does not work here";
  // A dummy interface where the kernel has them, else one end of a veth pair.
  if (!Run("ip link add pn0 type dummy") &&
      !(Run("ip link add pn0 type veth peer name pn1") && Run("ip link set pn1 up"))) {
    return "cannot make an interface";
  }
  if (!Run("ip link set pn0 up") || !Run("ip addr add 10.77.0.1/24 dev pn0") ||
      !Run(std::string("ip addr add ") + kLeavingAddr + "/24 dev pn0") ||
      !Run("ip addr add 10.77.1.1/32 dev lo")) {
    return "cannot give the interface its addresses";
  }
  return "";
}

struct Tunnel {
  std::shared_ptr<http2::TunnelStream> conn;
  bool ended = false;
  Clock::time_point endedAt;
};

asio::awaitable<void> WaitForEnd(Tunnel* t) {
  char byte;
  base::IoResult r = co_await t->conn->Read(asio::buffer(&byte, 1));
  (void)r;
  t->ended = true;
  t->endedAt = Clock::now();
}

// A tunnel opened after the change, and when it had echoed.
struct NewTunnel {
  std::shared_ptr<http2::TunnelStream> conn;
  base::Error err;
  bool done = false;
  bool echoed = false;
  Clock::time_point doneAt;
};

asio::awaitable<void> OpenAndEcho(std::shared_ptr<http2::Client> client, std::string dest,
                                  NewTunnel* out) {
  auto [conn, err] = co_await client->CreateTCPStream(dest);
  out->conn = conn;
  out->err = err;
  if (conn) out->echoed = co_await testsupport::Echoes(conn, "after");
  out->doneAt = Clock::now();
  out->done = true;
}

// The scenario, in the namespace. Writes what it found to |out|; true when all held.
bool Scenario(const Change& change, std::ostream& out) {
  devrelay::RelayOptions o = testsupport::RelayOpts();
  o.listenHost = change.relayAddr;
  devrelay::DevRelay relay(o);
  if (relay.error()) {
    out << "relay: " << relay.error().Text() << "\n";
    return false;
  }
  testsupport::OriginServer echo(testsupport::OriginServer::Mode::kEcho);
  asio::io_context io;
  bool bindLeaving = true;
  http2::ClientConfig cfg;
  cfg.ProxyAddr = std::string(change.relayAddr) + ":" + std::to_string(relay.port());
  cfg.AuthToken = testsupport::kRelayToken;
  cfg.IgnoreCert = true;
  cfg.Logger =
      base::NewTextLogger([&out](std::string_view line) { out << line; }, base::Level::kInfo);
  // The relay connections leave from kLeavingAddr while it is there.
  cfg.Prot = [&bindLeaving](int fd) {
    if (!bindLeaving) return base::Error{};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, kLeavingAddr, &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      return base::Error::New("bind failed");
    }
    return base::Error{};
  };
  auto client = http2::NewClient(io.get_executor(), cfg);
  if (base::Error err = RunTask(io, client->ConnectToProxy())) {
    out << "connect: " << err.Text() << "\n";
    return false;
  }
  Tunnel tunnels[2];
  for (Tunnel& t : tunnels) {
    auto [conn, err] = RunTask(io, client->CreateTCPStream(echo.address()));
    if (!conn || !RunTask(io, testsupport::Echoes(conn, "before"))) {
      out << "tunnel before the change: " << err.Text() << "\n";
      return false;
    }
    t.conn = conn;
  }
  const auto leaving = asio::ip::make_address(kLeavingAddr);
  for (const auto& c : client->pool().Connections()) {
    if (c->LocalAddress() != leaving) {
      out << "a relay connection leaves from " << c->LocalAddress().to_string() << "\n";
      return false;
    }
  }
  for (Tunnel& t : tunnels) asio::co_spawn(io, WaitForEnd(&t), asio::detached);
  testsupport::RunFor(io, 50ms);

  bindLeaving = false;
  const auto removed = Clock::now();
  if (!Run(change.command)) {
    out << "cannot run " << change.command << "\n";
    return false;
  }
  const bool ended = RunUntil(
      io, [&] { return tunnels[0].ended && tunnels[1].ended; }, 1000ms);
  if (!ended) {
    out << "the tunnels on the lost address did not end within 1 s\n";
    return false;
  }
  const auto firstReset = std::min(tunnels[0].endedAt, tunnels[1].endedAt);
  bool goneFromPool = RunUntil(
      io,
      [&] {
        for (const auto& c : client->pool().Connections()) {
          if (!c->State().closed && c->LocalAddress() == leaving) return false;
        }
        return true;
      },
      1000ms);
  if (!goneFromPool) {
    out << "a relay connection from the lost address is still in use\n";
    return false;
  }
  NewTunnel fresh;
  asio::co_spawn(io, OpenAndEcho(client, echo.address(), &fresh), asio::detached);
  if (!RunUntil(
          io, [&] { return fresh.done; }, 5000ms) ||
      !fresh.echoed) {
    out << "no new tunnel after the change: " << fresh.err.Text() << "\n";
    return false;
  }
  const auto firstGood = fresh.doneAt;
  char line[200];
  std::snprintf(line, sizeof(line),
                "[ figures  ] %s: first tunnel ended after %.1f ms, first good new "
                "tunnel after %.1f ms\n",
                change.name, Ms(firstReset - removed), Ms(firstGood - removed));
  out << line;
  fresh.conn->Close();
  return true;
}

class PoolNetworkNamespace : public ::testing::TestWithParam<Change> {};

TEST_P(PoolNetworkNamespace, LostAddressEndsItsTunnelsAndANewTunnelWorksAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::ostringstream out;
    int code = kSkip;
    if (const std::string why = EnterNamespace(); !why.empty()) {
      out << why;
    } else {
      code = Scenario(GetParam(), out) ? 0 : 1;
    }
    const std::string text = out.str();
    (void)!::write(fds[1], text.data(), text.size());
    std::_Exit(code);
  }
  ::close(fds[1]);
  // Read what the child says, for at most a minute, then make sure it has ended.
  std::string text;
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 100 && reaped == 0; ++i) {
    reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) ::usleep(20000);
  }
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the scenario did not end within a minute\n" << text;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the scenario died\n" << text;
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private network namespace: " << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  std::printf(
      "%s", text.substr(text.find("[ figures  ]") == std::string::npos ? text.size()
                                                                       : text.find("[ figures  ]"))
                .c_str());
}

INSTANTIATE_TEST_SUITE_P(Changes, PoolNetworkNamespace, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
