#include "proxy/startup.h"

#include "proxy/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace proxy {

namespace {

base::Error fileError(const char* op, const std::string& path, int errnum) {
  const base::Error err = base::Error::FromErrno(errnum);
  return base::Error::Wrap(std::string(op) + " " + path + ": " + base::SystemText(err.Code()), err);
}

}  // namespace

std::pair<std::string, base::Error> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, fileError("open", path, errno)};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return {{}, fileError("read", path, e)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), base::Error()};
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
  if (err) co_return std::make_pair(nullptr, err);
  co_return std::make_pair(std::move(client), base::Error());
}

}  // namespace proxy
