/*
 * Builds the metrics page as one string: front-end counters, relay counters, process figures, then
 * the build information. Each section function opens a family on the shared Page and then adds its
 * samples, so a Family call has to come before its Sample calls and two families must not be
 * mixed. Counters are read straight from the live structures, with no snapshot or lock, so
 * rendering belongs on the thread that bumps them. Apart from the start time, the process figures
 * are asked of the kernel on each call.
 */
#include "proxy/metrics_page.h"

#include "http2/relay_metrics.h"
#include "proxy/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace proxy {

namespace {

// When the process started, as wall-clock seconds; taken while static objects are made.
const double kStartSeconds =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Indexed by the value of Road, so the order must follow the enum. Tunnel arrays use the first
// kRoads entries only, which leaves out "none".
constexpr std::string_view kRoadNames[] = {"connect", "forward", "socks5", "none"};
// Same order as SetupFailure; a new reason needs its word here and a higher kSetupFailures, or the
// loop over the names goes wrong.
constexpr std::string_view kSetupFailureNames[] = {"refused_port", "no_tunnel", "relay_status",
                                                   "response_timeout", "client_left"};
constexpr std::string_view kAuthFailureNames[] = {"missing", "wrong"};
// Paired by position with connectionsEnded of the relay metrics; it needs at least
// http2::kRelayConnEnds entries.
constexpr std::string_view kRelayConnEndNames[] = {"idle_close", "goaway", "keepalive_timeout",
                                                   "error"};

// Gives the shortest text that reads back as the same double, whatever the locale: 0.0025 becomes
// "0.0025" and 30 becomes "30". Such text fits well within 64 bytes, so the error code is not
// looked at.
std::string number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Collects the text of the page. It remembers the current family's name, which Sample puts in
// front of each line.
class Page {
 public:
  // Starts a family: its HELP and TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // Only a view is kept, so the name must outlive the family's samples; the callers here pass
    // string literals.
    name_ = name;
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // One sample of the current family; |suffix| follows the family name ("_bucket", ...).
  void Sample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              const std::string& value, std::string_view suffix = {}) {
    out_.append(name_).append(suffix);
    // Without labels the braces are left out: the line is "name value" rather than "name{} value".
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        // Label values here are fixed words and numbers: nothing needs escaping.
        out_.append(k).append("=\"").append(v).append("\"");
      }
      out_ += '}';
    }
    out_.append(" ").append(value).append("\n");
  }
  // For integers. A std::string argument still picks the overload above, because a non-template
  // wins an equal match. Doubles should go through number() first, as std::to_string would cut
  // them to six decimals: 0.0000004 would become "0.000000".
  template <typename T>
  void Sample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, T v) {
    Sample(labels, std::to_string(v));
  }

  // Moves the text out, so the page is finished after this call.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::string_view name_;
};

// One sample per road of a per-road array.
template <typename Array>
void perRoad(Page& p, const Array& values, size_t roads) {
  // Neither index is checked, so |roads| must not exceed the size of |values| or of kRoadNames.
  for (size_t i = 0; i < roads; ++i) p.Sample({{"road", kRoadNames[i]}}, values[i]);
}

// Counts the entries of /proc/self/fd, where each open descriptor is one name. Gives 0 when the
// directory cannot be opened, for instance because no descriptor is left.
int openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // With 0, 1 and 2 open, the listing also shows the descriptor opendir took, so n is 4 and the
  // result 3.
  return n - 1;  // the directory's own descriptor
}

// The second field of statm is the resident size in pages: 1000 pages of 4096 bytes give 4096000.
// A file that cannot be opened or parsed gives 0.
long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

void processFamilies(Page& p) {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are added up separately: 1 s 600000 us of user time and 0 s 700000 us
  // of system time give 1 + 1.3 = 2.3.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  p.Family("process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
  p.Sample({}, number(cpu));
  p.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  p.Sample({}, residentBytes());
  p.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  p.Sample({}, openFds());
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  p.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  // The soft limit, which is the one that makes opening a descriptor fail; the process may raise
  // it up to the hard limit.
  p.Sample({}, static_cast<uint64_t>(rl.rlim_cur));
  p.Family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  p.Sample({}, number(kStartSeconds));
}

