// The HTTP/1.1 request record and its reader: one request head read through a BufferedReader,
// with the body left in the reader for BodyReader (http1_body.h).
#pragma once

#include "base/buffered_reader.h"
#include "base/error.h"
#include "base/request_url.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Header fields by canonical name, each with its values in the order received.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The canonical form of a field name: the first letter and every letter after a hyphen upper
// case, the other letters lower case. A name holding a byte that a token may not hold is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether |name| is a non-empty token, as a field name must be.
bool ValidHeaderFieldName(std::string_view name);

// The first value of |key| (canonical), or empty.
std::string_view HeaderGet(const HeaderMap& h, const std::string& key);

// Whether one of the comma-separated elements of |values| equals |token| (case-insensitive).
bool HeaderValuesContainToken(const std::vector<std::string>& values, std::string_view token);

struct Request {
  std::string method;
  RequestUrl url;
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;  // Host and Transfer-Encoding are taken out into |host| and the framing
  int64_t contentLength = 0;  // -1 for a chunked body
  bool chunked = false;
  bool close = false;      // the request asks for the connection to be closed after it
  std::string host;        // the URL's host, else the Host field
  HeaderMap trailer;       // declared trailer names (chunked bodies only); values once received
  std::string requestURI;  // the request target as sent
  // The head's bytes as read, request line to empty line (set by ReadRequest), shared by copies:
  // what DumpAsRead renders the request from.
  std::shared_ptr<const std::string> head;

  bool HasBody() const { return chunked || contentLength > 0; }
};

// The largest request head the reader takes.
inline constexpr size_t kMaxRequestHead = 1 << 20;

// Reads one request head. The reader's errors: ErrEOF() when the source ended before the first
// byte, "unexpected EOF" when it ended inside the head, the source's own error, or a text
// naming what is malformed (request line, header field, framing, target).
boost::asio::awaitable<std::pair<Request, Error>> ReadRequest(BufferedReader& r,
                                                              size_t maxHead = kMaxRequestHead);

// The request rendered for the "req" log attribute, e.g.
// &{Method:GET URL:http://h/a?b=1 Proto:HTTP/1.1 Header:map[Accept:[*/*]] ...}.
// Values of Proxy-Authorization, Authorization and Cookie fields are shown as REDACTED, and a
// password in the URL as xxxxx.
std::string DumpRequest(const Request& req);

// DumpRequest of |req| as read, made when called from its head's bytes alone: what it holds
// costs the head's size, where a copy of the record costs many times that (a long-lived
// logger's "req"). Empty for a request that ReadRequest did not make.
std::function<std::string()> DumpAsRead(const Request& req);

}  // namespace base
