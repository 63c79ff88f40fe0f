#include "proxy/status_server.h"

#include "base/spawn.h"

#include "base/endpoint_text.h"
#include "base/log.h"
#include "proxy/accept_pause.h"
#include "proxy/status_target.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <ctime>
#include <exception>
#include <optional>
#include <tuple>

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Request headers may take up to 1 MiB (plus some slack for the request line).
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// At most this much of a request body that nobody reads is skipped to keep the connection.
constexpr uint64_t kMaxDiscardBytes = 256 << 10;

// How long a connection closed on a client that may still be sending keeps reading.
constexpr std::chrono::milliseconds kLinger{500};

// A request body that is read and dropped, up to kMaxDiscardBytes.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      seen_ += n;
      ec = seen_ > kMaxDiscardBytes ? http::error::body_limit : beast::error_code();
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    uint64_t seen_ = 0;
  };
};

using RequestParser = http::request_parser<DiscardBody>;

// The current time in the HTTP date format, e.g. "Mon, 01 May 2024 10:00:00 GMT".
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The answer to a request the server refuses before any handler: sent whole, then the
// connection closes.
std::string errorAnswer(std::string_view status, std::string_view detail = {}) {
  std::string body(status);
  if (!detail.empty()) body += ": " + std::string(detail);
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// Ends a connection whose client may still be sending: the write side is shut, and what the
// client still sends is read and dropped for a short while, so that closing with unread bytes
// does not reset the connection before the client has read the answer.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer linger(socket.get_executor(), kLinger);
  linger.async_wait([&socket](boost::system::error_code waitEc) {
    boost::system::error_code cancelEc;
    if (!waitEc) socket.cancel(cancelEc);
  });
  char sink[4096];
  for (;;) {
    auto [readEc, got] =
        co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (readEc) break;
  }
}

// Writes an answer that refuses the request, then ends the connection.
asio::awaitable<void> refuse(tcp::socket& socket, std::string answer) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await lingeringClose(socket);
}

// Failures that mean the peer went away or sent nothing more: close without an answer.
bool isQuietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != http::make_error_code(http::error::bad_target).category();
}

std::string listenAddrText(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const tcp::endpoint ep = acceptor.local_endpoint(ec);
  if (ec) return "?";
  return base::EndpointText(ep);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A permanent redirect to |location|, with a short HTML link for GET.
void writeRedirect(std::string_view method, const std::string& location, StatusReply& reply) {
  reply.SetHeader("Location", location);
  if (method == "GET" || method == "HEAD") {
    reply.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  reply.SetStatus(301);
  if (method == "GET") {
    reply.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

// Runs the handler, or redirects a request whose path is not clean.
StatusReply route(std::string_view method, std::string_view target,
                  const std::optional<std::string>& redirect, const StatusHandler& handler) {
  StatusReply reply;
  if (redirect) {
    writeRedirect(method, *redirect, reply);
  } else {
    handler(method, target, reply);
  }
  return reply;
}

// The reply as sent: the handler's status, headers and body, with "Date", "Content-Length"
// (left out for a HEAD reply without a body) and the "Connection" header that |close| and the
// request's HTTP |version| call for.
http::response<http::string_body> buildResponse(const StatusReply& reply, bool isHead,
                                                unsigned version, bool close) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(reply.status());
  for (const auto& [name, value] : reply.headers()) res.insert(name, value);
  if (close && version >= 11) {
    res.set(http::field::connection, "close");
  } else if (!close && version < 11) {
    res.set(http::field::connection, "keep-alive");
  }
  res.set(http::field::date, httpDate());
  if (!isHead || !reply.body().empty()) {
    res.set(http::field::content_length, std::to_string(reply.body().size()));
  }
  if (!isHead) res.body() = reply.body();
  return res;
}

// Serves requests on one connection until it ends or a reply asks to close it.
asio::awaitable<void> serveConnection(tcp::socket socket,
                                      std::shared_ptr<const StatusHandler> handler) {
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // DiscardBody enforces its own limit

    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (isQuietEnd(ec)) co_return;
      // Built before the co_await: a conditional expression of temporaries inside a co_await
      // expression is miscompiled by some compilers.
      std::string answer = ec == http::error::header_limit
                               ? errorAnswer("431 Request Header Fields Too Large")
                               : errorAnswer("400 Bad Request");
      co_await refuse(socket, std::move(answer));
      co_return;
    }
    const auto& req = parser.get();
    const bool isConnect = req.method() == http::verb::connect;
    if (req.version() >= 11 && req.find(http::field::host) == req.end() && !isConnect) {
      co_await refuse(socket, errorAnswer("400 Bad Request", "missing required Host header"));
      co_return;
    }
    const std::string_view method(req.method_string().data(), req.method_string().size());
    const std::string_view target(req.target().data(), req.target().size());
    const TargetCheck check = checkRequestTarget(method, target);
    if (!check.valid) {
      co_await refuse(socket, errorAnswer("400 Bad Request"));
      co_return;
    }

    // The body is skipped (the handler never reads it) so that the next request can follow.
    bool bodyUnread = false;
    if (!parser.is_done()) {
      // A client waiting for "100 Continue" gets the answer instead, and the connection closes.
      auto expect = req.find(http::field::expect);
      if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
        bodyUnread = true;
      } else {
        auto [bodyEc, bodyN] =
            co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        bodyUnread = static_cast<bool>(bodyEc);
      }
    }
    const bool close = bodyUnread || !req.keep_alive();
    const bool isHead = req.method() == http::verb::head;
    const auto res = buildResponse(route(method, target, check.redirect, *handler), isHead,
                                   req.version(), close);

    http::response_serializer<http::string_body> sr(res);
    boost::system::error_code writeEc;
    if (isHead) {
      std::tie(writeEc, std::ignore) =
          co_await http::async_write_header(socket, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(writeEc, std::ignore) =
          co_await http::async_write(socket, sr, asio::as_tuple(asio::use_awaitable));
    }
    if (writeEc) co_return;
    if (bodyUnread) {
      co_await lingeringClose(socket);
      co_return;
    }
    if (close) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

base::Error StatusReply::Write(std::string_view data) {
  body_.append(data);
  return base::Error();
}

void StatusReply::SetHeader(std::string name, std::string value) {
  for (auto& h : headers_) {
    if (beast::iequals(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

std::string formatRetryPause(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = base::Sprintf("%03lld", static_cast<long long>(ms % 1000));
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

asio::awaitable<void> serveStatusHTTP(tcp::acceptor& acceptor,
                                      std::shared_ptr<const StatusHandler> handler,
                                      StatusStopHandler onStop) {
  const auto ex = co_await asio::this_coro::executor;
  const std::string where = "accept tcp " + listenAddrText(acceptor) + ": ";
  AcceptPause retry;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const base::Error err = base::Error::Wrap(where + ec.message(), base::Error::FromCode(ec));
      if (!isTemporaryAcceptError(ec)) {
        onStop(err);
        co_return;
      }
      const std::chrono::milliseconds pause = retry.Next();
      base::PlainLog(base::Sprintf("http: Accept error: %s; retrying in %s", err.Text().c_str(),
                                   formatRetryPause(pause).c_str()));
      co_await AcceptPause::Sleep(pause);
      continue;
    }
    retry.Reset();
    base::Spawn(ex, serveConnection(std::move(socket), handler), [](std::exception_ptr e) {
      base::PlainLog(base::Sprintf("http: panic serving status connection: %s",
                                   base::TaskExceptionText(e).c_str()));
    });
  }
}

}  // namespace proxy
