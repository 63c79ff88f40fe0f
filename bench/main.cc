// relay-bench: load tool for HTTP proxies.
//
//   relay-bench origin [--host 127.0.0.1] [--port N]
//   relay-bench load --origin-port N [--proxy-port N] [--pid PID] [--relay-pid PID]
//                    [--bulk-mib N] [--parallel-mib N] [--parallel 50,500] [--latency-count N]
//                    [--idle 0,1000,10000] [--keepalive-count N] [--keepalive-conns 1,20]
//                    [--tests download,upload,latency,parallel,idle,keepalive,burst]
//                    [--protocol connect|socks5] [--prefix NAME_] [--relay-rtt-ms N]
//                    [--burst 50] [--burst-hold 82] [--burst-close 60] [--burst-settle-ms N]
//                    [--burst-spare-wait-ms N]
//   relay-bench delay --target-port N [--port N] [--delay-us N] [--dial-extra-ms N]
//   relay-bench tls-front --target-port N --cert PEM --key PEM [--port N]
//
// Without --proxy-port the load goes straight to the origin (the ceiling of plain TCP); the
// keepalive test then sends its requests in origin form.
#include "bench.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace {

// Turns the command line into one call of RunOrigin, RunDelay, RunTlsFront or RunLoad and hands
// its result back as the exit status. The first argument picks the mode; the rest is read as name
// and value pairs, and a repeated option keeps its last value. A problem found on the way ends in
// Usage, which does not return, so a mode starts only after its whole command line has been read.
constexpr char kUsage[] =
    "usage: relay-bench origin [--host H] [--port N]\n"
    "       relay-bench load --origin-port N [--proxy-port N] [--pid PID] [--relay-pid PID]\n"
    "                        [--bulk-mib N] [--parallel-mib N] [--parallel 50,500]\n"
    "                        [--latency-count N] [--idle 0,1000,10000] [--keepalive-count N]\n"
    "                        [--keepalive-conns 1,20]\n"
    "                        [--tests download,upload,latency,parallel,idle,keepalive,burst]\n"
    "                        [--protocol connect|socks5] [--prefix NAME_] [--relay-rtt-ms N]\n"
    "                        [--burst 50] [--burst-hold 82] [--burst-close 60]\n"
    "                        [--burst-settle-ms N] [--burst-spare-wait-ms N]\n"
    "       relay-bench delay --target-port N [--port N] [--delay-us N] [--dial-extra-ms N]\n"
    "       relay-bench tls-front --target-port N --cert PEM --key PEM [--port N]\n";

// Callers rely on this not returning: they have no error path of their own and go on as if the
// check had passed. Exit status 2 marks a bad command line.
[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr, "relay-bench: %s\n%s", problem, kUsage);
  std::exit(2);
}

// Reads a whole decimal text as a number of zero or more. strtol stops at the first character it
// can't use, so "12x" leaves end at 'x' and is refused, as is "-1".
long Number(const std::string& text) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol then leaves end on the terminator, which looks like
  // a complete parse of 0.
  if (text.empty() || *end != '\0' || v < 0) Usage("bad number");
  return v;
}

