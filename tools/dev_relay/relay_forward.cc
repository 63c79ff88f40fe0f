// A plain-http request forwarded to its origin (RelayOptions::forwardHttp), as a forward proxy
// serves one: the request in origin form with Host on a keep-alive connection to :authority,
// its body relayed, the response read whole and answered on the stream with its body.
#include "base/ascii.h"
#include "dev_relay/relay_session.h"
#include "dev_relay/relay_stream.h"
#include "dev_relay/spawn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>

namespace devrelay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using namespace std::chrono_literals;

// How long the origin may take to answer once the request is out; then it counts as
// unreachable.
constexpr auto kResponseTimeout = 30s;
constexpr uint32_t kMaxResponseHead = 64 * 1024;
constexpr uint64_t kMaxResponseBody = 64 * 1024 * 1024;

// Fields that belong to one hop and are not passed on, either way.
bool HopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kHop{
      "connection", "keep-alive", "proxy-connection", "transfer-encoding",
      "upgrade",    "te",         "trailer"};
  for (std::string_view h : kHop) {
    if (name == h) return true;
  }
  return false;
}

// How the request's body travels to the origin.
enum class BodyFraming {
  kNone,     // no body: the client ended its side with the header block
  kLength,   // the client's content-length is passed on and the bytes sent as they come
  kChunked,  // a body of unknown length, sent in chunks
};

// The request head in origin form: Host from :authority, then the client's fields less those
// of its hop (HTTP/2 cookie crumbs joined again), then the body's framing.
std::string RequestHead(std::string_view method, std::string_view path, std::string_view authority,
                        const RelayStream::Fields& fields, BodyFraming framing) {
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
  head.append(authority).append("\r\n");
  std::string cookie;
  for (const auto& [name, value] : fields) {
    if (HopByHop(name) || name == "host" || name == "content-length") continue;
    if (name == "cookie") {
      cookie.append(cookie.empty() ? "" : "; ").append(value);
      continue;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!cookie.empty()) head.append("cookie: ").append(cookie).append("\r\n");
  for (const auto& [name, value] : fields) {
    if (framing == BodyFraming::kLength && name == "content-length") {
      head.append("content-length: ").append(value).append("\r\n");
      break;
    }
  }
  if (framing == BodyFraming::kChunked) head.append("transfer-encoding: chunked\r\n");
  head.append("\r\n");
  return head;
}

// The response's fields for the stream: names in lower case, those of its hop left out, and
// content-length set to the body's size when the response carries one.
RelayStream::Fields ResponseFields(const http::response<http::string_body>& res, bool hasBody) {
  RelayStream::Fields out;
  for (const auto& f : res) {
    std::string name = base::AsciiLower(f.name_string());
    if (HopByHop(name) || (hasBody && name == "content-length")) continue;
    out.emplace_back(std::move(name), std::string(f.value()));
  }
  if (hasBody) out.emplace_back("content-length", std::to_string(res.body().size()));
  return out;
}

}  // namespace

void RelayStream::StartForward() {
  phase_ = Phase::kForwarding;
  Spawn(session_->executor(), Forward());
}