void frontendFamilies(Page& p, const Metrics& m) {
  p.Family("relay_proxy_client_connections_accepted_total", "counter",
           "Client connections accepted, by the road of their first request (none: counted "
           "when a connection ends before one).");
  perRoad(p, m.connectionsAccepted, kConnRoads);
  p.Family("relay_proxy_client_connections_open", "gauge",
           "Client connections open, by the road of their first request.");
  perRoad(p, m.connectionsOpen, kConnRoads);
  p.Family("relay_proxy_tunnels_opened_total", "counter", "Tunnels opened through the relay.");
  perRoad(p, m.tunnelsOpened, kRoads);
  p.Family("relay_proxy_tunnels_open", "gauge", "Tunnels open through the relay.");
  perRoad(p, m.tunnelsOpen, kRoads);
  p.Family("relay_proxy_tunnel_setup_failures_total", "counter",
           "Tunnel set-ups that failed, by reason.");
  for (size_t i = 0; i < kSetupFailures; ++i) {
    p.Sample({{"reason", kSetupFailureNames[i]}}, m.setupFailures[i]);
  }
  p.Family("relay_proxy_auth_failures_total", "counter",
           "Proxy authentication failures, by road and kind.");
  for (size_t r = 0; r < kRoads; ++r) {
    for (size_t k = 0; k < kAuthFailures; ++k) {
      p.Sample({{"road", kRoadNames[r]}, {"kind", kAuthFailureNames[k]}}, m.authFailures[r][k]);
    }
  }
  p.Family("relay_proxy_sent_to_destinations_bytes_total", "counter",
           "Bytes from clients passed on towards their destinations.");
  p.Sample({}, m.bytesToDestinations);
  p.Family("relay_proxy_sent_to_clients_bytes_total", "counter",
           "Bytes from destinations passed on to clients.");
  p.Sample({}, m.bytesToClients);
  p.Family("relay_proxy_tunnel_setup_duration_seconds", "histogram",
           "Time from a request read to the relay's response headers.");
  // Buckets on the page are cumulative, while Histogram stores them apart. After observations of
  // 0.003 s and 0.2 s, le="0.0025" shows 0, le="0.005" to le="0.1" show 1, and le="0.25" and up
  // show 2.
  for (size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    // A named string, because the label pair holds only a view of it.
    const std::string le = number(Histogram::kBounds[i]);
    p.Sample({{"le", le}}, std::to_string(m.setupSeconds.CumulativeCount(i)), "_bucket");
  }
  // Taken from the total count, because a duration above the last bound, such as 40 s, is in no
  // bucket. It therefore equals the "_count" sample below.
  p.Sample({{"le", "+Inf"}}, std::to_string(m.setupSeconds.Count()), "_bucket");
  p.Sample({}, number(m.setupSeconds.Sum()), "_sum");
  p.Sample({}, std::to_string(m.setupSeconds.Count()), "_count");
  p.Family("relay_proxy_accept_errors_total", "counter", "Failed accepts of client connections.");
  p.Sample({}, m.acceptErrors);
  p.Family("relay_proxy_half_closed_guard_resets_total", "counter",
           "Half-closed tunnels reset because their open direction stayed silent.");
  p.Sample({}, m.guardResets);
  p.Family("relay_proxy_access_log_dropped_lines_total", "counter",
           "Access log lines dropped because the log's buffer was full.");
  p.Sample({}, m.accessLogDropped);
}

void relayFamilies(Page& p, const http2::RelayMetrics& m) {
  p.Family("relay_proxy_relay_connections_open", "gauge", "HTTP/2 connections to the relay open.");
  p.Sample({}, m.connectionsOpen);
  p.Family("relay_proxy_relay_dials_total", "counter", "TLS dials to the relay, by result.");
  p.Sample({{"result", "ok"}}, m.dialsOk);
  p.Sample({{"result", "failed"}}, m.dialsFailed);
  p.Family("relay_proxy_relay_connections_ended_total", "counter",
           "HTTP/2 connections to the relay that ended, by cause.");
  for (size_t i = 0; i < http2::kRelayConnEnds; ++i) {
    p.Sample({{"cause", kRelayConnEndNames[i]}}, m.connectionsEnded[i]);
  }
  p.Family("relay_proxy_relay_streams_open", "gauge", "Tunnel streams open on relay connections.");
  p.Sample({}, m.streamsOpen);
}

}  // namespace

std::string renderMetrics() {
  Page p;
  frontendFamilies(p, metrics());
  relayFamilies(p, http2::relayMetrics());
  processFamilies(p);
  p.Family("relay_proxy_build_info", "gauge", "The program's version; the value is always 1.");
  // The version travels as a label since a sample's value must be a number.
  p.Sample({{"version", RELAY_PROXY_VERSION}}, 1);
  return p.Take();
}

}  // namespace proxy
