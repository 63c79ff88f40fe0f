// The proxy against a relay that was not written here: nghttpx in HTTP/2 proxy mode (cleartext
// frontend, HTTP/2 with prior knowledge) behind socat doing the TLS termination, with tinyproxy
// behind nghttpx opening the TCP connections of the CONNECT streams. Clients are curl and raw
// sockets; the origins are loopback servers of the test.
//
//   curl ──> relay-proxy ══TLS══> socat ──h2c──> nghttpx ──CONNECT──> tinyproxy ──> origin
//
// nghttpx writes a dump of its frames into its error log, so a test can also check what the peer
// saw of our HTTP/2 side (connection start, headers, resets) and what it sent back.
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::OriginServer;
using testsupport::Process;

constexpr char kNghttpx[] = "/usr/sbin/nghttpx";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kToken[] = "interop-token-5c1e";
constexpr char kOkAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// The first of the tools this test needs that is not installed; empty when all are.
std::string MissingTool() {
  for (const char* tool : {kNghttpx, kSocat, kTinyproxy, kCurl}) {
    if (::access(tool, X_OK) != 0) return tool;
  }
  return "";
}

// Waits until something accepts TCP connections on 127.0.0.1:|port|; false at once when
// |owner|, the process that should listen there, has ended (say, the port was taken).
bool WaitListening(int port, Process& owner, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port));
  while (std::chrono::steady_clock::now() < end && owner.Running()) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(ep, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Pids of the live children of |pid|, read from /proc.
std::vector<int> ChildPids(int pid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int child = std::atoi(e->d_name);
    if (child <= 0) continue;
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(child) + "/stat");
    // "pid (comm) state ppid ..."; comm may hold spaces, so parse after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(child);
    }
  }
  ::closedir(d);
  return out;
}

// Ends |proc| with SIGTERM (SIGKILL if it lingers) and then every child it had forked: the
// workers of nghttpx and the per-connection children of socat.
void StopWithChildren(std::unique_ptr<Process>& proc) {
  if (!proc) return;
  const std::vector<int> children = ChildPids(proc->pid());
  proc->Kill(SIGTERM);
  if (proc->Running()) proc->Kill(SIGKILL);
  for (int child : children) ::kill(child, SIGKILL);
  proc.reset();
}

