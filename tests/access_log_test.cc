// The access log: the line each kind of request on each road produces in the proxy process
// (never with a credential), a path that cannot be opened at start-up, rotation by rename and
// SIGHUP, and, in-process, a writer stuck on a full pipe: lines beyond the bound are dropped,
// counted and reported in one record, and the rest arrive whole and in order.
#include "proxy/access_log.h"
#include "base/log.h"
#include "proxy/metrics.h"
#include "support/frontend_fixture.h"
#include "support/observed_proxy.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::kGoodLogin;
using testsupport::kWrongLogin;
using testsupport::ObservedProxy;
using testsupport::OriginServer;
using testsupport::Process;
using testsupport::TcpClient;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits (bounded) until the file at |path| holds more than |count| lines; its lines.
std::vector<std::string> WaitForLines(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines = Lines(testsupport::ReadFile(path));
    if (lines.size() > count) break;
    std::this_thread::sleep_for(25ms);
  }
  return lines;
}

// A line's fields after the time and the client: road ... end, with the duration as "ms=N".
std::string Fields(const std::string& line) {
  static const std::regex kLine(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) client=127\.0\.0\.1:\d+ (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return "<malformed: " + line + ">";
  return std::regex_replace(std::string(m[2]), std::regex(R"( ms=\d+ )"), " ms=N ");
}

// A SOCKS5 tunnel to the echo origin that carries |payload|, then ends with a FIN, or with a
// reset when |reset|.
void Socks5Echo(ObservedProxy& rig, const std::string& payload, bool reset) {
  auto s = testsupport::Socks5Connect(rig.proxy->listenPort, rig.echo.port(), "user", "secret");
  ASSERT_EQ(s.reply, 0);
  EXPECT_TRUE(testsupport::Echoes(*s.client, payload));
  if (reset) {
    s.client->ResetClose();
    return;
  }
  s.client->ShutdownWrite();
  EXPECT_EQ(s.client->WaitEnd(10s), TcpClient::End::kEof);
}

TEST(AccessLog, EachRequestOnEachRoadWritesItsLine) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/access.log";
  ObservedProxy rig({"-accessLog", path});
  ASSERT_TRUE(rig.proxy->ready) << rig.proxy->proc->Stdout();
  // An origin whose response is far larger than what the sockets and windows on the way hold,
  // so that a client that resets after its first bytes does so mid-transfer.
  OriginServer big(OriginServer::Mode::kHttp);
  big.httpResponse =
      "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n" + std::string(64 << 20, 'x');

  const std::string echo = rig.EchoDest(), closed = rig.ClosedDest();
  // Written in quotes, as the log writes a text with "=".
  const std::string httpUrl = "http://127.0.0.1:" + std::to_string(rig.http.port()) + "/x?q=1";
  const std::string quotedUrl = "\"" + httpUrl + "\"";
  const std::string closedUrl = "http://" + closed + "/";
  struct Case {
    const char* name;
    std::function<void()> request;
    std::function<std::string()> want;  // Fields() of the line, built once the request is done
  };
  const std::vector<Case> cases = {
      {"connect success", [&] { rig.Connect(echo, kGoodLogin, "ping!"); },
       [&] {
         return "road=connect method=CONNECT target=" + echo +
                " answer=200 relayStatus=200 up=5 down=5 ms=N end=both";
       }},
      {"connect refused port", [&] { rig.Connect("127.0.0.1:25", kGoodLogin); },
       [] {
         return std::string(
             "road=connect method=CONNECT target=127.0.0.1:25 answer=401 "
             "relayStatus=- up=0 down=0 ms=N end=refused");
       }},
      {"connect missing login", [&] { rig.Connect(echo, ""); },
       [&] {
         return "road=connect method=CONNECT target=" + echo +
                " answer=407 relayStatus=- up=0 down=0 ms=N end=refused";
       }},
      {"connect wrong login", [&] { rig.Connect(echo, kWrongLogin); },
       [&] {
         return "road=connect method=CONNECT target=" + echo +
                " answer=401 relayStatus=- up=0 down=0 ms=N end=refused";
       }},
      {"connect relay refusal", [&] { rig.Connect(closed, kGoodLogin); },
       [&] {
         return "road=connect method=CONNECT target=" + closed +
                " answer=200 relayStatus=502 up=0 down=0 ms=N end=refused";
       }},
      {"connect client reset", [&] { rig.ConnectAndReset("ping!"); },
       [&] {
         return "road=connect method=CONNECT target=" + echo +
                " answer=200 relayStatus=200 up=5 down=5 ms=N end=clientReset";
       }},
      // The URL's credentials are not written.
      {"forward success",
       [&] {
         rig.Get("http://user:secret@127.0.0.1:" + std::to_string(rig.http.port()) + "/x?q=1",
                 kGoodLogin);
       },
       [&] {
         return "road=forward method=GET target=" + quotedUrl +
                " answer=200 relayStatus=200 up=" + std::to_string(rig.http.Received(0).size()) +
                " down=" + std::to_string(rig.http.httpResponse.size()) + " ms=N end=both";
       }},
      {"forward refused port", [&] { rig.Get("http://127.0.0.1:25/", kGoodLogin); },
       [] {
         return std::string(
             "road=forward method=GET target=http://127.0.0.1:25/ answer=401 "
             "relayStatus=- up=0 down=0 ms=N end=refused");
       }},
      {"forward missing login", [&] { rig.Get(httpUrl, ""); },
       [&] {
         return "road=forward method=GET target=" + quotedUrl +
                " answer=407 relayStatus=- up=0 down=0 ms=N end=refused";
       }},
      {"forward relay refusal", [&] { rig.Get(closedUrl, kGoodLogin); },
       [&] {
         return "road=forward method=GET target=" + closedUrl +
                " answer=401 relayStatus=502 up=0 down=0 ms=N end=refused";
       }},
      {"forward client reset",
       [&] {
         TcpClient c(rig.proxy->listenPort);
         c.Send("GET http://127.0.0.1:" + std::to_string(big.port()) +
                "/big HTTP/1.1\r\nHost: x\r\n" + kGoodLogin + "\r\n");
         EXPECT_EQ(c.Read(1000, 10s).size(), 1000u);
         c.ResetClose();
       },
       [&] {
         return "road=forward method=GET target=http://127.0.0.1:" + std::to_string(big.port()) +
                "/big answer=200 relayStatus=200 up=" + std::to_string(big.Received(0).size()) +
                " down=D ms=N end=clientReset";
       }},
      {"socks5 success", [&] { Socks5Echo(rig, "ping!", false); },
       [&] {
         return "road=socks5 method=CONNECT target=" + echo +
                " answer=0 relayStatus=200 up=5 down=5 ms=N end=both";
       }},
      {"socks5 refused port",
       [&] {
         EXPECT_EQ(testsupport::Socks5Connect(rig.proxy->listenPort, 25, "user", "secret").reply,
                   2);
       },
       [] {
         return std::string(
             "road=socks5 method=CONNECT target=127.0.0.1:25 answer=2 "
             "relayStatus=- up=0 down=0 ms=N end=refused");
       }},
      {"socks5 wrong login",
       [&] {
         EXPECT_EQ(
             testsupport::Socks5Connect(rig.proxy->listenPort, rig.echo.port(), "user", "wrong")
                 .authStatus,
             1);
       },
       [] {
         return std::string(
             "road=socks5 method=- target=- answer=1 relayStatus=- up=0 down=0 ms=N end=refused");
       }},
      {"socks5 relay refusal",
       [&] {
         EXPECT_EQ(
             testsupport::Socks5Connect(rig.proxy->listenPort,
                                        static_cast<uint16_t>(rig.closedPort), "user", "secret")
                 .reply,
             5);
       },
       [&] {
         return "road=socks5 method=CONNECT target=" + closed +
                " answer=5 relayStatus=502 up=0 down=0 ms=N end=refused";
       }},
      {"socks5 client reset", [&] { Socks5Echo(rig, "ping!", true); },
       [&] {
         return "road=socks5 method=CONNECT target=" + echo +
                " answer=0 relayStatus=200 up=5 down=5 ms=N end=clientReset";
       }},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    c.request();
    const std::vector<std::string> lines = WaitForLines(path, seen);
    ASSERT_EQ(lines.size(), seen + 1) << c.name << "\n" << testsupport::ReadFile(path);
    std::string got = Fields(lines.back());
    // How much of the large response reached the reset client depends on the buffers.
    got = std::regex_replace(got, std::regex(R"(down=\d+ (ms=N end=clientReset))"), "down=D $1");
    if (std::string(c.name) != "forward client reset") {
      got = std::regex_replace(got, std::regex(R"(down=D )"), "down=5 ");
    }
    EXPECT_EQ(got, c.want()) << c.name;
    seen = lines.size();
  }
  const std::string all = testsupport::ReadFile(path);
  for (const char* secret : {"secret", "dXNlcjpzZWNyZXQ=", "PrivacyToken", "tok "}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

TEST(AccessLog, PathThatCannotBeOpenedEndsStartUp) {
  testsupport::TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {
           Case{dir.path() + "/missing/access.log",
                "Error opening accessLog: open " + dir.path() +
                    "/missing/access.log: no such file or directory"},
           Case{dir.path(), "Error opening accessLog: open " + dir.path() + ": is a directory"},
       }) {
    Process p({RELAY_PROXY_BIN, "-listenPort", std::to_string(testsupport::FreePort()),
               "-ombrixRelay", "127.0.0.1", "-ombrixRelayPort", "1", "-token", "t", "-insecure",
               "-accessLog", c.path});
    EXPECT_EQ(p.Wait(10s), 1) << c.path;
    EXPECT_THAT(p.Stdout(),
                ::testing::MatchesRegex("time=\\S+ level=INFO msg=\"" + c.message + "\"\n"))
        << c.path;
  }
}

TEST(AccessLog, RenameAndSighupStartANewFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/access.log";
  ObservedProxy rig({"-accessLog", path});
  ASSERT_TRUE(rig.proxy->ready) << rig.proxy->proc->Stdout();
  rig.Connect(rig.EchoDest(), kGoodLogin, "first");
  ASSERT_EQ(WaitForLines(path, 0).size(), 1u);

  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_EQ(::kill(rig.proxy->proc->pid(), SIGHUP), 0);
  // The reopen is done by the writer before it writes any later line: lines written after the
  // signal was handled go to the new file. The signal is handled once the proxy answers again.
  std::vector<std::string> fresh;
  for (int i = 0; i < 50 && fresh.empty(); ++i) {
    rig.Connect(rig.EchoDest(), kGoodLogin, "after");
    fresh = WaitForLines(path, 0);
  }
  ASSERT_FALSE(fresh.empty());
  EXPECT_THAT(fresh.back(), ::testing::HasSubstr(" up=5 down=5 "));
  EXPECT_TRUE(rig.proxy->proc->Running());
  // The renamed file holds the first line, and at most the lines written before the reopen.
  const std::vector<std::string> old = Lines(testsupport::ReadFile(path + ".1"));
  ASSERT_FALSE(old.empty());
  EXPECT_THAT(old.front(), ::testing::HasSubstr(" up=5 down=5 "));
}

TEST(AccessLog, StuckWriterDropsAndCountsLinesBeyondItsBound) {
  testsupport::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  std::vector<std::string> records;
  base::SetDefaultLogger(base::NewTextLogger(
      [&records](std::string_view line) { records.emplace_back(line); }, base::Level::kInfo));
  boost::asio::io_context io(1);
  // Completions from the writer thread arrive while the loop is polled.
  const auto work = boost::asio::make_work_guard(io);
  const uint64_t droppedBefore = proxy::metrics().accessLogDropped;
  std::string got;
  {
    auto [log, err] = proxy::AccessLog::Open(io.get_executor(), fifo, 64 << 10);
    ASSERT_FALSE(err) << err.Text();
    // Nobody reads the pipe yet: once it is full the writer thread waits in write(2), and the
    // loop goes on writing lines, which wait within the bound or are dropped.
    constexpr int kLines = 4000;
    for (int i = 0; i < kLines; ++i) {
      log->Write(base::Sprintf("line %06d %s", i, std::string(86, 'x').c_str()));
      io.poll();
    }
    const uint64_t dropped = proxy::metrics().accessLogDropped - droppedBefore;
    EXPECT_GT(dropped, 0u);
    // Now the pipe is read: what waited arrives, and the records about the dropped lines.
    const std::regex kRecord(R"(^time=\S+ level=WARN msg="Access log lines dropped" n=(\d+)\n$)");
    auto told = [&records, &kRecord] {
      uint64_t n = 0;
      for (const std::string& r : records) {
        std::smatch m;
        n += std::regex_match(r, m, kRecord) ? std::stoull(m[1]) : 0;
      }
      return n;
    };
    char buf[65536];
    for (int i = 0; i < 2000 && (told() < dropped || Lines(got).size() + dropped < kLines); ++i) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
      io.poll();
    }
    const std::vector<std::string> lines = Lines(got);
    EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kLines));
    int last = -1;
    for (const std::string& line : lines) {
      int n = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "line %d", &n), 1) << line;
      ASSERT_EQ(line.size(), 98u) << line;
      EXPECT_GT(n, last);
      last = n;
    }
    // One record for each run of drops, together telling them all.
    ASSERT_FALSE(records.empty());
    for (const std::string& r : records) EXPECT_TRUE(std::regex_match(r, kRecord)) << r;
    EXPECT_EQ(told(), dropped);
  }
  ::close(reader);
  base::SetDefaultLogger(base::Logger());
}

