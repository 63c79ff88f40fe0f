// The metrics endpoint of the proxy process, read as a monitoring system reads it: the page
// parses (promtool), a known sequence of tunnels, refusals and failed logins shows as exact
// counts, counters only grow, gauges come back once every tunnel has ended, and a real
// Prometheus server scraping the port every second reports the same counts.
#include "support/observed_proxy.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::FreePort;
using testsupport::kGoodLogin;
using testsupport::kWrongLogin;
using testsupport::ObservedProxy;
using testsupport::Process;
using testsupport::TcpClient;

// Sends one request with |method| for |path| to 127.0.0.1:|port|; the whole response.
std::string HttpRequest(int port, const std::string& method, const std::string& path) {
  TcpClient c(port);
  if (!c.ok()) return "<connect failed>";
  c.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string out;
  c.WaitEnd(10s, &out);
  return out;
}

// The proxy's client port listens before the relay connection is made; the metrics endpoint
// only after it. Waits (bounded) until |port| answers; false when it never did.
bool WaitForEndpoint(int port) {
  for (int i = 0; i < 400; ++i) {
    if (HttpRequest(port, "GET", "/metrics").rfind("HTTP/1.1 200", 0) == 0) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::string Body(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// A page's samples ("name{labels}" -> value) and the type of each family.
struct Page {
  std::string text;
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;

  double operator[](const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
  // The family a sample key belongs to ("x_bucket{...}" -> "x" for a histogram).
  std::string FamilyOf(const std::string& key) const {
    const std::string name = key.substr(0, key.find('{'));
    if (types.count(name)) return name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s(suffix);
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        return name.substr(0, name.size() - s.size());
      }
    }
    return name;
  }
};

Page Scrape(int port) {
  Page p;
  p.text = Body(HttpRequest(port, "GET", "/metrics"));
  std::istringstream lines(p.text);
  const std::regex type(R"(^# TYPE (\S+) (\S+)$)"), sample(R"(^(\S+) (\S+)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      p.types[m[1]] = m[2];
    } else if (line.empty() || line[0] == '#') {
      continue;
    } else if (std::regex_match(line, m, sample)) {
      p.samples[m[1]] = std::stod(m[2]);
    }
  }
  return p;
}

// promtool's verdict on |page|: empty when it accepts the page, else what it said.
std::string PromtoolProblems(const std::string& page) {
  testsupport::TempDir dir;
  const std::string file = dir.Write("page.txt", page);
  Process p({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < '" + file + "'"});
  const std::optional<int> status = p.Wait(30s);
  if (status == 0) return "";
  return "status " + (status ? std::to_string(*status) : "none") + ": " + p.Stdout() + p.Stderr();
}

// The counts that RunKnownSequence() makes, sample key -> value.
std::map<std::string, double> KnownCounts() {
  return {
      {R"(relay_proxy_tunnels_opened_total{road="connect"})", 2},
      {R"(relay_proxy_tunnels_opened_total{road="forward"})", 1},
      {R"(relay_proxy_tunnels_opened_total{road="socks5"})", 1},
      {R"(relay_proxy_tunnel_setup_failures_total{reason="refused_port"})", 1},
      {R"(relay_proxy_tunnel_setup_failures_total{reason="no_tunnel"})", 0},
      {R"(relay_proxy_tunnel_setup_failures_total{reason="relay_status"})", 1},
      {R"(relay_proxy_tunnel_setup_failures_total{reason="client_left"})", 0},
      {R"(relay_proxy_auth_failures_total{road="connect",kind="missing"})", 1},
      {R"(relay_proxy_auth_failures_total{road="connect",kind="wrong"})", 1},
      {R"(relay_proxy_auth_failures_total{road="forward",kind="missing"})", 0},
      {R"(relay_proxy_auth_failures_total{road="socks5",kind="wrong"})", 1},
      {R"(relay_proxy_client_connections_accepted_total{road="connect"})", 6},
      {R"(relay_proxy_client_connections_accepted_total{road="forward"})", 1},
      {R"(relay_proxy_client_connections_accepted_total{road="socks5"})", 2},
      // Every stream the relay answered, refused or not.
      {"relay_proxy_tunnel_setup_duration_seconds_count", 5},
  };
}

constexpr size_t kEchoBytes = 1000 + 3000 + 500;

// Two CONNECT tunnels, a refused port, a missing and a wrong login, a relay refusal, one
// forwarded request, one SOCKS5 tunnel and one SOCKS5 login that fails; each finished.
void RunKnownSequence(ObservedProxy& rig) {
  using testsupport::kTunnelOpen;
  const std::string open(kTunnelOpen);
  EXPECT_EQ(rig.Connect(rig.EchoDest(), kGoodLogin, testsupport::SeededPattern(1000, 1)), open);
  EXPECT_EQ(rig.Connect(rig.EchoDest(), kGoodLogin, testsupport::SeededPattern(3000, 2)), open);
  EXPECT_THAT(rig.Connect("127.0.0.1:25", kGoodLogin), HasSubstr(" 401 "));
  EXPECT_THAT(rig.Connect(rig.EchoDest(), ""), HasSubstr(" 407 "));
  EXPECT_THAT(rig.Connect(rig.EchoDest(), kWrongLogin), HasSubstr(" 401 "));
  EXPECT_EQ(rig.Connect(rig.ClosedDest(), kGoodLogin), open);
  EXPECT_THAT(rig.Get("http://127.0.0.1:" + std::to_string(rig.http.port()) + "/x", kGoodLogin),
              HasSubstr("hello"));
  auto socks = testsupport::Socks5Connect(rig.proxy->listenPort, rig.echo.port(), "user", "secret");
  ASSERT_EQ(socks.reply, 0);
  EXPECT_TRUE(testsupport::Echoes(*socks.client, testsupport::SeededPattern(500, 3)));
  socks.client->ShutdownWrite();
  EXPECT_EQ(socks.client->WaitEnd(10s), TcpClient::End::kEof);
  EXPECT_EQ(
      testsupport::Socks5Connect(rig.proxy->listenPort, rig.echo.port(), "user", "x").authStatus,
      1);
}

// Waits (bounded) until every gauge of the page is back at its value in |baseline|.
Page WaitForGaugesAt(int port, const Page& baseline) {
  Page p;
  for (int i = 0; i < 100; ++i) {
    p = Scrape(port);
    bool same = true;
    for (const auto& [key, v] : baseline.samples) {
      const std::string family = p.FamilyOf(key);
      if (family.rfind("relay_proxy_", 0) != 0 || p.types[family] != "gauge" ||
          family == "relay_proxy_relay_connections_open") {
        continue;
      }
      if (p[key] != v) same = false;
    }
    if (same) break;
    std::this_thread::sleep_for(50ms);
  }
  return p;
}

TEST(Metrics, EndpointServesOnlyGetOfMetrics) {
  const int port = FreePort();
  ObservedProxy rig({"-listenMetricsPort", std::to_string(port)});
  ASSERT_TRUE(rig.proxy->ready) << rig.proxy->proc->Stdout();
  ASSERT_TRUE(WaitForEndpoint(port)) << rig.proxy->proc->Stdout();
  struct Case {
    const char* method;
    const char* path;
    const char* statusLine;
    const char* header;  // a header the answer must hold
  };
  for (const Case& c : {
           Case{"GET", "/metrics", "HTTP/1.1 200 OK\r\n",
                "Content-Type: text/plain; version=0.0.4\r\n"},
           Case{"GET", "/metrics?x=1", "HTTP/1.1 200 OK\r\n", "relay_proxy_build_info{"},
           Case{"HEAD", "/metrics", "HTTP/1.1 200 OK\r\n", "version=0.0.4"},
           Case{"POST", "/metrics", "HTTP/1.1 405 Method Not Allowed\r\n", "Allow: GET, HEAD\r\n"},
           Case{"GET", "/", "HTTP/1.1 404 Not Found\r\n", "404 page not found"},
           Case{"GET", "/metrics/x", "HTTP/1.1 404 Not Found\r\n", "404 page not found"},
       }) {
    const std::string got = HttpRequest(port, c.method, c.path);
    EXPECT_EQ(got.substr(0, got.find("\r\n") + 2), c.statusLine) << c.method << " " << c.path;
    EXPECT_THAT(got, HasSubstr(c.header)) << c.method << " " << c.path;
  }
}

TEST(Metrics, KnownTrafficShowsAsExactCountsAndGaugesComeBack) {
  const int port = FreePort();
  ObservedProxy rig({"-listenMetricsPort", std::to_string(port)});
  ASSERT_TRUE(rig.proxy->ready) << rig.proxy->proc->Stdout();
  ASSERT_TRUE(WaitForEndpoint(port)) << rig.proxy->proc->Stdout();
  const Page before = Scrape(port);
  ASSERT_EQ(PromtoolProblems(before.text), "") << before.text;
  // The families every page has.
  for (const char* family :
       {"relay_proxy_client_connections_open", "relay_proxy_tunnels_open",
        "relay_proxy_relay_connections_open", "relay_proxy_relay_streams_open",
        "relay_proxy_relay_dials_total", "relay_proxy_relay_connections_ended_total",
        "relay_proxy_sent_to_destinations_bytes_total", "relay_proxy_accept_errors_total",
        "relay_proxy_half_closed_guard_resets_total", "relay_proxy_tunnel_setup_duration_seconds",
        "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds", "process_start_time_seconds", "relay_proxy_build_info"}) {
    EXPECT_TRUE(before.types.count(family)) << family;
  }
  EXPECT_EQ(before[R"(relay_proxy_build_info{version="0.1.0"})"], 1);
  EXPECT_GE(before[R"(relay_proxy_relay_dials_total{result="ok"})"], 1);
  EXPECT_GT(before["process_open_fds"], 0);

  RunKnownSequence(rig);
  const Page after = WaitForGaugesAt(port, before);
  ASSERT_EQ(PromtoolProblems(after.text), "") << after.text;

  for (const auto& [key, want] : KnownCounts()) {
    EXPECT_EQ(after[key] - before[key], want) << key;
  }
  // The bytes each way: what the echo tunnels carried, the request as the origin got it, the
  // origin's response as the client got it.
  EXPECT_EQ(after["relay_proxy_sent_to_destinations_bytes_total"] -
                before["relay_proxy_sent_to_destinations_bytes_total"],
            static_cast<double>(kEchoBytes + rig.http.Received(0).size()));
  EXPECT_EQ(after["relay_proxy_sent_to_clients_bytes_total"] -
                before["relay_proxy_sent_to_clients_bytes_total"],
            static_cast<double>(kEchoBytes + rig.http.httpResponse.size()));
  for (const auto& [key, v] : before.samples) {
    const std::string family = after.FamilyOf(key);
    const std::string type = after.types.at(family);
    if (type == "counter" || type == "histogram") {
      EXPECT_GE(after[key], v) << key << " went down";
    } else if (family.rfind("relay_proxy_", 0) == 0 &&
               family != "relay_proxy_relay_connections_open") {
      // (The pool keeps a spare relay connection once it has made one.)
      EXPECT_EQ(after[key], v) << key << " is not back where it was";
    }
  }
}

// A URL-encoded Prometheus query for the families whose counts RunKnownSequence() fixes.
constexpr char kCountsQuery[] =
    "%7B__name__%3D~%22relay_proxy_(tunnels_opened%7Ctunnel_setup_failures%7Cauth_failures%7C"
    "client_connections_accepted)_total%22%7D";

// |key| ("name{b="1",a="2"}") with its labels in name order, as Prometheus gives them.
std::string SortedLabels(const std::string& key) {
  const size_t brace = key.find('{');
  if (brace == std::string::npos) return key;
  std::vector<std::string> labels;
  std::istringstream in(key.substr(brace + 1, key.size() - brace - 2));
  for (std::string l; std::getline(in, l, ',');) labels.push_back(l);
  std::sort(labels.begin(), labels.end());
  std::string out = key.substr(0, brace + 1);
  for (size_t i = 0; i < labels.size(); ++i) out += (i ? "," : "") + labels[i];
  return out + "}";
}

// The vector a query answered, as sample keys in the page's form ("name{labels}", the labels in
// name order), without the labels Prometheus adds (job, instance).
std::map<std::string, double> QueryResult(const std::string& json) {
  std::map<std::string, double> out;
  const std::regex result(R"re(\{"metric":\{([^}]*)\},"value":\[[^,]*,"([^"]*)"\]\})re");
  const std::regex label(R"re("([^"]+)":"([^"]*)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), result);
       it != std::sregex_iterator(); ++it) {
    const std::string labels = (*it)[1];
    std::string name, rest;
    for (auto l = std::sregex_iterator(labels.begin(), labels.end(), label);
         l != std::sregex_iterator(); ++l) {
      const std::string k = (*l)[1], v = (*l)[2];
      if (k == "__name__") {
        name = v;
      } else if (k != "job" && k != "instance") {
        rest += (rest.empty() ? "" : ",") + k + "=\"" + v + "\"";
      }
    }
    out[name + (rest.empty() ? "" : "{" + rest + "}")] = std::stod((*it)[2]);
  }
  return out;
}

TEST(Metrics, PrometheusServerScrapesTheExactCounts) {
  const int metricsPort = FreePort();
  ObservedProxy rig({"-listenMetricsPort", std::to_string(metricsPort)});
  ASSERT_TRUE(rig.proxy->ready) << rig.proxy->proc->Stdout();
  ASSERT_TRUE(WaitForEndpoint(metricsPort)) << rig.proxy->proc->Stdout();

  testsupport::TempDir dir;
  const std::string config =
      dir.Write("prometheus.yml",
                "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: relay-proxy\n    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                    std::to_string(metricsPort) + "']\n");
  const int webPort = FreePort();
  Process prometheus({"/usr/bin/prometheus", "--config.file=" + config,
                      "--storage.tsdb.path=" + dir.path() + "/data",
                      "--web.listen-address=127.0.0.1:" + std::to_string(webPort)});
  bool ready = false;
  for (int i = 0; i < 300 && prometheus.Running() && !ready; ++i) {
    ready = HttpRequest(webPort, "GET", "/-/ready").rfind("HTTP/1.1 200", 0) == 0;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready) << prometheus.Stderr();

  RunKnownSequence(rig);

  // The server reports the counts once a scrape after the sequence went in.
  std::map<std::string, double> got;
  bool matched = false;
  for (int i = 0; i < 60 && !matched; ++i) {
    got = QueryResult(
        HttpRequest(webPort, "GET", std::string("/api/v1/query?query=") + kCountsQuery));
    matched = true;
    for (const auto& [key, want] : KnownCounts()) {
      if (key.rfind("relay_proxy_tunnel_setup_duration", 0) == 0) continue;
      if (got.count(SortedLabels(key)) == 0 || got[SortedLabels(key)] != want) matched = false;
    }
    if (!matched) std::this_thread::sleep_for(500ms);
  }
  for (const auto& [key, want] : KnownCounts()) {
    if (key.rfind("relay_proxy_tunnel_setup_duration", 0) == 0) continue;
    EXPECT_EQ(got[SortedLabels(key)], want) << key;
  }
  prometheus.Kill(15);
}

}  // namespace