// How many times |needle| occurs in |text|.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Error codes of the GOAWAY and RST_STREAM frames in nghttpx's frame dump for one direction
// ("send": what nghttpx sent us; "recv": what it got from us), one entry per frame.
std::vector<std::string> FrameErrors(const std::string& dump, const std::string& direction,
                                     const std::string& frame) {
  std::vector<std::string> out;
  const std::regex re(direction + " " + frame +
                      R"( frame <[^>]*>\s*\n\s*\([^)]*error_code=([A-Z_]+))");
  for (std::sregex_iterator it(dump.begin(), dump.end(), re), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// What the relay side reported as errors toward us: any GOAWAY or RST_STREAM it sent with a
// code other than NO_ERROR. Empty when the peer found nothing wrong with our side.
std::vector<std::string> PeerComplaints(const std::string& dump) {
  std::vector<std::string> out;
  for (const char* frame : {"GOAWAY", "RST_STREAM"}) {
    for (auto& code : FrameErrors(dump, "send", frame)) {
      if (code != "NO_ERROR") out.push_back(std::string(frame) + " " + code);
    }
  }
  return out;
}

using testsupport::TempDir;

struct RigOptions {
  std::vector<std::string> nghttpxExtra;  // further nghttpx options
  bool nghttpxWorkers = false;  // main and worker processes (reload on SIGHUP) instead of one
};

// The whole chain on loopback with free ports. |error| is empty once every piece listens.
// The destructor stops the proxy first (so that its connections end cleanly), then socat,
// nghttpx and tinyproxy with every child they forked; the temp directory goes last.
class InteropRig {
 public:
  explicit InteropRig(const RigOptions& o = {}) {
    if (dir.path().empty()) {
      error = "no temp directory";
      return;
    }
    const std::string certFile = dir.Write("relay.pem", cert.certPem);
    const std::string keyFile = dir.Write("relay.key", cert.keyPem);
    tlsOriginPort = testsupport::FreePort();
    refusedPort = testsupport::FreePort();
    const int tinyPort = testsupport::FreePort();
    nghttpxPort = testsupport::FreePort();
    tlsPort = testsupport::FreePort();

    // tinyproxy: CONNECT only to the origins of this rig; its log goes to its stdout.
    const std::string tinyConf = dir.Write(
        "tinyproxy.conf", "Port " + std::to_string(tinyPort) +
                              "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nAllow 127.0.0.1\n"
                              "LogLevel Info\nConnectPort " +
                              std::to_string(origin.port()) + "\nConnectPort " +
                              std::to_string(echo.port()) + "\nConnectPort " +
                              std::to_string(tlsOriginPort) + "\n");
    tinyproxy =
        std::make_unique<Process>(std::vector<std::string>{kTinyproxy, "-d", "-c", tinyConf});
    if (!WaitListening(tinyPort, *tinyproxy, 10s)) {
      error = "tinyproxy did not listen: " + tinyproxy->Stdout() + tinyproxy->Stderr();
      return;
    }

    std::vector<std::string> ng{kNghttpx, "--conf=" + dir.Write("nghttpx.conf", ""),
                                "--http2-proxy",
                                "--frontend=127.0.0.1," + std::to_string(nghttpxPort) + ";no-tls",
                                "--backend=127.0.0.1," + std::to_string(tinyPort), "--workers=1",
                                // Every origin of the rig is 127.0.0.1; by default nghttpx holds
                                // CONNECTs beyond 8 per host until an earlier one ends.
                                "--backend-connections-per-host=256", "--frontend-frame-debug",
                                "--accesslog-file=" + dir.path() + "/access.log",
                                "--errorlog-file=" + dir.path() + "/error.log"};
    if (!o.nghttpxWorkers) ng.push_back("--single-process");
    ng.insert(ng.end(), o.nghttpxExtra.begin(), o.nghttpxExtra.end());
    nghttpx = std::make_unique<Process>(ng);
    if (!WaitListening(nghttpxPort, *nghttpx, 10s)) {
      error = "nghttpx did not listen: " + PeerDump() + nghttpx->Stderr();
      return;
    }

    // socat terminates TLS (no ALPN needed) in front of nghttpx, and in front of the plain
    // origin for the https case.
    const auto tlsListen = [&](int port) {
      return "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,cert=" + certFile +
             ",key=" + keyFile + ",verify=0,reuseaddr,fork";
    };
    socat = std::make_unique<Process>(std::vector<std::string>{
        kSocat, tlsListen(tlsPort), "TCP:127.0.0.1:" + std::to_string(nghttpxPort)});
    tlsOrigin = std::make_unique<Process>(std::vector<std::string>{
        kSocat, tlsListen(tlsOriginPort), "TCP:127.0.0.1:" + std::to_string(origin.port())});
    if (!WaitListening(tlsPort, *socat, 10s) || !WaitListening(tlsOriginPort, *tlsOrigin, 10s)) {
      error = "socat did not listen: " + socat->Stderr() + tlsOrigin->Stderr();
      return;
    }

    proxy = std::make_unique<testsupport::ProxyProcess>(testsupport::ProxyOptions{
        .relayPort = tlsPort, .certFile = certFile, .token = kToken, .extra = {"-verbose"}});
    if (!proxy->ready) {
      error = "relay-proxy did not start: " + proxy->proc->Stdout() + proxy->proc->Stderr();
    }
  }

  ~InteropRig() {
    if (proxy) proxy->proc->Kill(SIGKILL);
    proxy.reset();
    StopWithChildren(socat);
    StopWithChildren(tlsOrigin);
    StopWithChildren(nghttpx);
    StopWithChildren(tinyproxy);
  }

  int proxyPort() const { return proxy->listenPort; }
  // nghttpx's error log, which also receives its frame dump, and its access log so far.
  std::string PeerDump() const { return testsupport::ReadFile(dir.path() + "/error.log"); }
  std::string AccessLog() const { return testsupport::ReadFile(dir.path() + "/access.log"); }
  // Waits until the access log holds |line|: nghttpx writes a stream's entry when the stream
  // has ended on its side, which can be a moment after our client is done.
  bool WaitAccessLog(const std::string& line) const {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (AccessLog().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The last few KiB of the proxy's log, for failure messages.
  std::string ProxyLogTail() const {
    const std::string log = proxy->proc->Stdout();
    return log.substr(log.size() > 4096 ? log.size() - 4096 : 0);
  }
  // Connection starts nghttpx has seen from us so far.
  int ConnectionStarts() const {
    return Count(PeerDump(), "recv SETTINGS frame <length=18, flags=0x00, stream_id=0>");
  }

  // Waits until |pred| holds for the peer's frame dump; false after |timeout|.
  template <typename Pred>
  bool WaitPeerDump(Pred pred, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred(PeerDump())) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Runs curl through the proxy with |args| appended; its exit status (-1 when it did not end)
  // goes to |status|, its output is returned.
  std::string Curl(std::vector<std::string> args, int* status, std::string* err = nullptr) const {
    std::vector<std::string> argv{
        kCurl,       "-sS", "--max-time", "30",
        "--noproxy", "",    "-x",         "http://127.0.0.1:" + std::to_string(proxyPort())};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv);
    *status = p.Wait(45s).value_or(-1);
    if (err) *err = p.Stderr();
    return p.Stdout();
  }

  TempDir dir;
  testcerts::Cert cert = testcerts::MakeSelfSigned({"localhost", "127.0.0.1"});
  OriginServer origin{OriginServer::Mode::kHttp};
  OriginServer echo{OriginServer::Mode::kEcho};
  int tlsOriginPort = 0;  // socat with TLS in front of |origin|
  int refusedPort = 0;    // a port tinyproxy does not allow for CONNECT
  int nghttpxPort = 0;
  int tlsPort = 0;  // socat with TLS in front of nghttpx: the relay the proxy dials
  std::unique_ptr<Process> tinyproxy, nghttpx, socat, tlsOrigin;
  std::unique_ptr<testsupport::ProxyProcess> proxy;
  std::string error;
};

// A raw client connection to the proxy holding one CONNECT tunnel.
class Tunnel {
 public:
  // Connects to the proxy on |proxyPort| and sends a CONNECT for 127.0.0.1:|port|.
  Tunnel(int proxyPort, int port) {
    boost::system::error_code ec;
    s_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxyPort)},
               ec);
    if (ec) return;
    const std::string target = "127.0.0.1:" + std::to_string(port);
    sent_ = Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  }

  // Reads the proxy's answer; true when it is the 200 answer.
  bool Open() { return sent_ && Read(sizeof kOkAnswer - 1) == kOkAnswer; }
  bool Send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(s_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  std::string Read(size_t n) { return testsupport::ReadN(io_, s_, n, 10s); }
  // Sends |msg| and reads as many bytes back: what an echoing origin returned.
  std::string Echo(const std::string& msg) { return Send(msg) ? Read(msg.size()) : ""; }
  // Reads until what came holds |needle|, the input ends or 10 s have passed.
  std::string ReadUntil(const std::string& needle) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      const std::string byte = Read(1);
      if (byte.empty()) break;
      out += byte;
    }
    return out;
  }
  void Close() {
    boost::system::error_code ignored;
    s_.close(ignored);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket s_{io_};
  bool sent_ = false;
};

