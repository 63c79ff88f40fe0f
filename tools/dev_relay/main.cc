// dev-relay: the development relay as a process, for the demo and the benchmarks.
//
//   dev-relay --cert FILE --key FILE [--host 127.0.0.1] [--port N] [--token T]
//             [--token-file FILE] [--max-streams N] [--forward-http]
//
// --token-file: the accepted tokens are the lines of FILE, read anew for each stream.
// --forward-http: plain-http requests (":scheme" http, a method other than CONNECT) are
// forwarded to their origin as a forward proxy does, instead of being answered 405.
//
// Prints "dev-relay listening on HOST:PORT" once it listens, then serves until it is killed.
#include "dev_relay/relay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr char kUsage[] =
    "usage: dev-relay --cert FILE --key FILE [--host 127.0.0.1] [--port N] [--token T] "
    "[--token-file FILE] [--max-streams N] [--forward-http]\n";

[[noreturn]] void Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "dev-relay: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::exit(2);
}

unsigned long ParseNumber(const std::string& text, unsigned long max) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v > max) Usage("bad number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  devrelay::RelayOptions opts;
  opts.record = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--forward-http") {
      opts.forwardHttp = true;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value");
    std::string value = argv[++i];
    if (flag == "--cert") {
      opts.certFile = value;
    } else if (flag == "--key") {
      opts.keyFile = value;
    } else if (flag == "--host") {
      opts.listenHost = value;
    } else if (flag == "--port") {
      opts.port = static_cast<uint16_t>(ParseNumber(value, 65535));
    } else if (flag == "--token") {
      opts.token = value;
    } else if (flag == "--token-file") {
      opts.tokenFile = value;
    } else if (flag == "--max-streams") {
      opts.maxConcurrentStreams = static_cast<uint32_t>(ParseNumber(value, 0x7fffffff));
    } else {
      Usage("unknown option");
    }
  }
  if (opts.certFile.empty() || opts.keyFile.empty()) Usage("--cert and --key are required");

  // The relay's thread inherits this mask, so only sigwait below takes these signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  devrelay::DevRelay relay(opts);
  if (relay.error()) {
    std::fprintf(stderr, "dev-relay: %s\n", relay.error().Text().c_str());
    return 1;
  }
  std::printf("dev-relay listening on %s:%u\n", opts.listenHost.c_str(), relay.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