asio::awaitable<void> RelayStream::Forward() {
  auto self = shared_from_this();
  // The pool's key and the address dialed; Host goes as the client named it.
  std::string target = authority_;
  if (!target.empty() && target.back() != ']' && target.find(':') == std::string::npos) {
    target += ":80";
  }
  if (path_.empty() || path_.front() != '/') {
    AnswerAndEnd(400);
    co_return;
  }
  BodyFraming framing = BodyFraming::kChunked;
  for (const auto& [name, value] : fields_) {
    if (name == "content-length") framing = BodyFraming::kLength;
  }
  if (framing == BodyFraming::kChunked && clientEnded_ && toDest_.empty()) {
    framing = BodyFraming::kNone;
  }
  const bool toHead = method_ == "HEAD";
  OriginPool& pool = session_->state().originPool;

  for (int attempt = 0;; ++attempt) {
    std::optional<asio::ip::tcp::socket> idle;
    if (attempt == 0) idle = pool.Take(target);
    const bool reused = idle.has_value();
    if (reused) {
      dest_ = std::move(*idle);
    } else {
      const int failed = co_await ConnectDestination(target);
      if (phase_ != Phase::kForwarding) co_return;
      if (failed != 0) {
        AnswerAndEnd(failed);
        co_return;
      }
    }

    const std::string head = RequestHead(method_, path_, authority_, fields_, framing);
    auto [wec, w] = co_await asio::async_write(dest_, asio::buffer(head), as_tuple(use_awaitable));
    if (phase_ != Phase::kForwarding) co_return;
    bool sent = !wec;
    if (sent && framing != BodyFraming::kNone) {
      sent = co_await SendBody(framing == BodyFraming::kChunked);
      if (phase_ != Phase::kForwarding) co_return;
    }

    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxResponseHead);
    parser.body_limit(kMaxResponseBody);
    if (toHead) parser.skip(true);
    boost::beast::flat_buffer buf;
    boost::system::error_code rec = wec;
    if (sent) {
      asio::steady_timer timer(session_->executor(), kResponseTimeout);
      timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto s = weak.lock();
        if (!ec && s) s->dest_.close(ec);
      });
      std::tie(rec, std::ignore) =
          co_await http::async_read(dest_, buf, parser, as_tuple(use_awaitable));
      if (phase_ != Phase::kForwarding) co_return;
    }
    if (rec || !sent) {
      boost::system::error_code ignored;
      dest_.close(ignored);
      // An idle connection the origin dropped just now: once more on a fresh one, when no
      // body bytes were spent on it.
      if (reused && !parser.got_some() && framing == BodyFraming::kNone) continue;
      AnswerAndEnd(502);
      co_return;
    }

    auto& res = parser.get();
    const int status = res.result_int();
    if (status < 200) {  // an interim or upgrade answer is not served here
      boost::system::error_code ignored;
      dest_.close(ignored);
      AnswerAndEnd(502);
      co_return;
    }
    if (parser.keep_alive() && buf.size() == 0) {
      pool.Give(target, std::move(dest_));
    } else {
      boost::system::error_code ignored;
      dest_.close(ignored);
    }
    const bool hasBody = !toHead && status != 204 && status != 304;
    Fields fields = ResponseFields(res, hasBody);
    if (hasBody && !res.body().empty()) {
      AnswerWithBody(status, std::move(res.body()), fields);
    } else {
      AnswerAndEnd(status, fields);
    }
    co_return;
  }
}

asio::awaitable<bool> RelayStream::SendBody(bool chunked) {
  for (;;) {
    if (toDest_.empty()) {
      if (clientEnded_) break;
      co_await toDestReady_.Wait();
      if (phase_ != Phase::kForwarding) co_return false;
      continue;
    }
    writing_.swap(toDest_);
    char size[24];
    const int len = chunked ? std::snprintf(size, sizeof size, "%zx\r\n", writing_.size()) : 0;
    const std::array<asio::const_buffer, 3> chunk{asio::buffer(size, static_cast<size_t>(len)),
                                                  asio::buffer(writing_),
                                                  asio::buffer("\r\n", chunked ? 2 : 0)};
    auto [ec, n] = co_await asio::async_write(dest_, chunk, as_tuple(use_awaitable));
    // Written or dropped, the bytes are credited back to the client either way.
    Consume(writing_.size());
    writing_.clear();
    if (ec || phase_ != Phase::kForwarding) co_return false;
  }
  if (!chunked) co_return true;
  auto [ec, n] =
      co_await asio::async_write(dest_, asio::buffer("0\r\n\r\n", 5), as_tuple(use_awaitable));
  co_return !ec;
}

}  // namespace devrelay
