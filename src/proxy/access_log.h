// The access log: one line per finished tunnel or forwarded request, in the process log's
// key=value text form, written by a thread of its own so that a slow disk never holds up the
// event loop. Lines wait in a buffer with a bound; when it is full, lines are dropped and
// counted (relay_proxy_access_log_dropped_lines_total), and once writing has caught up one WARN
// record of the process log says how many were lost. Credentials and the relay token are never
// written.
//
//   time=2024-05-01T10:00:00.123+02:00 client=127.0.0.1:50312 road=connect method=CONNECT
//   target=example.com:443 answer=200 relayStatus=200 up=517 down=4312 ms=84 end=both
#pragma once

#include "base/error.h"
#include "base/http1_request.h"
#include "base/tcp_stream.h"
#include "proxy/metrics.h"
#include "proxy/tunnel_end.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace proxy {

// An entry's answer when the client got none.
inline constexpr int kNoAnswer = -1;

// What one line tells.
struct AccessEntry {
  std::string client;  // the client's address and port
  Road road = Road::kConnect;
  std::string method;      // CONNECT, or the forwarded request's method
  std::string target;      // host:port, or the forwarded URL without credentials
  int answer = kNoAnswer;  // what the client got: an HTTP status or a SOCKS5 reply code
  int relayStatus = 0;     // the relay's status; 0: none
  int64_t up = 0;          // bytes passed on towards the destination
  int64_t down = 0;        // bytes passed on to the client
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  TunnelEnd end = TunnelEnd::kBoth;
};

// The entry of a request from |client| as far as it is known when it was read: the client's
// address, the road (from the request: SOCKS5, CONNECT or forwarded), the method and target,
// and the start time now.
AccessEntry accessEntryFor(const base::TcpStream& client, const base::Request& req);

// Writes the line of a request from |client| refused with |answer| before any tunnel (a failed
// login), when the access log is on.
void logRefused(const base::TcpStream& client, const base::Request& req, int answer);

// The line of |e| ended now, without its newline.
std::string formatAccessLine(const AccessEntry& e);

// The largest number of bytes that may wait to be written.
inline constexpr size_t kAccessLogBound = 1 << 20;

class AccessLog {
  struct Passkey {};

 public:
  // Opens |path| for appending (created with mode 0640 when missing), or standard output for
  // "-". Completions come back to |ex|, the event loop's executor. The error names the path:
  // "open /x/y.log: no such file or directory".
  static std::pair<std::unique_ptr<AccessLog>, base::Error> Open(boost::asio::any_io_executor ex,
                                                                 std::string path,
                                                                 size_t bound = kAccessLogBound);
  // Writes what waits, then stops the writer thread.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one line (a newline is added); drops it when the bound would be passed.
  void Write(std::string_view line);
  // Opens the path anew for the lines written from now on (the old file may have been renamed
  // away); on failure the old file stays in use and ERROR "Error reopening accessLog" with
  // "err" goes to the process log. Nothing for standard output.
  void Reopen();

  struct Writer;  // the writer thread's side
  AccessLog(Passkey, boost::asio::any_io_executor ex, std::shared_ptr<Writer> writer, size_t bound);

 private:
  // Hands what waits to the writer unless a batch is already on its way.
  void Flush();
  void BatchDone();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Writer> writer_;
  size_t bound_;
  std::string pending_;
  size_t inFlight_ = 0;   // bytes of the batch the writer has
  uint64_t dropped_ = 0;  // lines dropped since the last record about it
  std::shared_ptr<bool> alive_;
};

// --- The process's access log ---

// Opens the process's access log at |path| ("-": standard output); empty: none. The error is
// the whole fatal start-up message: "Error opening accessLog: open /x: permission denied".
base::Error OpenAccessLog(boost::asio::any_io_executor ex, const std::string& path);
// Whether the process writes an access log (callers skip building entries otherwise).
bool AccessLogOn();
// Writes |e| as ended now, when the access log is on.
void WriteAccess(const AccessEntry& e);
// Reopens the process's access log at its path (see AccessLog::Reopen); nothing without one.
void ReopenAccessLog();
// Writes out what waits and closes the process's access log.
void CloseAccessLog();

}  // namespace proxy
