// The proxy's only answers of its own to its clients: a status line for HTTP/1.1, any fields of
// the answer's own, the field "Content-Length: 0" and an empty line; no body.
#pragma once

#include <string>
#include <string_view>

namespace proxy {

// "HTTP/1.1 <code> <reason>\r\n", then |fields| (whole lines, each ended by CR LF, or empty),
// then "Content-Length: 0\r\n\r\n".
std::string fixedAnswer(int code, std::string_view reason, std::string_view fields = {});

// 200 OK (38 bytes): a tunnel is being opened.
const std::string& okRes();
// 401 Unauthorized (48 bytes): wrong credentials, or a destination refused or unreachable.
const std::string& disallowedRes();
// 407 Proxy Authentication Required (131 bytes): credentials missing. It carries the Basic
// challenge that clients wait for before they send credentials, and "Connection: close" since
// the connection is closed after it, so a client answers the challenge on a new connection.
const std::string& proxyAuthRequiredRes();

}  // namespace proxy
