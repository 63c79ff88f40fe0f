#include "base/http1_writer.h"

#include "base/ascii.h"

#include "base/http1_body.h"
#include "base/idna.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace base {

namespace {

constexpr size_t kWriteBufferSize = 4096;

// Collects writes in a buffer of its own and passes them on when it is full or flushed. The
// first failure sticks.
class BufferedWriter {
 public:
  explicit BufferedWriter(ByteStream& dst)
      : dst_(dst), buf_(std::make_unique<std::array<char, kWriteBufferSize>>()) {}

  boost::asio::awaitable<Error> Write(std::string_view p) {
    while (!p.empty() && !err_) {
      const size_t n = std::min(p.size(), buf_->size() - used_);
      std::memcpy(buf_->data() + used_, p.data(), n);
      used_ += n;
      p.remove_prefix(n);
      if (used_ == buf_->size()) co_await Flush();
    }
    co_return err_;
  }

  boost::asio::awaitable<Error> Flush() {
    if (err_ || used_ == 0) co_return err_;
    auto [n, err] = co_await dst_.Write(boost::asio::buffer(buf_->data(), used_));
    if (!err && n < used_) err = Error::New("short write");
    if (err) err_ = err;
    used_ = 0;
    co_return err_;
  }

 private:
  ByteStream& dst_;
  std::unique_ptr<std::array<char, kWriteBufferSize>> buf_;
  size_t used_ = 0;
  Error err_;
};

bool isTokenBoundary(char c) { return c == ' ' || c == ',' || c == '\t'; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerChar(x) == LowerChar(y);
         });
}

// Whether |token| (lower case) appears in |v| as a whole element bounded by blanks or commas.
bool hasToken(std::string_view v, std::string_view token) {
  if (token.empty() || token.size() > v.size()) return false;
  for (size_t sp = 0; sp + token.size() <= v.size(); sp++) {
    if (sp > 0 && !isTokenBoundary(v[sp - 1])) continue;
    const size_t end = sp + token.size();
    if (end != v.size() && !isTokenBoundary(v[end])) continue;
    if (equalFold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

// CR and LF turned into spaces, surrounding blanks removed.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

// Drops an IPv6 zone: "[fe80::1%eth0]:80" -> "[fe80::1]:80".
std::string removeZone(std::string host) {
  if (host.empty() || host[0] != '[') return host;
  const size_t close = host.rfind(']');
  if (close == std::string::npos) return host;
  const size_t pct = host.rfind('%', close);
  if (pct == std::string::npos) return host;
  return host.substr(0, pct) + host.substr(close);
}

void appendFields(std::string& out, const HeaderMap& fields, bool skipFramed) {
  for (const auto& [key, values] : fields) {
    if (skipFramed && (key == "Host" || key == "User-Agent" || key == "Content-Length" ||
                       key == "Transfer-Encoding" || key == "Trailer")) {
      continue;
    }
    for (const std::string& v : values) out += key + ": " + cleanValue(v) + "\r\n";
  }
}

std::pair<std::string, Error> buildHead(const Request& req) {
  std::string host = req.host.empty() ? req.url.host : req.host;
  auto [ascii, hostErr] = PunycodeHostPort(host);
  if (hostErr) return {{}, hostErr};
  host = ValidHostHeader(ascii) ? removeZone(std::move(ascii)) : std::string();

  std::string target = req.url.RequestURI();
  if (req.method == "CONNECT" && req.url.path.empty()) {
    target = req.url.opaque.empty() ? host : req.url.opaque;
  }
  if (HasCtlByte(target)) {
    return {{}, Error::New("net/http: can't write control character in Request.URL")};
  }

  std::string head = (req.method.empty() ? std::string("GET") : req.method) + " " + target +
                     " HTTP/1.1\r\nHost: " + host + "\r\n";

  std::string userAgent(kDefaultUserAgent);
  if (auto ua = req.header.find("User-Agent"); ua != req.header.end()) {
    userAgent = ua->second.empty() ? std::string() : ua->second.front();
  }
  if (!userAgent.empty()) head += "User-Agent: " + cleanValue(userAgent) + "\r\n";

  if (req.close && !hasToken(HeaderGet(req.header, "Connection"), "close")) {
    head += "Connection: close\r\n";
  }

  if (req.contentLength > 0) {
    head += Sprintf("Content-Length: %lld\r\n", static_cast<long long>(req.contentLength));
  } else if (req.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  if (req.chunked && !req.trailer.empty()) {
    head += "Trailer: ";
    bool first = true;
    for (const auto& entry : req.trailer) {  // the map keeps the names sorted
      if (!first) head += ",";
      first = false;
      head += entry.first;
    }
    head += "\r\n";
  }

  appendFields(head, req.header, /*skipFramed=*/true);
  head += "\r\n";
  return {std::move(head), {}};
}

boost::asio::awaitable<Error> copyBody(const Request& req, BufferedReader& bodySource,
                                       BufferedWriter& w) {
  // What the writer holds goes out whenever the client has sent no more for now, so that a
  // body that comes slowly reaches the origin as it comes.
  BodyReader body(bodySource, req, [&w]() { return w.Flush(); });
  std::array<char, kWriteBufferSize> chunk;
  int64_t copied = 0;
  for (;;) {
    auto [n, err] = co_await body.Read(boost::asio::buffer(chunk));
    if (n > 0) {
      copied += static_cast<int64_t>(n);
      if (req.chunked) {
        if (Error werr = co_await w.Write(Sprintf("%zx\r\n", n))) co_return werr;
      }
      if (Error werr = co_await w.Write(std::string_view(chunk.data(), n))) co_return werr;
      if (req.chunked) {
        if (Error werr = co_await w.Write("\r\n")) co_return werr;
      }
    }
    if (err.Is(ErrEOF())) break;
    if (err) co_return err;
  }
  if (!req.chunked) {
    if (copied != req.contentLength) {
      co_return Errorf("http: ContentLength=%lld with Body length %lld",
                       static_cast<long long>(req.contentLength), static_cast<long long>(copied));
    }
    co_return Error{};
  }
  std::string tail = "0\r\n";
  // Trailers go out only when the request declared some; then every one received is sent.
  if (!req.trailer.empty()) appendFields(tail, body.Trailers(), /*skipFramed=*/false);
  tail += "\r\n";
  co_return co_await w.Write(tail);
}

}  // namespace

boost::asio::awaitable<Error> WriteRequest(const Request& req, BufferedReader& bodySource,
                                           ByteStream& dst) {
  auto [head, err] = buildHead(req);
  if (err) co_return err;
  BufferedWriter w(dst);
  if (Error werr = co_await w.Write(head)) co_return werr;
  // The head goes out with the body bytes that came with it, or alone before the body is
  // waited for.
  if (req.HasBody()) {
    if (Error berr = co_await copyBody(req, bodySource, w)) {
      // What came before the fault goes on as it would have had the client paused there: the
      // origin sees the request break off.
      co_await w.Flush();
      co_return berr;
    }
  }
  co_return co_await w.Flush();
}

}  // namespace base
