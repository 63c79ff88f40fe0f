#include "base/endpoint_text.h"

#include <array>
#include <charconv>

namespace base {

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  // Every accepted client is formatted once; the library's text goes through sprintf.
  std::array<char, sizeof "255.255.255.255:65535"> buf;
  char* p = buf.data();
  char* const end = buf.data() + buf.size();
  const auto octets = addr.to_v4().to_bytes();
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, end, octets[i]).ptr;
  }
  *p++ = ':';
  p = std::to_chars(p, end, ep.port()).ptr;
  return std::string(buf.data(), p);
}

}  // namespace base
