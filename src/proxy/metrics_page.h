// The metrics page: every counter of the front end and of the relay connections, the standard
// process families and the build information, in the Prometheus text exposition format
// (version 0.0.4), each family with its HELP and TYPE lines.
#pragma once

#include <string>

namespace proxy {

// The Content-Type of the page.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4";

// The page as it stands now.
std::string renderMetrics();

}  // namespace proxy
