/*
 * Loads files and secrets for start-up and opens the relay connection. Both public readers share
 * one read loop, which stops at the end of the file or once it has enough for a first line. The
 * relay client takes its token from options(), so a token kept in a file has to be stored there
 * before connecting. Failures come back as error values for the caller to report.
 */
#include "proxy/startup.h"

#include "proxy/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace proxy {

namespace {

base::Error fileError(const char* op, const std::string& path, int errnum) {
  const base::Error err = base::Error::FromErrno(errnum);
  return base::Error::Wrap(std::string(op) + " " + path + ": " + base::SystemText(err.Code()), err);
}

// Reads the file at |path| to its end, or only until the bytes read hold a newline when
// |firstLine| is set, or until they are more than |limit| bytes.
std::pair<std::string, base::Error> readFile(const std::string& path, bool firstLine,
                                             size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, fileError("open", path, errno)};
  std::string data;
  char buf[16384];
  // The limit is tested between reads, so the result can exceed it by up to one buffer; callers
  // that care check the length themselves.
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      const int e = errno;
      ::close(fd);
      return {{}, fileError("read", path, e)};
    }
    if (n == 0) break;
    const std::string_view got(buf, static_cast<size_t>(n));
    data.append(got);
    // Searching the new bytes is enough: a newline in an earlier chunk would have ended the loop.
    if (firstLine && got.find('\n') != std::string_view::npos) break;
  }
  ::close(fd);
  return {std::move(data), base::Error()};
}

}  // namespace

std::pair<std::string, base::Error> readWholeFile(const std::string& path) {
  return readFile(path, false, std::string().max_size());
}

std::pair<std::string, base::Error> readFirstLine(const std::string& path) {
  // One byte more than the longest line leaves room for its CR.
  auto [line, err] = readFile(path, true, kMaxFirstLine + 1);
  if (err) return {{}, err};
  // With no newline, find() gives npos, the largest size_t, and min() keeps the whole text.
  line.resize(std::min(line.find('\n'), line.size()));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A read cut off by the limit holds at least 65538 bytes; even less a CR that is 65537, so a
  // truncated line is rejected here, not returned as whole.
  if (line.size() > kMaxFirstLine) {
    return {{},
            base::Errorf("%s: first line is longer than %zu bytes", path.c_str(), kMaxFirstLine)};
  }
  if (line.empty()) return {{}, base::Error::New(path + ": first line is empty")};
  return {std::move(line), base::Error()};
}

base::Error readSecretFiles(Options& o) {
  struct Secret {
    const char* option;
    const std::string& path;
    // A reference into |o|, so assigning through the const loop variable still changes the
    // options. An empty path leaves the value as it was.
    std::string& value;
  };
  for (const Secret& s :
       {Secret{"tokenFile", o.tokenFile, o.token}, Secret{"authFile", o.authFile, o.auth}}) {
    if (s.path.empty()) continue;
    auto [line, err] = readFirstLine(s.path);
    if (err) {
      return base::Error::Wrap("Error reading " + std::string(s.option) + ": " + err.Text(), err);
    }
    s.value = std::move(line);
  }
  return base::Error();
}

void logRelayFailureCause(const base::Error& err, const base::Logger& logger) {
  if (const base::Error last = err.Cause()) {
    logger.Error("Couldn't connect to the relay", {base::Err("err", last)});
  }
}

boost::asio::awaitable<std::pair<std::shared_ptr<http2::Client>, base::Error>> connectToRelay(
    boost::asio::any_io_executor ex, std::string certData, base::Logger logger) {
  const Options& o = options();
  http2::ClientConfig config;
  config.ProxyAddr = o.ombrixRelay + ":" + std::to_string(o.ombrixRelayPort);
  config.AuthToken = o.token;
  config.Prot = nullptr;
  config.CertData = std::move(certData);
  config.LowLatencyAddrs = {};
  config.Logger = logger;
  config.IgnoreCert = o.insecure;
  auto client = http2::NewClient(ex, std::move(config));
  base::Error err = co_await client->ConnectToProxy();
  // The unconnected client is not handed out; this coroutine's reference to it ends here.
  if (err) co_return std::make_pair(nullptr, err);
  co_return std::make_pair(std::move(client), base::Error());
}

}  // namespace proxy
