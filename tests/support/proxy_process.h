// The development relay and the proxy as child processes, the way a user runs them, plus what a
// test reads of a running child from /proc (open descriptors, resident memory).
#pragma once

#include "support/process.h"
#include "support/tls_certs.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A development relay process with a fresh self-signed certificate for 127.0.0.1. |port| stays 0
// when the relay did not report its listening address in time.
struct RelayProcess {
  testcerts::Cert cert =
      testcerts::MakeSelfSigned(std::vector<std::string>{"localhost", "127.0.0.1"});
  testcerts::TempFile certFile = testcerts::WriteTempFile(cert.certPem);
  testcerts::TempFile keyFile = testcerts::WriteTempFile(cert.keyPem);
  std::unique_ptr<Process> proc;
  int port = 0;

  // |extra| is appended to the relay's arguments; |nofile| > 0 sets its descriptor limit.
  explicit RelayProcess(const std::string& token, std::vector<std::string> extra = {},
                        int nofile = 0);
};

struct ProxyOptions {
  int relayPort = 0;
  std::string certFile;                 // pinned relay certificate; empty: -insecure
  std::string token;                    // empty: no -token (give -tokenFile in |extra|)
  std::vector<std::string> extra = {};  // further options, e.g. {"-auth", "u:pw"}
  int nofile = 0;                       // > 0: the proxy's descriptor limit (soft and hard)
  std::vector<std::string> env = {};    // added to its environment, e.g. {"NOTIFY_SOCKET=@x"}
};

// The proxy process with its client and status ports chosen free. |ready| tells whether its
// client port accepted a connection within the start-up bound. The program is the one this
// build made, or the one the environment variable RELAY_PROXY_BIN names, so that a scenario can
// be measured against another build.
struct ProxyProcess {
  explicit ProxyProcess(const ProxyOptions& o);
  std::unique_ptr<Process> proc;
  int listenPort = 0;
  int statusPort = 0;
  bool ready = false;
};

// Arguments that run |argv| with its descriptor limit set to |nofile| (through prlimit, which
// replaces itself with the program, so the pid is the program's).
std::vector<std::string> WithNofile(int nofile, std::vector<std::string> argv);

// What is read of a process here (its descriptors, sockets, memory, CPU time) must come from a
// process that runs: for one that has ended (reaped or not) each of these records a test
// failure that says so, and returns -1 (an empty list), so that no count or bound taken from a
// dead process passes.

// Number of open descriptors of process |pid|; -1 when it cannot be read.
int OpenFds(int pid);
// Resident set size of process |pid| in KiB; -1 when it cannot be read.
long RssKiB(int pid);

// Established TCP connections of process |pid| to 127.0.0.1:|port| (IPv4).
int TcpConnectionsTo(int pid, int port);

// Waits (bounded) until OpenFds(pid) <= |limit|; returns the last count read.
int WaitFdsAtMost(int pid, int limit, std::chrono::milliseconds timeout);

// What the open descriptors of |pid| are, for failure messages: "socket:[...]" and paths.
std::string FdSummary(int pid);

// A TCP socket among the open descriptors of a process, as the kernel's table shows it.
struct TcpSocket {
  int localPort = 0;
  int remotePort = 0;
  int state = 0;  // the kernel's code: 1 established, 8 close-wait (kCloseWait), ...
};
inline constexpr int kCloseWait = 8;
// The TCP sockets of |pid|, from the tables of its network namespace.
std::vector<TcpSocket> TcpSocketsOf(int pid);
// Number of TCP sockets held by |pid| whose peer port is |port| (the proxy's connections to the
// relay, for instance), and how many of those are in |state|.
int SocketsToPort(int pid, int port);
int SocketsToPort(int pid, int port, int state);

// CPU time used by process |pid| so far, in seconds (user and system); -1 when unreadable.
double CpuSeconds(int pid);

}  // namespace testsupport
