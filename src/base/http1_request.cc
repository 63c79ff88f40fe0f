#include "base/http1_request.h"

#include "base/ascii.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <exception>
#include <optional>

namespace base {

namespace {

namespace http = boost::beast::http;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls |fn| with each non-empty, trimmed element of a comma-separated value.
template <typename Fn>
void forEachElement(std::string_view v, Fn fn) {
  while (!v.empty()) {
    const size_t comma = v.find(',');
    const std::string_view elem = trim(v.substr(0, comma));
    if (!elem.empty()) fn(elem);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

// Takes the framing out of the header: Transfer-Encoding must be the single value "chunked"
// (and only in HTTP/1.1); declared trailers are kept for chunked bodies.
Error readFraming(Request& req, std::optional<uint64_t> contentLength) {
  if (auto te = req.header.find("Transfer-Encoding"); te != req.header.end()) {
    std::vector<std::string> values = std::move(te->second);
    req.header.erase(te);
    if (req.protoMajor == 1 && req.protoMinor == 0) {
      return Error::New("unsupported transfer encoding in an HTTP/1.0 request");
    }
    if (values.size() != 1) return Errorf("too many transfer encodings: %zu", values.size());
    if (AsciiLower(trim(values[0])) != "chunked") {
      return Errorf("unsupported transfer encoding: \"%s\"", values[0].c_str());
    }
    req.chunked = true;
    req.contentLength = -1;
  } else if (contentLength) {
    if (*contentLength > static_cast<uint64_t>(INT64_MAX)) return Error::New("bad Content-Length");
    req.contentLength = static_cast<int64_t>(*contentLength);
  }

  auto tr = req.header.find("Trailer");
  if (tr == req.header.end() || !req.chunked) return {};
  std::vector<std::string> values = std::move(tr->second);
  req.header.erase(tr);
  Error err;
  for (const std::string& v : values) {
    forEachElement(v, [&](std::string_view elem) {
      std::string key = CanonicalHeaderKey(elem);
      if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length") {
        if (!err) err = Errorf("bad trailer key \"%s\"", key.c_str());
        return;
      }
      req.trailer.emplace(std::move(key), std::vector<std::string>{});
    });
  }
  return err;
}

// The request asks for the connection to be closed: HTTP/1.0 without "keep-alive", or any
// version with "close" in its Connection field.
bool shouldClose(const Request& req) {
  if (req.protoMajor < 1) return true;
  static const std::vector<std::string> kNone;
  auto it = req.header.find("Connection");
  const std::vector<std::string>& conn = it == req.header.end() ? kNone : it->second;
  const bool hasClose = HeaderValuesContainToken(conn, "close");
  if (req.protoMajor == 1 && req.protoMinor == 0) {
    return hasClose || !HeaderValuesContainToken(conn, "keep-alive");
  }
  return hasClose;
}

// A "Pragma: no-cache" without Cache-Control also asks for "Cache-Control: no-cache".
void fixPragmaCacheControl(HeaderMap& h) {
  auto pragma = h.find("Pragma");
  if (pragma == h.end() || pragma->second.empty() || pragma->second[0] != "no-cache") return;
  if (!h.contains("Cache-Control")) h["Cache-Control"] = {"no-cache"};
}

std::pair<Request, Error> buildRequest(const http::request_parser<http::empty_body>& p) {
  const auto& msg = p.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.requestURI = std::string(msg.target());
  req.protoMajor = static_cast<int>(msg.version() / 10);
  req.protoMinor = static_cast<int>(msg.version() % 10);
  req.proto = Sprintf("HTTP/%d.%d", req.protoMajor, req.protoMinor);

  auto [url, urlErr] = ParseRequestTarget(req.method, req.requestURI);
  if (urlErr) return {{}, urlErr};
  req.url = std::move(url);

  for (const auto& field : msg) {
    req.header[CanonicalHeaderKey(field.name_string())].emplace_back(trim(field.value()));
  }
  fixPragmaCacheControl(req.header);

  req.host = req.url.host;
  if (req.host.empty()) req.host = std::string(HeaderGet(req.header, "Host"));
  req.header.erase("Host");

  std::optional<uint64_t> contentLength;
  if (p.content_length()) contentLength = *p.content_length();
  if (Error err = readFraming(req, contentLength)) return {{}, err};
  req.close = shouldClose(req);
  return {std::move(req), {}};
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string_view HeaderGet(const HeaderMap& h, const std::string& key) {
  auto it = h.find(key);
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

bool HeaderValuesContainToken(const std::vector<std::string>& values, std::string_view token) {
  const std::string want = AsciiLower(token);
  for (const std::string& v : values) {
    bool found = false;
    forEachElement(v, [&](std::string_view elem) { found = found || AsciiLower(elem) == want; });
    if (found) return true;
  }
  return false;
}

namespace {

using HeadParser = http::request_parser<http::empty_body>;

void configure(HeadParser& parser, size_t maxHead) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHead, UINT32_MAX)));
  parser.eager(false);
  // Only the head is parsed here; the body is streamed later by BodyReader, whatever its
  // declared length, so the parser's default body limit (1 MiB) must not refuse it.
  parser.body_limit(boost::none);
}

// Gives |bytes| to |parser|: the bytes it took, and its error (need_more while the head goes
// on past |bytes|).
std::pair<size_t, Error> feed(HeadParser& parser, std::string_view bytes) {
  boost::system::error_code ec;
  size_t used = 0;
  try {
    used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::exception& e) {
    // The parser's field store refuses values it cannot hold ("field value too large").
    return {0, Errorf("malformed HTTP request: %s", e.what())};
  }
  if (ec && ec != http::error::need_more) {
    return {used, Errorf("malformed HTTP request: %s", ec.message().c_str())};
  }
  return {used, {}};
}

}  // namespace

boost::asio::awaitable<std::pair<Request, Error>> ReadRequest(BufferedReader& r, size_t maxHead) {
  HeadParser parser;
  configure(parser, maxHead);
  bool gotBytes = !r.Buffered().empty();
  std::string head;  // the bytes the parser took, kept with the request
  for (;;) {
    const std::string_view have = r.Buffered();
    if (!have.empty()) {
      auto [used, err] = feed(parser, have);
      head.append(have.substr(0, used));
      r.Consume(used);
      if (parser.is_header_done()) break;
      if (err) co_return std::pair{Request{}, err};
      // The head is longer than what is here, so already too long when this reaches the bound.
      if (head.size() + r.Buffered().size() >= maxHead) {
        co_return std::pair{Request{}, Error::New("malformed HTTP request: header too long")};
      }
    }
    if (Error err = co_await r.Fill()) {
      if (err.Is(ErrEOF())) {
        co_return std::pair{Request{}, gotBytes ? Error::New("unexpected EOF") : ErrEOF()};
      }
      co_return std::pair{Request{}, err};
    }
    gotBytes = true;
  }
  if (head.size() > maxHead) {
    co_return std::pair{Request{}, Error::New("malformed HTTP request: header too long")};
  }
  auto result = buildRequest(parser);
  if (!result.second) {
    head.shrink_to_fit();
    result.first.head = std::make_shared<const std::string>(std::move(head));
  }
  co_return result;
}

std::function<std::string()> DumpAsRead(const Request& req) {
  return [head = req.head]() -> std::string {
    if (!head) return {};
    // The bytes were read as this head once, so they parse to the same request again.
    HeadParser parser;
    configure(parser, std::max(kMaxRequestHead, head->size() + 1));
    std::string_view rest = *head;
    while (!parser.is_header_done() && !rest.empty()) {
      auto [used, err] = feed(parser, rest);
      if (err || used == 0) return {};
      rest.remove_prefix(used);
    }
    if (!parser.is_header_done()) return {};
    return DumpRequest(buildRequest(parser).first);
  };
}

namespace {
// A password in the request's URL is a secret: shown as "xxxxx", the user name kept.
std::string RedactPassword(std::string text, const RequestUrl& url) {
  if (!url.hasUserinfo) return text;
  const size_t colon = url.userinfo.find(':');
  if (colon == std::string::npos) return text;
  const size_t at = text.find(url.userinfo + "@");
  if (at == std::string::npos) return text;
  return text.replace(at, url.userinfo.size(), url.userinfo.substr(0, colon + 1) + "xxxxx");
}
}  // namespace

std::string DumpRequest(const Request& req) {
  auto list = [](const std::vector<std::string>& values, bool redact) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); i++) {
      if (i > 0) out += " ";
      out += redact ? "REDACTED" : values[i];
    }
    return out + "]";
  };
  auto map = [&](const HeaderMap& h) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, values] : h) {
      if (!first) out += " ";
      first = false;
      const bool redact = key == "Proxy-Authorization" || key == "Authorization" || key == "Cookie";
      out += key + ":" + list(values, redact);
    }
    return out + "]";
  };
  std::string out = "&{Method:" + req.method + " URL:" + RedactPassword(req.url.String(), req.url) +
                    " Proto:" + req.proto;
  out += Sprintf(" ProtoMajor:%d ProtoMinor:%d", req.protoMajor, req.protoMinor);
  out += " Header:" + map(req.header);
  out += Sprintf(" ContentLength:%lld", static_cast<long long>(req.contentLength));
  out += req.chunked ? " TransferEncoding:[chunked]" : " TransferEncoding:[]";
  out += req.close ? " Close:true" : " Close:false";
  out += " Host:" + req.host + " Trailer:" + map(req.trailer) +
         " RequestURI:" + RedactPassword(req.requestURI, req.url) + "}";
  return out;
}

}  // namespace base
