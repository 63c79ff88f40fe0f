/*
 * Exercises the loopback status endpoint over real sockets: a StatusServer runs the accept loop on
 * its own thread, while a blocking Client on the test's thread writes raw request bytes and parses
 * or collects what comes back. Tables of cases cover the common JSON reply, redirects to clean
 * paths, unreadable requests and the reported relay address; single tests cover connection reuse,
 * stopping and accept failures. LogCapture replaces the default logger, so a test that reads
 * records creates it before the server, which is then destroyed and its thread joined first.
 */
#include "proxy/status.h"
#include "base/log.h"
#include "proxy/listener.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Lies in a range reserved for documentation; it is only reported, and no test here connects to
// it.
constexpr char kRelay[] = "192.0.2.7";
// 28 bytes long. The HEAD, curl and body size tests spell that number out, so they have to change
// together with this text.
constexpr char kBody[] = "{\"currentRelay\":\"192.0.2.7\"}";
// Bounds one wait, not a whole test: a client that reads several times may wait this long each
// time.
constexpr auto kWait = 5s;

// Runs |awaitable| on a fresh io_context on this thread and returns its result.
template <class T>
T RunSync(asio::awaitable<T> a) {
  // The loop returns as soon as the coroutine is done, or after kWait. The awaitable must finish
  // within that time, because nothing drives it once get() is called. An exception that leaves it
  // is rethrown by get().
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.run_for(kWait);
  return fut.get();
}

