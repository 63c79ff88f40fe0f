/*
 * Starts the relay and the proxy as child processes and reads figures about a running child from
 * /proc. Both constructors build an argument list, pass it through WithNofile to Process and then
 * wait, with a bound, for a sign of life: printed output from the relay, an accepted connection
 * from the proxy. The counting functions go through Running, directly or by way of OpenFds, before
 * they count. Sockets are tied to a process by matching the inodes of its descriptors with the
 * kernel's TCP tables, which cover the whole network namespace.
 */
#include "support/proxy_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

namespace {
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether |pid| still runs; otherwise a test failure naming |what| was read of it.
bool Running(int pid, const char* what) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ...": comm may hold spaces and parentheses.
  const size_t paren = stat.rfind(')');
  // Skips ") " after the last parenthesis: "42 (a) b) S 1" gives S. ReadFile returns empty text
  // for a process that is gone, so state becomes 0; a zombie keeps its entry until it is reaped.
  const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
  if (state != 0 && state != 'Z' && state != 'X') return true;
  ADD_FAILURE() << "reading the " << what << " of process " << pid << ", which "
                << (state == 0 ? "is gone" : "has ended (not yet reaped)");
  return false;
}
}  // namespace

std::vector<std::string> WithNofile(int nofile, std::vector<std::string> argv) {
  if (nofile <= 0) return argv;
  // The value is given as soft:hard, so 256 becomes --nofile=256:256. The "--" stops prlimit from
  // taking the program's options as its own.
  std::vector<std::string> out{"/usr/bin/prlimit",
                               "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile),
                               "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RelayProcess::RelayProcess(const std::string& token, std::vector<std::string> extra, int nofile) {
  std::vector<std::string> args{
      DEV_RELAY_BIN, "--cert", certFile.path(), "--key", keyFile.path(), "--host", "127.0.0.1",
      "--port",      "0",      "--token",       token};
  args.insert(args.end(), extra.begin(), extra.end());
  proc = std::make_unique<Process>(WithNofile(nofile, std::move(args)));
  if (!proc->WaitForStdout("\n", 10s)) return;
  std::smatch m;
  const std::string out = proc->Stdout();
  if (std::regex_search(out, m, std::regex(R"(listening on [^ ]*:(\d+))"))) {
    port = std::stoi(m[1]);
  }
}

ProxyProcess::ProxyProcess(const ProxyOptions& o) {
  listenPort = FreePort();
  statusPort = FreePort();
  const char* other = std::getenv("RELAY_PROXY_BIN");
  std::vector<std::string> args{other != nullptr && *other != '\0' ? other : RELAY_PROXY_BIN,
                                "-listenPort",
                                std::to_string(listenPort),
                                "-listenStatusPort",
                                std::to_string(statusPort),
                                "-ombrixRelay",
                                "127.0.0.1",
                                "-ombrixRelayPort",
                                std::to_string(o.relayPort)};
  if (!o.token.empty()) {
    args.push_back("-token");
    args.push_back(o.token);
  }
  if (o.certFile.empty()) {
    args.push_back("-insecure");
  } else {
    args.push_back("-certDataFile");
    args.push_back(o.certFile);
  }
  args.insert(args.end(), o.extra.begin(), o.extra.end());
  proc = std::make_unique<Process>(WithNofile(o.nofile, std::move(args)), o.env);
  // 200 tries with 50 ms between them give about 10 seconds; a child that exits ends the loop
  // early and ready stays false.
  for (int i = 0; i < 200 && proc->Running(); ++i) {
    if (CanConnect(listenPort)) {
      ready = true;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

int TcpConnectionsTo(int pid, int port) {
  if (!Running(pid, "TCP connections")) return -1;
  // The socket inodes the process holds.
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[128];
      const std::string link = dir + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<size_t>(n));
      // "socket:[12345]" has 14 characters: 8 stand before the number and 1 after it, so 14 - 9 =
      // 5 are kept.
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  // Lines: "sl local rem st ... inode": rem as HEXADDR:HEXPORT, st 01 for established.
  std::istringstream table(ReadFile("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  int count = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (remote == want && st == "01" && inodes.count(inode) > 0) ++count;
  }
  return count;
}

int OpenFds(int pid) {
  if (!Running(pid, "open descriptors")) return -1;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

long RssKiB(int pid) {
  if (!Running(pid, "resident memory")) return -1;
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return -1;
  return std::stol(m[1]);
}

int WaitFdsAtMost(int pid, int limit, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int n = OpenFds(pid);
  // A dead child reads as -1, which ends the loop at once for a limit of 0 or more. On timeout the
  // result is still above limit, so the caller must compare it.
  while (n > limit && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    n = OpenFds(pid);
  }
  return n;
}

namespace {

// Inodes of the sockets among the open descriptors of |pid|.
std::set<unsigned long> SocketInodes(int pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  const int fds = OpenFds(pid);
  // Descriptor numbers are dense enough that walking the numbers up to a bound finds them all.
  for (int fd = 0, seen = 0; seen < fds && fd < 65536; ++fd) {
    char link[128];
    const ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n < 0) continue;
    ++seen;
    link[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(link, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  return out;
}

int PortOf(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
}

}  // namespace

std::string FdSummary(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  std::string out;
  // Looks at descriptors 0 to 255 only and does not go through Running, so it records no failure
  // itself; a dead child gives an empty text.
  for (int fd = 0; fd < 256; ++fd) {
    char link[128];
    const ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n < 0) continue;
    out += " " + std::to_string(fd) + "=" + std::string(link, static_cast<size_t>(n));
  }
  return out;
}

std::vector<TcpSocket> TcpSocketsOf(int pid) {
  const std::set<unsigned long> mine = SocketInodes(pid);
  std::vector<TcpSocket> out;
  // An IPv6 socket that talks to an IPv4 peer is listed in tcp6, so both tables are read.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, skip;
      unsigned long inode = 0;
      fields >> sl >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;  // queues, timer, retransmits, uid, timeout
      fields >> inode;
      if (!fields || mine.count(inode) == 0) continue;
      out.push_back({PortOf(local), PortOf(remote), std::stoi(state, nullptr, 16)});
    }
  }
  return out;
}

int SocketsToPort(int pid, int port) {
  int n = 0;
  // Counts by port alone, whatever the peer address, state or IP version, unlike TcpConnectionsTo.
  for (const TcpSocket& s : TcpSocketsOf(pid)) n += s.remotePort == port;
  return n;
}

int SocketsToPort(int pid, int port, int state) {
  int n = 0;
  for (const TcpSocket& s : TcpSocketsOf(pid)) n += s.remotePort == port && s.state == state;
  return n;
}

double CpuSeconds(int pid) {
  if (!Running(pid, "CPU time")) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  // The text now starts at field 3, the state; skipping 11 fields (3 to 13) leaves utime and
  // stime, fields 14 and 15, next.
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both are in clock ticks: 200 + 50 ticks at 100 per second are 2.5 seconds. Text too short to
  // hold them gives -1.
  return fields ? static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK))
                : -1;
}

}  // namespace testsupport
