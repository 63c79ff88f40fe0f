/*
 * Gathers access lines on the event loop and writes them on one thread that runs its own
 * io_context. At most one batch is with that thread: Write appends to pending_, Flush hands all of
 * it over, and BatchDone, posted back to the loop, sends what gathered meanwhile. The buffer and
 * counters belong to the loop and the descriptor to the thread, so no lock is needed. The
 * functions at the end work on a single process-wide log.
 */
#include "proxy/access_log.h"

#include "base/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace proxy {

namespace asio = boost::asio;

namespace {

base::Error openError(const std::string& path, int errnum) {
  const base::Error err = base::Error::FromErrno(errnum);
  return base::Error::Wrap("open " + path + ": " + base::SystemText(err.Code()), err);
}

// Opens |path| for appending; -1 and |err| set on failure.
int openForAppend(const std::string& path, base::Error& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) err = openError(path, errno);
  return fd;
}

// Writes all of |bytes| to |fd|; gives up on the first error other than EINTR.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Lives on the writer thread: only that thread touches |fd| once the thread runs.
struct AccessLog::Writer {
  std::string path;  // "-": standard output
  int fd = -1;
  asio::io_context io{1};
  // Keeps run() from returning while no batch is queued; the log's destructor lets go of it to end
  // the thread.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  ~Writer() {
    // Leaves standard output open, and skips the -1 of a failed open.
    if (fd > 1) ::close(fd);
  }

  void Put(const std::string& batch) {
    if (path != "-") {
      writeAll(fd, batch);
      return;
    }
    // Standard output is shared with the process log: one write per line keeps lines whole.
    std::string_view rest = batch;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const size_t n = end == std::string_view::npos ? rest.size() : end + 1;
      writeAll(fd, rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
};

std::pair<std::unique_ptr<AccessLog>, base::Error> AccessLog::Open(asio::any_io_executor ex,
                                                                   std::string path, size_t bound) {
  auto w = std::make_shared<Writer>();
  if (path == "-") {
    w->fd = 1;
  } else {
    base::Error err;
    w->fd = openForAppend(path, err);
    if (w->fd < 0) return {nullptr, err};
  }
  // Set before the thread starts and not changed afterwards, so both threads may read it without a
  // lock.
  w->path = std::move(path);
  w->thread = std::thread([io = &w->io] { io->run(); });
  return {std::make_unique<AccessLog>(Passkey{}, std::move(ex), std::move(w), bound),
          base::Error()};
}

AccessLog::AccessLog(Passkey, asio::any_io_executor ex, std::shared_ptr<Writer> writer,
                     size_t bound)
    : ex_(std::move(ex)),
      writer_(std::move(writer)),
      bound_(bound),
      alive_(std::make_shared<bool>(true)) {}

AccessLog::~AccessLog() {
  *alive_ = false;
  // Posted behind a batch still on its way, so the lines keep their order. The bound does not
  // matter here, as these bytes were already counted against it.
  if (!pending_.empty()) {
    asio::post(writer_->io, [w = writer_, batch = std::move(pending_)] { w->Put(batch); });
  }
  // Without the guard, run() returns once the queued work is done, so the join waits for the last
  // write. A BatchDone posted to the loop by then finds alive_ false and does not touch the
  // destroyed log.
  writer_->work.reset();
  if (writer_->thread.joinable()) writer_->thread.join();
}

void AccessLog::Write(std::string_view line) {
  // Bytes at the writer count too, and 1 stands for the newline. With a bound of 100, 60 in flight
  // and 30 pending, a line of 9 bytes just fits and one of 10 is dropped.
  if (inFlight_ + pending_.size() + line.size() + 1 > bound_) {
    ++dropped_;
    ++metrics().accessLogDropped;
    return;
  }
  pending_.append(line);
  pending_ += '\n';
  Flush();
}

void AccessLog::Flush() {
  // With a batch out, lines stay in pending_ and BatchDone sends them together; on an idle log a
  // line goes out at once as its own batch.
  if (inFlight_ > 0 || pending_.empty()) return;
  inFlight_ = pending_.size();
  asio::post(writer_->io,
             [w = writer_, batch = std::move(pending_), ex = ex_, alive = alive_, self = this] {
               w->Put(batch);
               asio::post(ex, [alive, self] {
                 if (*alive) self->BatchDone();
               });
             });
  // A moved-from string has no specified content, so it is emptied before the next append.
  pending_.clear();
}

void AccessLog::BatchDone() {
  inFlight_ = 0;
  if (dropped_ > 0) {
    base::DefaultLogger().Warn("Access log lines dropped",
                               {base::Int("n", static_cast<int64_t>(dropped_))});
    dropped_ = 0;
  }
  Flush();
}

void AccessLog::Reopen() {
  if (writer_->path == "-") return;
  // Runs between batches on the writer thread: those posted earlier go to the old file, later ones
  // to the new. The new file is opened before the old is closed, so a failure loses nothing.
  asio::post(writer_->io, [w = writer_, ex = ex_] {
    base::Error err;
    const int fd = openForAppend(w->path, err);
    if (fd < 0) {
      asio::post(ex, [err] {
        base::DefaultLogger().Error("Error reopening accessLog", {base::Err("err", err)});
      });
      return;
    }
    ::close(w->fd);
    w->fd = fd;
  });
}

AccessEntry accessEntryFor(const base::TcpStream& client, const base::Request& req) {
  AccessEntry e;
  e.client = client.RemoteAddr();
  e.method = req.method;
  // Tested before the method, so a SOCKS5 request counts as such whatever its method says.
  if (req.proto == "SOCKS5") {
    e.road = Road::kSocks5;
    e.target = req.url.host;
  } else if (req.method == "CONNECT") {
    e.road = Road::kConnect;
    e.target = req.url.host;
  } else {
    e.road = Road::kForward;
    // A copy, so that the credentials are removed from the logged URL and the request keeps them.
    base::RequestUrl url = req.url;
    url.userinfo.clear();
    url.hasUserinfo = false;
    e.target = url.String();
  }
  return e;
}

void logRefused(const base::TcpStream& client, const base::Request& req, int answer) {
  if (!AccessLogOn()) return;
  AccessEntry e = accessEntryFor(client, req);
  e.answer = answer;
  e.end = TunnelEnd::kRefused;
  WriteAccess(e);
}

std::string formatAccessLine(const AccessEntry& e) {
  // Indexed by the Road value, so the words must stay in the order of that enum.
  static constexpr std::string_view kRoadWords[] = {"connect", "forward", "socks5", "none"};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - e.start)
                      .count();
  // Zero is printed, since it is the SOCKS5 reply for success; only negative values such as
  // kNoAnswer become "-". For relayStatus zero means none, hence its own test below.
  auto code = [](int c) { return c >= 0 ? std::to_string(c) : std::string("-"); };
  std::string line = "time=" + base::LocalNow() + " client=";
  base::AppendLogText(line, e.client);
  line.append(" road=").append(kRoadWords[index(e.road)]).append(" method=");
  base::AppendLogText(line, e.method);
  line += " target=";
  base::AppendLogText(line, e.target);
  line += " answer=" + code(e.answer) +
          " relayStatus=" + (e.relayStatus > 0 ? code(e.relayStatus) : "-") +
          " up=" + std::to_string(e.up) + " down=" + std::to_string(e.down) +
          " ms=" + std::to_string(ms) + " end=";
  line.append(tunnelEndName(e.end));
  return line;
}

// --- The process's access log ---

namespace {

std::unique_ptr<AccessLog>& processLog() {
  static std::unique_ptr<AccessLog> log;
  return log;
}

}  // namespace

base::Error OpenAccessLog(asio::any_io_executor ex, const std::string& path) {
  if (path.empty()) return base::Error();
  auto [log, err] = AccessLog::Open(std::move(ex), path);
  if (err) return base::Error::Wrap("Error opening accessLog: " + err.Text(), err);
  // Reached only once the open succeeded; a failure leaves the process log as it was.
  processLog() = std::move(log);
  return base::Error();
}

bool AccessLogOn() { return processLog() != nullptr; }

void WriteAccess(const AccessEntry& e) {
  if (AccessLog* log = processLog().get()) log->Write(formatAccessLine(e));
}

void ReopenAccessLog() {
  if (AccessLog* log = processLog().get()) log->Reopen();
}

// Blocks until the writer thread has written everything and ended; from then on WriteAccess does
// nothing.
void CloseAccessLog() { processLog().reset(); }

}  // namespace proxy