// A rig whose pieces all listen. The ports are picked free but bound only later, so a busy
// machine may take one in between: the rig is then built afresh, up to three times. The last
// attempt is returned either way; its |error| says what did not start.
std::unique_ptr<InteropRig> StartRig(const RigOptions& o = {}) {
  std::unique_ptr<InteropRig> rig;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rig.reset();
    rig = std::make_unique<InteropRig>(o);
    if (rig->error.empty()) break;
  }
  return rig;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingTool();
    if (!missing.empty()) {
      GTEST_SKIP() << missing << " is not installed (scripts/install-deps.sh test installs it)";
    }
  }
};

// A body of |n| bytes that is not a repetition of a short pattern.
std::string Body(size_t n, char seed) {
  std::string out(n, '\0');
  uint32_t x = 0x9e3779b9u ^ static_cast<unsigned char>(seed);
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (x >> 24) % 26);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// One request through the whole chain, with exact bodies in both directions.

enum class Via {
  kTunnel,     // curl --proxytunnel to the plain origin
  kTunnelTls,  // curl to https (through socat's TLS) over a CONNECT tunnel
  kForward,    // absolute-form request that the proxy forwards in origin form
};

struct ExchangeCase {
  const char* name;
  Via via;
  size_t requestBody;   // 0: a GET; else a POST of that many bytes
  size_t responseBody;  // bytes of the origin's answer body
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class InteropExchange : public Interop, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(InteropExchange, BodiesArriveExactly) {
  const ExchangeCase& c = GetParam();
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  const std::string response = Body(c.responseBody, 'r');
  const std::string request = Body(c.requestBody, 'q');
  rig->origin.httpResponse =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(response.size()) + "\r\n\r\n" +
      response;

  const int port = c.via == Via::kTunnelTls ? rig->tlsOriginPort : rig->origin.port();
  const std::string path = std::string("/interop/") + c.name + "?n=1";
  std::vector<std::string> args;
  if (c.via == Via::kTunnel) args.push_back("--proxytunnel");
  if (c.via == Via::kTunnelTls) args.push_back("-k");
  if (!request.empty()) {
    args.insert(args.end(),
                {"-H", "Expect:", "--data-binary", "@" + rig->dir.Write("req", request)});
  }
  args.push_back((c.via == Via::kTunnelTls ? "https" : "http") + std::string("://127.0.0.1:") +
                 std::to_string(port) + path);
  int status = 0;
  std::string err;
  const std::string out = rig->Curl(args, &status, &err);

  EXPECT_EQ(status, 0) << err << "\nproxy log (end):\n" << rig->ProxyLogTail();
  EXPECT_EQ(out.size(), response.size());
  EXPECT_TRUE(out == response) << "the response body differs";

  ASSERT_TRUE(rig->origin.WaitForBytes(0, 1, 5s));
  const std::string got = rig->origin.Received(0);
  const std::string method = request.empty() ? "GET " : "POST ";
  EXPECT_EQ(got.rfind(method + path + " HTTP/1.1\r\n", 0), 0u) << got.substr(0, 200);
  if (c.via == Via::kForward) {
    EXPECT_NE(got.find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos);
  }
  if (!request.empty()) {
    ASSERT_GE(got.size(), request.size());
    EXPECT_TRUE(got.compare(got.size() - request.size(), request.size(), request) == 0)
        << "the request body differs";
  }

  // The relay took the CONNECT for the right authority and found nothing wrong with our side.
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(rig->WaitAccessLog("\"CONNECT " + authority + " HTTP/2\" 200")) << rig->AccessLog();
  EXPECT_EQ(PeerComplaints(rig->PeerDump()), std::vector<std::string>{});
}

// Large bodies go well past both sides' stream windows (nghttpx grants 65,535 bytes per
// stream, we grant 4 MiB), so they only pass if window updates flow both ways.
INSTANTIATE_TEST_SUITE_P(
    Chain, InteropExchange,
    ::testing::Values(ExchangeCase{"tunnel", Via::kTunnel, 0, 13},
                      ExchangeCase{"tunnel_tls", Via::kTunnelTls, 0, 13},
                      ExchangeCase{"forward", Via::kForward, 0, 13},
                      ExchangeCase{"tunnel_large_download", Via::kTunnel, 0, 9 << 20},
                      ExchangeCase{"forward_large_download", Via::kForward, 0, 9 << 20},
                      ExchangeCase{"tunnel_tls_large_download", Via::kTunnelTls, 0, 9 << 20},
                      ExchangeCase{"tunnel_upload", Via::kTunnel, 3 << 20, 7},
                      ExchangeCase{"forward_upload", Via::kForward, 3 << 20, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What the peer saw of our HTTP/2 side.

TEST_F(Interop, PeerSeesConnectionStartAndTokenOnStreamThree) {
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  Tunnel t(rig->proxyPort(), rig->echo.port());
  ASSERT_TRUE(t.Open());
  EXPECT_EQ(t.Echo("ping"), "ping");

  const std::string dump = rig->PeerDump();
  EXPECT_NE(dump.find("recv SETTINGS frame <length=18, flags=0x00, stream_id=0>\n"
                      "          (niv=3)\n"
                      "          [SETTINGS_ENABLE_PUSH(0x02):0]\n"
                      "          [SETTINGS_INITIAL_WINDOW_SIZE(0x04):4194304]\n"
                      "          [SETTINGS_MAX_HEADER_LIST_SIZE(0x06):10485760]\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\n"
                      "          (window_size_increment=1073741824)"),
            std::string::npos);
  const std::string authority = "127.0.0.1:" + std::to_string(rig->echo.port());
  EXPECT_NE(dump.find("recv (stream_id=3) :authority: " + authority), std::string::npos);
  EXPECT_NE(dump.find("recv (stream_id=3) :method: CONNECT"), std::string::npos);
  EXPECT_NE(dump.find(std::string("recv (stream_id=3) proxy-authorization: PrivacyToken token=") +
                      kToken),
            std::string::npos);
  // The peer's SETTINGS were acknowledged.
  EXPECT_TRUE(rig->WaitPeerDump(
      [](const std::string& d) {
        return d.find("recv SETTINGS frame <length=0, flags=0x01, stream_id=0>") !=
               std::string::npos;
      },
      5s));
  EXPECT_EQ(PeerComplaints(rig->PeerDump()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// The peer's limits and connection life.

TEST_F(Interop, PeerStreamLimitSpreadsTunnelsOverConnections) {
  auto rig = StartRig({.nghttpxExtra = {"--frontend-http2-max-concurrent-streams=4"}});
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  constexpr int kTunnels = 10;
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(std::make_unique<Tunnel>(rig->proxyPort(), rig->echo.port()));
    ASSERT_TRUE(tunnels.back()->Open()) << "tunnel " << i;
    const std::string msg = "first-" + std::to_string(i);
    ASSERT_EQ(tunnels.back()->Echo(msg), msg);
  }
  // All of them stay open at once and carry bytes in a second round.
  for (int i = 0; i < kTunnels; ++i) {
    const std::string msg = "second-" + std::to_string(i) + Body(20000, static_cast<char>(i));
    EXPECT_EQ(tunnels[i]->Echo(msg), msg) << "tunnel " << i;
  }
  // Ten open streams under a limit of four need at least three connections; the peer refused
  // none of our streams.
  EXPECT_GE(rig->ConnectionStarts(), (kTunnels + 3) / 4);
  EXPECT_EQ(PeerComplaints(rig->PeerDump()), std::vector<std::string>{});
}

// Twenty tunnels asked for at once share the first connection (the peer allows 100 streams)
// and each gets back exactly its own bytes while all of them move data at the same time.
TEST_F(Interop, ConcurrentTunnelsKeepTheirBytesApart) {
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  constexpr int kTunnels = 20;
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(std::make_unique<Tunnel>(rig->proxyPort(), rig->echo.port()));
  }
  for (int i = 0; i < kTunnels; ++i) ASSERT_TRUE(tunnels[i]->Open()) << "tunnel " << i;
  std::vector<std::string> sent;
  for (int i = 0; i < kTunnels; ++i) {
    sent.push_back(Body(64 * 1024, static_cast<char>('A' + i)));
    ASSERT_TRUE(tunnels[i]->Send(sent.back()));
  }
  for (int i = 0; i < kTunnels; ++i) {
    const std::string back = tunnels[i]->Read(sent[i].size());
    EXPECT_TRUE(back == sent[i]) << "tunnel " << i << ": " << back.size() << " bytes back";
  }
  EXPECT_EQ(rig->ConnectionStarts(), 1);
  EXPECT_EQ(PeerComplaints(rig->PeerDump()), std::vector<std::string>{});
}

// nghttpx reloading its configuration sends GOAWAY on our connection (first with the highest
// stream id, then with the last one it took) and serves the open stream to its end; new
// connections go to the new worker.
TEST_F(Interop, GracefulGoawayKeepsOpenTunnelAndNextStreamDialsAnew) {
  auto rig = StartRig({.nghttpxExtra = {}, .nghttpxWorkers = true});
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  Tunnel open(rig->proxyPort(), rig->echo.port());
  ASSERT_TRUE(open.Open());
  ASSERT_EQ(open.Echo("before"), "before");

  ASSERT_EQ(::kill(rig->nghttpx->pid(), SIGHUP), 0);
  ASSERT_TRUE(rig->WaitPeerDump(
      [](const std::string& d) { return FrameErrors(d, "send", "GOAWAY").size() >= 2; }, 20s))
      << rig->PeerDump();
  EXPECT_EQ(open.Echo("after-goaway"), "after-goaway");

  rig->origin.httpResponse = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew-conn\n";
  int status = 0;
  std::string err;
  const std::string out =
      rig->Curl({"--proxytunnel", "http://" + rig->origin.address() + "/"}, &status, &err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(out, "new-conn\n");
  EXPECT_EQ(rig->ConnectionStarts(), 2);

  // The old stream still works after the new one was served.
  EXPECT_EQ(open.Echo("still-open"), "still-open");
  EXPECT_EQ(FrameErrors(rig->PeerDump(), "send", "GOAWAY"),
            (std::vector<std::string>{"NO_ERROR", "NO_ERROR"}));
  EXPECT_EQ(PeerComplaints(rig->PeerDump()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// How tunnels end against the peer.

// The destination answers and ends its side while the client is silent: the client reads the
// end, then closes, and the proxy gives back the tunnel's descriptor.
TEST_F(Interop, DestinationEndReachesTheClientAndTheTunnelIsGivenBack) {
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  rig->origin.httpResponse = "HTTP/1.0 200 OK\r\n\r\nclose-delimited body";
  const int pid = rig->proxy->proc->pid();
  {
    // The first tunnel brings up the pool's relay connection.
    std::string answer;
    auto warm = testsupport::ConnectThrough(rig->proxyPort(), rig->echo.address(), "", &answer);
    ASSERT_TRUE(warm);
    ASSERT_EQ(warm->Send("x") ? warm->Read(1, 10s) : "", "x");
    warm->ResetClose();
  }
  const int base = testsupport::WaitFdsAtMost(pid, testsupport::OpenFds(pid) - 1, 5s);
  std::string answer;
  auto c = testsupport::ConnectThrough(rig->proxyPort(), rig->origin.address(), "", &answer);
  ASSERT_TRUE(c);
  ASSERT_EQ(answer, testsupport::kTunnelOpen);
  ASSERT_TRUE(c->Send("GET / HTTP/1.0\r\n\r\n"));
  std::string body;
  EXPECT_EQ(c->WaitEnd(10s, &body), testsupport::TcpClient::End::kEof) << rig->ProxyLogTail();
  EXPECT_EQ(body, rig->origin.httpResponse);
  c.reset();
  EXPECT_LE(testsupport::WaitFdsAtMost(pid, base, 10s), base) << rig->ProxyLogTail();
  EXPECT_TRUE(rig->proxy->proc->Running()) << rig->ProxyLogTail();
}

// A tunnel to the rig's echo through which "ping" came back, after which the client ended its
// sending side; none (and a test failure) when that did not go so.
std::unique_ptr<testsupport::TcpClient> EchoedThenEnded(InteropRig& rig) {
  std::string answer;
  auto c = testsupport::ConnectThrough(rig.proxyPort(), rig.echo.address(), "", &answer);
  if (!c || answer != testsupport::kTunnelOpen || !c->Send("ping") || c->Read(4, 10s) != "ping") {
    ADD_FAILURE() << "no echoing tunnel; the proxy answered " << ::testing::PrintToString(answer)
                  << "\n"
                  << rig.ProxyLogTail();
    return nullptr;
  }
  c->ShutdownWrite();
  return c;
}

// The client sends to an echo destination and ends its side: the end travels as END_STREAM
// after the bytes (the peer's frame dump shows it).
TEST_F(Interop, ClientEndTravelsAsEndStream) {
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  auto c = EchoedThenEnded(*rig);
  ASSERT_TRUE(c);
  EXPECT_TRUE(rig->WaitPeerDump(
      [](const std::string& d) {
        return std::regex_search(d,
                                 std::regex("recv DATA frame <length=0, flags=0x01, stream_id=3>"));
      },
      5s))
      << rig->PeerDump();
  c->ResetClose();
}

// Once the peer passes a client's end on to the destination, the echo's own end comes back to
// the client as the end of its tunnel. The peer installed here (nghttpx 1.52 in front of
// tinyproxy) keeps the end to itself, and then the test says so as a skip.
TEST_F(Interop, ClientEndPassedOnBringsTheDestinationEndBack) {
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  auto c = EchoedThenEnded(*rig);
  ASSERT_TRUE(c);
  if (!rig->echo.WaitForEnd(0, 2s)) {
    c->ResetClose();
    GTEST_SKIP() << "this peer does not pass the client's END_STREAM on to the destination";
  }
  EXPECT_EQ(c->WaitEnd(10s), testsupport::TcpClient::End::kEof);
  c->ResetClose();
}

// Bytes the client sends right behind its CONNECT go out ahead of the relay's answer; the
// peer takes them and passes them on once its destination's connection is up.
TEST_F(Interop, BytesAheadOfTheAnswerReachTheDestination) {
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  testsupport::TcpClient c(rig->proxyPort());
  ASSERT_TRUE(c.ok());
  const std::string ahead = testsupport::SeededPattern(20000, 7);
  const std::string dest = rig->echo.address();
  ASSERT_TRUE(c.Send("CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n\r\n" + ahead));
  EXPECT_EQ(c.Read(testsupport::kTunnelOpen.size(), 10s), testsupport::kTunnelOpen);
  EXPECT_TRUE(c.Read(ahead.size(), 10s) == ahead) << rig->PeerDump();
  const std::string dump = rig->PeerDump();
  const size_t data = dump.find("recv DATA frame <length=");
  const size_t answer = dump.find("send HEADERS frame <");
  ASSERT_NE(data, std::string::npos) << dump;
  ASSERT_NE(answer, std::string::npos) << dump;
  ::testing::Test::RecordProperty("peerGotDataBeforeAnswering", data < answer ? 1 : 0);
  EXPECT_EQ(PeerComplaints(dump), std::vector<std::string>{});
  c.ResetClose();
}

// nghttpx drops an idle connection after its read timeout (no GOAWAY); the next tunnel gets a
// fresh connection.
// nghttpx drops an idle connection after its read timeout, and the start-up connection (which
// never sends a connection preface) after its first-request timeout. Each time the proxy closes
// its side at once: no socket to the relay stays in CLOSE-WAIT, and the next tunnel gets a fresh
// connection.
TEST_F(Interop, IdleConnectionDroppedByRelayIsReplaced) {
  auto rig = StartRig(
      {.nghttpxExtra = {"--frontend-http2-read-timeout=2s", "--frontend-read-timeout=2s"}});
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  const int pid = rig->proxy->proc->pid();
  const auto closeWait = [&] {
    return testsupport::SocketsToPort(pid, rig->tlsPort, testsupport::kCloseWait);
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) std::this_thread::sleep_for(5s);  // well past the peer's idle timeouts
    EXPECT_EQ(closeWait(), 0) << "round " << round << ": sockets to the relay in CLOSE-WAIT";
    int status = 0;
    std::string err;
    const std::string out = rig->Curl({"http://" + rig->origin.address() + "/idle"}, &status, &err);
    EXPECT_EQ(status, 0) << "round " << round << ": " << err;
    EXPECT_EQ(out, "hello") << "round " << round;
  }
  EXPECT_EQ(rig->ConnectionStarts(), 2);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(closeWait(), 0) << "sockets to the relay in CLOSE-WAIT";
  EXPECT_EQ(testsupport::SocketsToPort(pid, rig->tlsPort), 0) << "sockets to the relay";
}

// A CONNECT the relay refuses (tinyproxy allows only the rig's origin ports): the proxy has
// already answered 200 and passes on what the relay sent; the refused stream leaves the
// connection usable for the next tunnel.
TEST_F(Interop, RelayRefusalIsPassedOnAndConnectionStaysUsable) {
  auto rig = StartRig();
  ASSERT_TRUE(rig->error.empty()) << rig->error;
  {
    Tunnel refused(rig->proxyPort(), rig->refusedPort);
    ASSERT_TRUE(refused.Open());
    const std::string page = refused.ReadUntil("403");
    EXPECT_NE(page.find("403"), std::string::npos) << page;
  }
  EXPECT_TRUE(rig->WaitAccessLog("\"CONNECT 127.0.0.1:" + std::to_string(rig->refusedPort) +
                                 " HTTP/2\" 403"))
      << rig->AccessLog();

  Tunnel next(rig->proxyPort(), rig->echo.port());
  ASSERT_TRUE(next.Open());
  EXPECT_EQ(next.Echo("after-refusal"), "after-refusal");
  EXPECT_EQ(rig->ConnectionStarts(), 1);
  EXPECT_EQ(PeerComplaints(rig->PeerDump()), std::vector<std::string>{});
}

}  // namespace