// Cuts at commas and drops empty parts, so "50,,500," gives "50" and "500", and an empty text
// gives an empty list. Spaces are kept.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// One bad part ends the program through Number; no partial list comes back.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> out;
  for (const auto& p : Split(text)) out.push_back(static_cast<int>(Number(p)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed would otherwise kill the process; with the signal
  // ignored the write returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) Usage("missing mode");
  std::string_view mode = argv[1];
  // The loops below step by two and read argv[i + 1] unchecked, which holds only for an even
  // count. "origin --port" has argc 3, leaves 1 and is refused here.
  if ((argc - 2) % 2 != 0) Usage("missing value");
  if (mode == "origin") {
    std::string host = "127.0.0.1";
    // Port 0 lets the system pick a free port; Listen prints the one it got.
    long port = 0;
    for (int i = 2; i < argc; i += 2) {
      std::string_view f = argv[i];
      if (f == "--host") {
        host = argv[i + 1];
      } else if (f == "--port") {
        port = Number(argv[i + 1]);
      } else {
        Usage("unknown option");
      }
    }
    return bench::RunOrigin(host, static_cast<uint16_t>(port));
  }
  if (mode == "delay") {
    long port = 0, target = 0, delay = 0, dialExtra = 0;
    for (int i = 2; i < argc; i += 2) {
      std::string_view f = argv[i];
      // Every option of this mode takes a number, so the value is parsed before the name is looked
      // at. An unknown option with a text value is therefore reported as a bad number.
      long v = Number(argv[i + 1]);
      if (f == "--port") {
        port = v;
      } else if (f == "--target-port") {
        target = v;
      } else if (f == "--delay-us") {
        delay = v;
      } else if (f == "--dial-extra-ms") {
        dialExtra = v;
      } else {
        Usage("unknown option");
      }
    }
    // Zero stands for "not given", so an explicit 0 is refused too.
    if (target == 0) Usage("--target-port is required");
    return bench::RunDelay(static_cast<uint16_t>(port), static_cast<uint16_t>(target),
                           static_cast<int>(delay), static_cast<int>(dialExtra));
  }
  if (mode == "tls-front") {
    long port = 0, target = 0;
    std::string cert, key;
    for (int i = 2; i < argc; i += 2) {
      std::string_view f = argv[i];
      if (f == "--port") {
        port = Number(argv[i + 1]);
      } else if (f == "--target-port") {
        target = Number(argv[i + 1]);
      } else if (f == "--cert") {
        cert = argv[i + 1];
      } else if (f == "--key") {
        key = argv[i + 1];
      } else {
        Usage("unknown option");
      }
    }
    if (target == 0 || cert.empty() || key.empty()) Usage("--target-port, --cert, --key needed");
    return bench::RunTlsFront(static_cast<uint16_t>(port), static_cast<uint16_t>(target), cert,
                              key);
  }
  // The other modes have returned by now, so what remains is load or a mistake.
  if (mode != "load") Usage("unknown mode");
  bench::LoadConfig cfg;
  for (int i = 2; i < argc; i += 2) {
    std::string_view f = argv[i];
    std::string v = argv[i + 1];
    if (f == "--origin-port") {
      cfg.originPort = static_cast<uint16_t>(Number(v));
    } else if (f == "--proxy-port") {
      cfg.proxyPort = static_cast<uint16_t>(Number(v));
    } else if (f == "--pid") {
      cfg.pid = static_cast<int>(Number(v));
    } else if (f == "--relay-pid") {
      cfg.relayPid = static_cast<int>(Number(v));
    } else if (f == "--bulk-mib") {
      // MiB to bytes: 3 becomes 3145728. The cast comes before the shift so that 4096, which gives
      // 4294967296, fits whatever the width of long.
      cfg.bulkBytes = static_cast<uint64_t>(Number(v)) << 20;
    } else if (f == "--parallel-mib") {
      cfg.parallelBytes = static_cast<uint64_t>(Number(v)) << 20;
    } else if (f == "--parallel") {
      // The list replaces the one in cfg rather than adding to it.
      cfg.parallel = Numbers(v);
    } else if (f == "--latency-count") {
      cfg.latencyCount = static_cast<int>(Number(v));
    } else if (f == "--keepalive-count") {
      cfg.keepaliveCount = static_cast<int>(Number(v));
    } else if (f == "--keepalive-conns") {
      cfg.keepaliveConns = Numbers(v);
    } else if (f == "--idle") {
      cfg.idle = Numbers(v);
    } else if (f == "--idle-width") {
      // At least 1, so a given 0 becomes 1.
      cfg.idleWidth = std::max(1, static_cast<int>(Number(v)));
    } else if (f == "--tests") {
      cfg.tests = Split(v);
    } else if (f == "--prefix") {
      cfg.prefix = v;
    } else if (f == "--relay-rtt-ms") {
      // Whole milliseconds only, though the field is a double: Number refuses "1.5" at the point.
      cfg.relayRttMs = static_cast<double>(Number(v));
    } else if (f == "--burst") {
      cfg.burst = std::max(1, static_cast<int>(Number(v)));
    } else if (f == "--burst-hold") {
      cfg.burstHold = static_cast<int>(Number(v));
    } else if (f == "--burst-close") {
      cfg.burstClose = static_cast<int>(Number(v));
    } else if (f == "--burst-settle-ms") {
      cfg.burstSettleMs = static_cast<int>(Number(v));
    } else if (f == "--burst-spare-wait-ms") {
      cfg.burstSpareWaitMs = static_cast<int>(Number(v));
    } else if (f == "--protocol") {
      // Checked first because the next line would take any other word for connect.
      if (v != "connect" && v != "socks5") Usage("unknown protocol");
      cfg.socks5 = v == "socks5";
    } else {
      Usage("unknown option");
    }
  }
  if (cfg.originPort == 0) Usage("--origin-port is required");
  return bench::RunLoad(cfg);
}
