// Host names in their IDNA ASCII form (RFC 3490 ToASCII with the RFC 3492 Punycode encoder).
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>
#include <utility>

namespace base {

// The Punycode encoding of a label's code points (without the "xn--" prefix).
std::pair<std::string, Error> PunycodeEncode(std::u32string_view label);

// The ASCII form of a host name: every label with a non-ASCII character becomes "xn--" and
// its Punycode encoding; ASCII letters are folded to lower case. Fails on text that is not
// valid UTF-8, on control characters and on labels longer than 63 bytes once encoded.
std::pair<std::string, Error> IdnaToASCII(std::string_view host);

// "host" or "host:port" with a non-ASCII host turned to its ASCII form; ASCII text is
// returned unchanged.
std::pair<std::string, Error> PunycodeHostPort(std::string_view hostport);

}  // namespace base