// Collects plain-logger records while a test runs.
class LogCapture {
 public:
  // The fixed clock text "T" makes whole records comparable. The sink keeps a pointer to this
  // object, so the object has to outlive any logging through the default logger. The lock is
  // needed because the server's thread writes records while the test's thread reads them.
  LogCapture() {
    base::SetDefaultLogger(base::NewTextLogger(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
        },
        base::Level::kInfo, [] { return std::string("T"); }));
  }
  // Puts a default-constructed logger in place, so that later records no longer reach the sink
  // that points at this object.
  ~LogCapture() { base::SetDefaultLogger(base::Logger()); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so the caller can go through it while records are still
    // being added.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A status server on an ephemeral loopback port, served by its own thread.
class StatusServer {
 public:
  // The steps depend on each other: port 0 lets the system choose a free port, which is read back
  // before the acceptor is handed to the coroutine, and the thread starts last, when the loop
  // already has work. Without that work run() would return at once. A client may connect as soon
  // as the constructor returns, since the connection can wait in the listen queue until the loop
  // accepts it.
  explicit StatusServer(std::string relayAddress = kRelay) {
    auto [acceptor, err] = proxy::listenLocalhost(ioc_.get_executor(), 0);
    // Not an ASSERT, because the fatal form returns from the function and cannot be used in a
    // constructor.
    EXPECT_FALSE(err) << err.Text();
    acceptor_ = std::move(acceptor);
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_,
                   proxy::serveProxyStatus(*acceptor_, std::move(relayAddress),
                                           [this](const base::Error& e) {
                                             stopped_ = true;
                                             stopText_ = e.Text();
                                           }),
                   asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~StatusServer() {
    // The loop is stopped first, since a pending accept would otherwise keep run() going and
    // join() waiting. The acceptor is closed only after the join, when no other thread can be
    // using it.
    ioc_.stop();
    thread_.join();
    acceptor_->close();
  }
  int port() const { return port_; }
  // Closes the listening socket from the server's thread; the server then stops.
  void CloseListener() {
    // Posted instead of called directly, because the accept loop uses the same acceptor on the
    // server's thread and the object must not be used from two threads at once.
    asio::post(ioc_, [this] { acceptor_->close(); });
  }
  bool WaitStopped() {
    // Looks every 5 ms and gives up with false after kWait.
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (stopped_) return true;
    }
    return false;
  }
  std::string stopText() const { return stopText_; }

 private:
  asio::io_context ioc_;
  // Declared after ioc_ and therefore destroyed before it, while the context it belongs to still
  // exists.
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::string stopText_;
  std::thread thread_;
};

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The name has to be given in lower case, as the keys are stored. A missing header yields a
  // marker text instead of an empty string, so that a test can tell absent from present but empty.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// A blocking client over a raw socket; every read waits at most kWait.
class Client {
 public:
  // Makes the socket now; connects now unless |connectNow| is false (then call Connect()).
  explicit Client(int port, bool connectNow = true) : port_(port) {
    // The descriptor is taken here even when connecting is put off, so that Connect() needs no new
    // one. The test that uses up all descriptors depends on this.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connectNow) Connect();
  }
  bool Connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  // Sends all of |data|; a server that closes early is not an error here.
  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // One call may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; without it SIGPIPE would end the test process.
      const ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Closes only the sending half: the server sees the end of the input, while its answer can still
  // be read.
  void CloseWrite() { shutdown(fd_, SHUT_WR); }

  // Reads one response; |head| marks the answer to a HEAD request (no body follows).
  std::optional<Response> Read(bool head = false) {
    // Feeds buffered bytes to the parser and calls Fill() only when it needs more. The result is
    // empty on a timeout, on a malformed reply, or if the server closes before the message is
    // complete. A reply whose body is ended only by the close therefore never completes here; use
    // ReadToEnd() for those.
    http::response_parser<http::string_body> p;
    p.eager(true);
    // A HEAD answer announces a length but sends no body. Without this the parser would wait for
    // those bytes, or take them from the reply that follows.
    p.skip(head);
    for (;;) {
      if (!buf_.empty()) {
        boost::system::error_code ec;
        const size_t used = p.put(asio::buffer(buf_), ec);
        // Removes only what the parser used. If two pipelined replies arrive in one read, the
        // second stays in buf_ for the next Read().
        buf_.erase(0, used);
        if (p.is_done()) break;
        if (ec && ec != http::error::need_more) return std::nullopt;
        // Some input was used, so the rest of the buffer is tried before waiting on the socket.
        // With nothing used, the parser needs more bytes and the loop falls through to Fill().
        if (used > 0) continue;
      }
      if (!Fill()) return std::nullopt;
    }
    Response r;
    r.status = p.get().result_int();
    for (const auto& f : p.get()) {
      std::string name(f.name_string());
      // The cast to unsigned char is required, since tolower is undefined for negative values
      // other than EOF.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // If a header occurs more than once, the last value wins.
      r.headers[name] = std::string(f.value());
    }
    r.body = p.get().body();
    return r;
  }

  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    // Stops at a close, at a read error, or after kWait without data, and returns what has arrived
    // by then, including bytes left over from an earlier Read().
    while (Fill()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }

  // True when the server closed the connection (after any bytes still buffered).
  bool ServerClosed() { return !Fill() && eof_; }

 private:
  // Returns false in two different ways: a wait that runs out leaves eof_ unset, while a close or
  // read error sets it. ServerClosed() relies on the difference, so a server that merely stays
  // silent is not taken for one that closed, and further data from it also counts as not closed.
  bool Fill() {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) {
      return false;
    }
    char tmp[4096];
    const ssize_t n = read(fd_, tmp, sizeof tmp);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Each line in |extra| must bring its own CRLF, because the blank line that ends the header
// follows directly. A body is appended by the caller: Get("/2", "POST", "Content-Length: 3\r\n") +
// "abc".
std::string Get(const std::string& target, const std::string& method = "GET",
                const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Compares Content-Length with the expected body's size, so a reply for another address needs that
// address's body passed in. The date is checked for its form only, as its value changes from run
// to run.
void ExpectStatusReply(const Response& r, const std::string& body = kBody) {
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
  EXPECT_THAT(r.header("date"),
              ::testing::MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                      "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  EXPECT_EQ(r.body, body);
}

// ---- Every method and path gets the same reply ----

struct RequestCase {
  const char* name;
  std::string request;
};

class StatusRequestTest : public ::testing::TestWithParam<RequestCase> {};

// Each case gets its own server and connection, so one request cannot influence the next.
TEST_P(StatusRequestTest, SameJsonReply) {
  StatusServer server;
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  c.Send(GetParam().request);
  auto r = c.Read();
  ASSERT_TRUE(r);
  ExpectStatusReply(*r);
}

// Http10 sends no Host header and is still served; the same omission in HTTP/1.1 is answered with
// 400, as MissingHost shows further down.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusRequestTest,
    ::testing::Values(
        RequestCase{"GetRoot", Get("/")}, RequestCase{"GetStatus", Get("/status")},
        RequestCase{"GetNested", Get("/x/y")}, RequestCase{"GetQuery", Get("/status?a=1&b")},
        RequestCase{"GetTrailingSlash", Get("/x/")},
        RequestCase{"PostWithBody",
                    Get("/status", "POST", "Content-Length: 11\r\n") + "hello=world"},
        RequestCase{"PostChunked", Get("/x", "POST", "Transfer-Encoding: chunked\r\n") +
                                       "5\r\nhello\r\n0\r\n\r\n"},
        RequestCase{"Delete", Get("/x/y", "DELETE")}, RequestCase{"Put", Get("/", "PUT")},
        RequestCase{"Options", Get("/status", "OPTIONS")},
        RequestCase{"AbsoluteForm", Get("http://localhost/status")},
        RequestCase{"Http10", "GET /status HTTP/1.0\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Status, HeadGetsHeadersWithoutBody) {
  StatusServer server;
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  // A GET after the HEAD on the same connection shows that no body bytes followed the HEAD.
  c.Send(Get("/status", "HEAD") + Get("/"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // The length is that of the body a GET would get, although none is sent.
  EXPECT_EQ(head->header("content-length"), "28");
  EXPECT_EQ(head->header("content-type"), "application/json");
  EXPECT_NE(head->header("date"), "<none>");
  auto get = c.Read();
  ASSERT_TRUE(get);
  ExpectStatusReply(*get);
}

TEST(Status, KeepsConnectionOpenBetweenRequests) {
  StatusServer server;
  Client c(server.port());
  ASSERT_TRUE(c.connected());
  for (const char* target : {"/a", "/b", "/status"}) {
    c.Send(Get(target));
    auto r = c.Read();
    ASSERT_TRUE(r) << target;
    ExpectStatusReply(*r);
    // HTTP/1.1 connections persist by default, so the server is expected to say nothing about it.
    EXPECT_EQ(r->header("connection"), "<none>");
  }
  // Pipelined requests are answered in order too.
  c.Send(Get("/1") + Get("/2", "POST", "Content-Length: 3\r\n") + "abc" + Get("/3"));
  // The third answer shows that the POST's three body bytes were skipped; left unread, "abc" would
  // become the start of the next request line.
  for (int i = 0; i < 3; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    ExpectStatusReply(*r);
  }
}

// Sends |request| on a new connection; expects the status reply, its "Connection" header
// (|connection|, or "<none>"), and then the server closing the connection.
void ExpectReplyThenClose(int port, const std::string& request, const std::string& connection) {
  // A fatal check in here returns from this helper only, so the calling test goes on with its next
  // request.
  Client c(port);
  c.Send(request);
  auto r = c.Read();
  ASSERT_TRUE(r);
  ExpectStatusReply(*r);
  EXPECT_EQ(r->header("connection"), connection);
  EXPECT_TRUE(c.ServerClosed());
}

TEST(Status, ConnectionCloseAndHttp10) {
  StatusServer server;
  // The three exchanges cover the defaults of both versions: 1.1 closes on request and says so,
  // 1.0 closes without a header, and 1.0 with keep-alive has to be told that the connection stays
  // open.
  ExpectReplyThenClose(server.port(), Get("/", "GET", "Connection: close\r\n"), "close");
  ExpectReplyThenClose(server.port(), "GET / HTTP/1.0\r\n\r\n", "<none>");
  Client c(server.port());
  c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "keep-alive");
  // The header alone proves little; a second answer on the same connection shows that it was
  // really kept.
  c.Send("GET /again HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(c.Read());
}

TEST(Status, UnreadBodiesKeepOrCloseTheConnection) {
  StatusServer server;
  // A client waiting for "100 Continue" gets the answer at once and the connection closes.
  ExpectReplyThenClose(server.port(),
                       Get("/", "POST", "Content-Length: 5\r\nExpect: 100-continue\r\n"), "close");
  // A body too large to skip is answered, then the connection closes.
  const std::string big(300 * 1024, 'b');
  // Announces and sends 300 * 1024 = 307200 bytes. The server may stop reading before the end,
  // which Send() accepts by returning early.
  ExpectReplyThenClose(
      server.port(),
      Get("/", "POST", "Content-Length: " + std::to_string(big.size()) + "\r\n") + big, "close");
}

TEST(Status, CurlSeesTheJson) {
  StatusServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status";
  for (const char* method : {"GET", "DELETE"}) {
    // Needs curl on the PATH. The -i option puts the response header into the output so that it
    // can be checked, and -sS drops the progress display but keeps error messages.
    const std::string cmd = "curl -sS -i --max-time 5 -X " + std::string(method) + " " + url;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Zero means that curl itself accepted the response and finished within its time limit.
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(out, HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(out, HasSubstr("\r\nContent-Length: 28\r\n"));
    EXPECT_THAT(out, ::testing::EndsWith(std::string("\r\n\r\n") + kBody));
  }
}

// ---- Paths not in clean form ----

struct RedirectCase {
  const char* name;
  std::string target;
  std::string location;
  // Set only where HTML escaping changes the text: the location "/?q=1&r" is written as
  // "/?q=1&amp;r" in the link.
  std::string href = location;  // the location as written in the HTML body
};

class StatusRedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(StatusRedirectTest, MovedPermanentlyToCleanPath) {
  const RedirectCase& c = GetParam();
  StatusServer server;
  Client client(server.port());
  // Both requests go out together, so an answer to the POST also shows that the redirect of the
  // GET did not end the connection.
  client.Send(Get(c.target) + Get(c.target, "POST"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301u);
  EXPECT_EQ(r->header("location"), c.location);
  EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n");
  EXPECT_NE(r->header("date"), "<none>");
  // Other methods get the bare redirect, and the connection stays usable.
  auto post = client.Read();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 301u);
  EXPECT_EQ(post->header("location"), c.location);
  EXPECT_EQ(post->header("content-length"), "0");
}

// Cleaning works on the decoded path and the result is escaped again: "/a/%2E%2E/b" is read as
// "/a/../b" and becomes "/b", while "/caf%C3%A9//a%20b" loses only its doubled slash. A trailing
// slash survives, so "/a/b/../" gives "/a/", but a trailing dot goes with its slash, so "/a/."
// gives "/a". The query is carried over unchanged.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusRedirectTest,
    ::testing::Values(
        RedirectCase{"DoubledSlash", "/a//b", "/a/b"},
        RedirectCase{"LeadingDoubleSlash", "//status", "/status"},
        RedirectCase{"OnlySlashes", "///", "/"}, RedirectCase{"DotSegment", "/a/./b", "/a/b"},
        RedirectCase{"TrailingDot", "/a/.", "/a"}, RedirectCase{"DotDot", "/a/b/../c", "/a/c"},
        RedirectCase{"DotDotAboveRoot", "/../../x", "/x"},
        RedirectCase{"TrailingSlashKept", "/a/b/../", "/a/"},
        RedirectCase{"QueryKept", "/x/..?q=1&r", "/?q=1&r", "/?q=1&amp;r"},
        RedirectCase{"EncodedDotDot", "/a/%2E%2E/b", "/b"},
        RedirectCase{"EscapedOnTheWayOut", "/caf%C3%A9//a%20b", "/caf%C3%A9/a%20b"},
        RedirectCase{"AbsoluteFormEmptyPath", "http://localhost", "/"},
        RedirectCase{"AbsoluteFormDoubledSlash", "http://localhost/a//b?x", "/a/b?x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Status, CleanTargetsAreNotRedirected) {
  StatusServer server;
  Client c(server.port());
  // Near misses: "..c" and "..." begin with dots but are ordinary segment names, and "/%41" shows
  // that an escape which is not needed is no reason for a redirect.
  for (const char* target : {"/", "/a/", "/a.b/..c/...", "/%41"}) {
    c.Send(Get(target));
    auto r = c.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200u) << target;
  }
}

// ---- Requests that cannot be read ----

struct BadCase {
  const char* name;
  std::string request;
  // Compared as a whole, so any header added to these answers, even a date, has to be added here
  // too.
  std::string answer;  // whole bytes until the server closes
};

class StatusBadRequestTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(StatusBadRequestTest, AnswersAndCloses) {
  StatusServer server;
  Client c(server.port());
  c.Send(GetParam().request);
  // Tells the server that no more input will come, so that a request cut off in the middle is seen
  // as ended and not as slow.
  c.CloseWrite();
  EXPECT_EQ(c.ReadToEnd(), GetParam().answer);
}

// Has no Content-Length: the body ends where the connection does, so the test reads it with
// ReadToEnd(). As the body comes last, MissingHost can append its detail to this text.
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";

// HeaderTooLarge sends a single value of 1100 * 1024 = 1126400 bytes, a little over one mebibyte,
// and is told so with its own status instead of the general 400.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusBadRequestTest,
    ::testing::Values(
        BadCase{"Garbage", "GARBAGE\r\n\r\n", kBadRequest},
        BadCase{"BadVersion", "GET / HTTP/x.y\r\nHost: a\r\n\r\n", kBadRequest},
        BadCase{"BadHeaderLine", "GET / HTTP/1.1\r\nHost a\r\n\r\n", kBadRequest},
        BadCase{"BadPercentEscape", Get("/a%zz"), kBadRequest},
        BadCase{"NoPathNoScheme", Get("status"), kBadRequest},
        BadCase{"MissingHost", "GET / HTTP/1.1\r\n\r\n",
                kBadRequest + ": missing required Host header"},
        BadCase{"HeaderTooLarge",
                Get("/", "GET", "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n"),
                "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
        BadCase{"ClosedMidRequest", "GET / HTTP/1.1\r\nHo", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The relay address ----

struct AddressCase {
  const char* name;
  std::string host;
  // More than one entry where the result depends on the machine: "localhost" may resolve to either
  // address family.
  std::vector<std::string> want;  // any of these
};

class StatusAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StatusAddressTest, Reported) {
  const std::string got = RunSync(proxy::statusRelayAddress(GetParam().host));
  EXPECT_THAT(GetParam().want, ::testing::Contains(got));
}

INSTANTIATE_TEST_SUITE_P(
    Status, StatusAddressTest,
    ::testing::Values(AddressCase{"Ipv4Literal", "192.0.2.7", {"192.0.2.7"}},
                      AddressCase{"Ipv6LiteralAsTyped", "2001:DB8:0:0::1", {"2001:DB8:0:0::1"}},
                      AddressCase{"MappedLiteralAsTyped", "::ffff:127.0.0.1", {"::ffff:127.0.0.1"}},
                      AddressCase{"Localhost", "localhost", {"127.0.0.1", "::1"}},
                      AddressCase{"BracketedIpv6", "[::1]", {"0.0.0.0"}},
                      AddressCase{"Empty", "", {"0.0.0.0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Status, BodyForAddresses) {
  EXPECT_EQ(proxy::statusBody("192.0.2.7").size(), 28u);
  EXPECT_EQ(proxy::statusBody("0.0.0.0"), "{\"currentRelay\":\"0.0.0.0\"}");
}

// ---- Running and stopping ----

TEST(Status, RunServesTheLookedUpAddress) {
  // The port is picked first and bound later by the server itself, so the client cannot assume
  // that anyone is listening yet.
  const int port = testsupport::FreePort();
  asio::io_context ioc;
  std::atomic<bool> stopped{false};
  asio::co_spawn(
      ioc,
      proxy::runProxyStatusServer("localhost", port, [&](const base::Error&) { stopped = true; }),
      asio::detached);
  std::thread t([&] { ioc.run_for(10s); });
  std::optional<Response> r;
  // Tries again while the lookup and the bind are under way on the other thread, with 200 pauses
  // of 10 ms at most, about two seconds in all. A call of the stop handler ends the waiting early.
  for (int i = 0; i < 200 && !r && !stopped; ++i) {
    Client c(port);
    if (c.connected()) {
      c.Send(Get("/"));
      r = c.Read();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The loop is stopped and its thread joined before any fatal check: an ASSERT that returned
  // earlier would destroy a joinable std::thread, which terminates the process.
  ioc.stop();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body,
              ::testing::AnyOf("{\"currentRelay\":\"127.0.0.1\"}", "{\"currentRelay\":\"::1\"}"));
}

TEST(Status, PortTakenStopsWithTheError) {
  asio::io_context ioc;
  // Holds the port for the whole test; the second bind fails only while this acceptor is alive.
  auto [taken, err] = proxy::listenLocalhost(ioc.get_executor(), 0);
  ASSERT_FALSE(err);
  const int port = taken->local_endpoint().port();
  std::optional<std::string> stopText;
  asio::co_spawn(
      ioc,
      proxy::runProxyStatusServer(kRelay, port, [&](const base::Error& e) { stopText = e.Text(); }),
      asio::detached);
  // Everything runs on this thread, so stopText needs no locking. The held acceptor has no pending
  // operation, so the loop returns once the server has stopped.
  ioc.run_for(kWait);
  ASSERT_TRUE(stopText);
  EXPECT_THAT(*stopText, HasSubstr(std::to_string(port)));
  EXPECT_THAT(*stopText, HasSubstr("in use"));
}

TEST(Status, ClosedListenerStopsTheServer) {
  StatusServer server;
  server.CloseListener();
  ASSERT_TRUE(server.WaitStopped());
  // The address is still part of the text although the socket is closed by then.
  EXPECT_THAT(server.stopText(), HasSubstr("accept tcp 127.0.0.1:"));
}

// Runs the endpoint with its default stop handler on a port that is already taken.
void RunOnTakenPortWithDefaultStop() {
  // Writes to descriptor 2 because the death test compares what the child process prints to
  // stderr.
  base::SetDefaultLogger(
      base::NewTextLogger(base::FdSink(2), base::Level::kInfo, [] { return std::string("T"); }));
  asio::io_context ioc;
  auto [taken, err] = proxy::listenLocalhost(ioc.get_executor(), 0);
  // Exit status 3 means that the port could not be taken at all, and 7 below that the loop came
  // back without the process having ended. Both differ from the expected 1, so a failure shows how
  // far the run got.
  if (err) std::_Exit(3);
  asio::co_spawn(ioc, proxy::runProxyStatusServer(kRelay, taken->local_endpoint().port()),
                 asio::detached);
  ioc.run_for(kWait);
  std::_Exit(7);
}

// The pattern is anchored at both ends, so the record has to be the only thing on stderr.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(StatusDeathTest, DefaultStopEndsTheProcessThroughThePlainLogger) {
  EXPECT_EXIT(RunOnTakenPortWithDefaultStop(), ::testing::ExitedWithCode(1),
              "^time=T level=INFO msg=\"listen tcp 127.0.0.1:[0-9]+: .*\"\n$");
}

// ---- Temporary accept failures ----

TEST(Status, RetryPauseText) {
  // Pauses below one second are written in milliseconds and longer ones in seconds, with a
  // fraction if needed: 1000 gives "1s" and 1500 gives "1.5s".
  const std::vector<std::pair<int, std::string>> cases = {
      {5, "5ms"},     {10, "10ms"},   {20, "20ms"},   {40, "40ms"}, {80, "80ms"},
      {160, "160ms"}, {320, "320ms"}, {640, "640ms"}, {1000, "1s"}, {1500, "1.5s"}};
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(proxy::formatRetryPause(std::chrono::milliseconds(ms)), text);
  }
}

// Runs out of descriptors for real: accepts fail with EMFILE until descriptors are freed.
TEST(Status, OutOfDescriptorsIsRetriedWithGrowingPauseResetAfterAccept) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own to check memory, and reports false
  // errors while none is free.
  GTEST_SKIP() << "needs a process without sanitizers";
#endif
  // Declared before the server, so that it is destroyed after the server's thread has been joined.
  LogCapture log;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  StatusServer server;

  auto retries = [&] {
    size_t n = 0;
    // Adds the comparison as 0 or 1, which counts the matching records.
    for (const auto& l : log.Lines()) n += l.find("http: Accept error: ") != std::string::npos;
    return n;
  };
  // Connects a client while no descriptor is free, waits for |failures| more failed accepts,
  // frees the descriptors and checks that the client is then served.
  auto phase = [&](size_t failures) {
    // The socket has to exist before the descriptors run out, since creating one later would fail.
    Client c(server.port(), /*connectNow=*/false);
    rlimit low = old;
    // Lowers only the soft limit, which can be raised again afterwards, and keeps the number of
    // descriptors to fill small.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Duplicates until dup fails. The limit of 256 is reached before the cap of 512, so the loop
    // ends because no descriptor is left.
    for (int fd; fillers.size() < 512 && (fd = dup(devnull)) >= 0;) fillers.push_back(fd);
    const size_t before = retries();
    // Succeeds although the server cannot accept: the kernel completes the handshake and leaves
    // the connection in the listen queue, where the failing accepts keep finding it.
    const bool connected = c.Connect();
    // Waits two seconds at most, 400 times 5 ms. Three failures need only the pauses of 5 ms and
    // 10 ms between them.
    for (int i = 0; i < 400 && retries() < before + failures; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // Descriptors and limit are given back before the next checks, because a failed ASSERT returns
    // from the lambda and would leave the process without descriptors.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(connected);
    ASSERT_GE(retries(), before + failures);
    c.Send(Get("/"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    ExpectStatusReply(*r);
  };
  phase(3);
  // The client of the first phase has been served by now, so its accept succeeded and the run of
  // failures is over. Records from this index on belong to the second phase.
  const size_t firstPhase = retries();
  phase(1);
  close(devnull);

  const std::string shape =
      "time=T level=INFO msg=\"http: Accept error: accept tcp 127\\.0\\.0\\.1:[0-9]+: .+; "
      "retrying in [0-9]+m?s\"\n";
  // Consecutive failures walk through this list and stay at its last entry, the longest pause.
  const std::vector<std::string> doubling = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s"};
  const std::vector<std::string> lines = log.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Applies to every captured record, so an unrelated message at this level would fail the test
    // too.
    ASSERT_THAT(lines[i], ::testing::MatchesRegex(shape));
    const std::string marker = "; retrying in ";
    const size_t at = lines[i].rfind(marker) + marker.size();
    const std::string pause = lines[i].substr(at, lines[i].size() - at - 2);  // less "\"\n"
    // The pause doubles with each failure in a row and starts again after an accept.
    const size_t inRow = i < firstPhase ? i : i - firstPhase;
    // With firstPhase at 4, record 3 is the fourth failure in a row and must say "40ms", while
    // record 4 opens the second phase and must be back at "5ms". Without the reset after an accept
    // it would say "80ms".
    EXPECT_EQ(pause, doubling[std::min(inRow, doubling.size() - 1)]) << i;
  }
}

}  // namespace
