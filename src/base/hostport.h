// Splitting and joining "host:port" texts.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at the last colon. A host without
// brackets may not hold a colon; brackets only around the whole host. Errors read
// "address <text>: missing port in address" and the like.
std::pair<HostPort, Error> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
