// Host names on the wire: the IDNA ASCII form of a non-ASCII host (RFC 3492 Punycode per
// label) and the check of the bytes a Host / ":authority" value may hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http2 {

// The Punycode encoding of |label| (Unicode code points), without the "xn--" prefix; none when
// the label is too long for the encoder's arithmetic.
std::optional<std::string> PunycodeEncode(std::u32string_view label);

// The ASCII form of a host name: ASCII letters are lower-cased, and every label holding a
// non-ASCII character becomes "xn--" followed by its Punycode. None when |host| is not valid
// UTF-8 or a label cannot be encoded.
std::optional<std::string> HostToASCII(std::string_view host);

// |authority| ("host:port" or "host") unchanged when it is all ASCII; otherwise with its host
// turned into its ASCII form. None when the host cannot be converted.
std::optional<std::string> AuthorityToASCII(std::string_view authority);

// True when every byte of |host| may appear in a Host header: letters, digits, the unreserved
// and sub-delimiter marks, ":" and "[" "]" for ports and IPv6 literals, and "%" for escapes and
// zones.
bool ValidHostHeader(std::string_view host);

}  // namespace http2
