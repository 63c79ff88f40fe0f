// The proxy's only answers of its own to its clients: a status line for HTTP/1.1, the field
// "Content-Length: 0" and an empty line; no body, no other field.
#pragma once

#include <string>
#include <string_view>

namespace proxy {

// "HTTP/1.1 <code> <reason>\r\nContent-Length: 0\r\n\r\n".
std::string fixedAnswer(int code, std::string_view reason);

// 200 OK (38 bytes): a tunnel is being opened.
const std::string& okRes();
// 401 Unauthorized (48 bytes): wrong credentials, or a destination refused or unreachable.
const std::string& disallowedRes();
// 407 Proxy Authentication Required (65 bytes): credentials missing.
const std::string& proxyAuthRequiredRes();

}  // namespace proxy