// Ends that need the front end in-process: a bound lowered for the test, a relay that resets.
class AccessLogInProcess : public testsupport::FrontendFixture {
 protected:
  // Opens a tunnel to |dest|, sends |bytes| and then ends the client's side unless |bytes| is
  // empty; waits for the reset the proxy passes back and for the tunnel's line: its fields.
  std::string TunnelLine(const std::string& dest, const std::string& bytes) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/access.log";
    EXPECT_FALSE(proxy::OpenAccessLog(io_.get_executor(), path));
    std::string answer;
    auto c = testsupport::ConnectThrough(proxyPort_, dest, "", &answer);
    EXPECT_TRUE(c);
    if (!c) return "";
    EXPECT_EQ(answer, testsupport::kTunnelOpen);
    if (!bytes.empty()) {
      EXPECT_TRUE(c->Send(bytes));
      c->ShutdownWrite();
    }
    EXPECT_EQ(c->WaitEnd(10s), TcpClient::End::kReset);
    const std::vector<std::string> lines = WaitForLines(path, 0);
    StopFrontend();
    proxy::CloseAccessLog();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : Fields(lines.back());
  }
};

TEST_F(AccessLogInProcess, StreamResetByTheRelayEndsRelayReset) {
  StartFrontend(
      "", [](devrelay::RelayOptions& ro) { ro.resetStreams = devrelay::ResetMode::kAfterAnswer; });
  EXPECT_EQ(TunnelLine("example.com:443", ""),
            "road=connect method=CONNECT target=example.com:443 answer=200 relayStatus=200 up=0 "
            "down=0 ms=N end=relayReset");
}

// The half-closed guard's reset: the tunnel's line ends "guard", and the guard's counter grows
// by one.

TEST_F(AccessLogInProcess, TunnelCutByTheHalfClosedGuardEndsGuard) {
  frontend_.halfClosedIdleLimit = 300ms;
  const uint64_t guardBefore = proxy::metrics().guardResets;
  StartFrontend();
  OriginServer origin(OriginServer::Mode::kRecord);
  origin.holdAfterPeerEnd = true;
  EXPECT_EQ(TunnelLine(origin.address(), "request"),
            "road=connect method=CONNECT target=" + origin.address() +
                " answer=200 relayStatus=200 up=7 down=0 ms=N end=guard");
  EXPECT_EQ(proxy::metrics().guardResets - guardBefore, 1u);
}

}  // namespace
