/*
 * Splits and joins host and port texts, checking only where colons and brackets stand. Host and
 * port contents are not validated: ":80" gives an empty host and "a:" an empty port.
 */
#include "base/hostport.h"

namespace base {

namespace {

std::pair<HostPort, Error> addrError(std::string_view addr, const char* why) {
  if (addr.empty()) return {{}, Error::New(why)};
  return {{}, Error::New("address " + std::string(addr) + ": " + why)};
}

}  // namespace

std::pair<HostPort, Error> SplitHostPort(std::string_view hostport) {
  static constexpr const char* kMissingPort = "missing port in address";
  static constexpr const char* kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, kMissingPort);
  HostPort out;
  // The bracket searches below start here. For "[::1]:80" j = 1 and k = 5 step over the legitimate
  // pair, so any bracket still found is misplaced.
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hostport[0] == '[') {
    // The first ']' must stand right before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != i) {
      // "[::1]:80:90" has a colon right after the bracket and so one too many; "[::1]80:90" has
      // none there, so its port counts as missing.
      return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  out.port = std::string(hostport.substr(i + 1));
  return {std::move(out), {}};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Without brackets, "::1" and "80" would join to "::1:80", which SplitHostPort() rejects.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace base
