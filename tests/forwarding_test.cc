// The forwarding road end to end: every request of a keep-alive connection to its own
// destination, in origin form, with its response relayed whole and framed (length, chunked,
// none, close), in order; uploads that wait for a 100, and bodies passed on as they come;
// upgrades; the close asked for by either side, and a client's half-close; bad responses and
// bad heads. The front end in-process with the development relay, keep-alive origins of the
// test, and a blocking client.
#include "proxy/fixed_answers.h"
#include "support/frontend_fixture.h"
#include "support/http_origin.h"
#include "support/origin_server.h"
#include "support/tcp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::HttpOrigin;
using testsupport::TcpClient;
using Answer = HttpOrigin::Answer;

std::string Get(const HttpOrigin& o, const std::string& path, const std::string& more = "") {
  return "GET http://" + o.address() + path + " HTTP/1.1\r\n" + more + "\r\n";
}

// |text| with every "{O}" replaced by |address|.
std::string WithOrigin(std::string text, const std::string& address) {
  for (size_t at = text.find("{O}"); at != std::string::npos; at = text.find("{O}", at)) {
    text.replace(at, 3, address);
    at += address.size();
  }
  return text;
}

// What a request through the proxy looked like at its origin: "METHOD target".
std::vector<std::string> Lines(const HttpOrigin& o) {
  std::vector<std::string> out;
  for (const auto& s : o.Requests()) out.push_back(s.method + " " + s.target);
  return out;
}

class Forwarding : public testsupport::FrontendFixture {
 protected:
  std::unique_ptr<TcpClient> Client() {
    auto c = std::make_unique<TcpClient>(proxyPort_);
    EXPECT_TRUE(c->ok());
    return c;
  }
  // Sends |request| and reads exactly |want|'s size.
  std::string Exchange(TcpClient& c, const std::string& request, const std::string& want) {
    EXPECT_TRUE(c.Send(request));
    return c.Read(want.size(), 10s);
  }
  bool WaitEnd(TcpClient& c, std::string* rest = nullptr) {
    return c.WaitEnd(10s, rest) != TcpClient::End::kTimeout;
  }
  // Brings up the relay connection with one request to |o| (which answers it with 200), then
  // has the relay stop reading: a tunnel opened after that waits for its answer.
  void HoldTheRelaysAnswers(const HttpOrigin& o) {
    auto warm = Client();
    EXPECT_TRUE(warm->Send(Get(o, "/warm", "Connection: close\r\n")));
    EXPECT_EQ(warm->WaitEnd(10s), TcpClient::End::kEof);
    relay_->setStopReading(true);
  }
};

// ---- Every request to its own destination ----

TEST_F(Forwarding, RequestsOfOneConnectionEachGoToTheirOwnOrigin) {
  StartFrontend();
  HttpOrigin a([](const auto& s) { return HttpOrigin::Ok("A" + s.target); });
  HttpOrigin b([](const auto& s) { return HttpOrigin::Ok("B" + s.target); });
  auto c = Client();
  const std::string auth = "Proxy-Authorization: Basic dTpw\r\n";
  for (const auto& [origin, path] : std::vector<std::pair<HttpOrigin*, std::string>>{
           {&a, "/one"}, {&b, "/two"}, {&a, "/three"}}) {
    const Answer want = HttpOrigin::Ok((origin == &a ? "A" : "B") + path);
    EXPECT_EQ(Exchange(*c, Get(*origin, path, auth), want.bytes), want.bytes) << path;
  }
  EXPECT_EQ(Lines(a), (std::vector<std::string>{"GET /one", "GET /three"}));
  EXPECT_EQ(Lines(b), (std::vector<std::string>{"GET /two"}));
  for (const HttpOrigin* o : {&a, &b}) {
    for (const auto& s : o->Requests()) {
      EXPECT_EQ(s.host, o->address());
      EXPECT_EQ(s.header.count("Proxy-Authorization"), 0u) << "the credential left the proxy";
    }
  }
  EXPECT_EQ(Authorities(), (std::vector<std::string>{a.address(), b.address(), a.address()}));
}

TEST_F(Forwarding, SameOriginRequestsShareOneTunnel) {
  StartFrontend();
  HttpOrigin o;
  auto c = Client();
  const std::string ok = HttpOrigin::Ok("ok").bytes;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(*c, Get(o, "/" + std::to_string(i)), ok), ok);
  EXPECT_EQ(o.Connections(), 1u);
  EXPECT_EQ(Authorities().size(), 1u);
}

TEST_F(Forwarding, EveryRequestIsAuthenticated) {
  StartFrontend("u:pw");
  HttpOrigin o;
  auto c = Client();
  const std::string ok = HttpOrigin::Ok("ok").bytes;
  const std::string cred = "Proxy-Authorization: Basic dTpwdw==\r\n";
  EXPECT_EQ(Exchange(*c, Get(o, "/1", cred), ok), ok);
  EXPECT_EQ(Exchange(*c, Get(o, "/2", cred), ok), ok);
  // A request without the credential is challenged, and the connection ends.
  EXPECT_EQ(Exchange(*c, Get(o, "/3"), proxy::proxyAuthRequiredRes()),
            proxy::proxyAuthRequiredRes());
  EXPECT_TRUE(WaitEnd(*c));
  EXPECT_EQ(Lines(o), (std::vector<std::string>{"GET /1", "GET /2"}));
  for (const auto& s : o.Requests()) EXPECT_EQ(s.header.count("Proxy-Authorization"), 0u);
}

// ---- Responses, framed ----

struct FramingCase {
  const char* name;
  std::string method;
  std::string response;  // the first response, as the origin sends it
};

class Framing : public Forwarding, public ::testing::WithParamInterface<FramingCase> {};

// The response reaches the client byte for byte, and the next request on the connection gets
// its own answer from the same origin connection.
TEST_P(Framing, ResponseRelayedWholeThenTheNextRequest) {
  const FramingCase& fc = GetParam();
  StartFrontend();
  HttpOrigin o([&](const HttpOrigin::Seen& s) {
    if (s.target == "/next") return HttpOrigin::Ok("next");
    Answer a;
    a.bytes = fc.response;
    return a;
  });
  auto c = Client();
  const std::string first = fc.method + " http://" + o.address() + "/first HTTP/1.1\r\n\r\n";
  EXPECT_EQ(Exchange(*c, first, fc.response), fc.response);
  const std::string next = HttpOrigin::Ok("next").bytes;
  EXPECT_EQ(Exchange(*c, Get(o, "/next"), next), next);
  EXPECT_EQ(o.Connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"ContentLength", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        FramingCase{"ChunkedWithTrailers", "GET",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                    "5\r\nhello\r\n3;x=1\r\nabc\r\n0\r\nX-Sum: 8\r\n\r\n"},
        FramingCase{"Head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n"},
        FramingCase{"NoContent", "GET", "HTTP/1.1 204 No Content\r\n\r\n"},
        FramingCase{"NotModified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"},
        FramingCase{"InterimThenFinal", "GET",
                    "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Forwarding, CloseDelimitedBodyThenTheClientSeesTheEnd) {
  StartFrontend();
  HttpOrigin o([](const auto&) {
    Answer a;
    a.bytes = "HTTP/1.0 200 OK\r\n\r\n" + std::string(1 << 20, 'c');
    a.close = true;
    return a;
  });
  auto c = Client();
  ASSERT_TRUE(c->Send(Get(o, "/")));
  std::string got;
  EXPECT_EQ(c->WaitEnd(10s, &got), TcpClient::End::kEof);
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\n" + std::string(1 << 20, 'c'));
}

TEST_F(Forwarding, ThreePipelinedRequestsAreAnsweredInOrder) {
  StartFrontend();
  HttpOrigin o([](const auto& s) { return HttpOrigin::Ok(s.target); });
  auto c = Client();
  const std::string want =
      HttpOrigin::Ok("/1").bytes + HttpOrigin::Ok("/2").bytes + HttpOrigin::Ok("/3").bytes;
  EXPECT_EQ(Exchange(*c, Get(o, "/1") + Get(o, "/2") + Get(o, "/3"), want), want);
}

// ---- Uploads ----

TEST_F(Forwarding, ExpectContinueUploadGetsTheOriginsContinueFirst) {
  StartFrontend();
  HttpOrigin o([](const auto&) {
    Answer a = HttpOrigin::Ok("stored");
    a.interim = "HTTP/1.1 100 Continue\r\n\r\n";
    return a;
  });
  auto c = Client();
  const std::string body(10 << 20, 'u');
  ASSERT_TRUE(c->Send("PUT http://" + o.address() + "/f HTTP/1.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  // The body goes only once the origin said so.
  EXPECT_EQ(c->Read(25, 10s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send(body));
  const std::string ok = HttpOrigin::Ok("stored").bytes;
  EXPECT_EQ(c->Read(ok.size(), 30s), ok);
  ASSERT_TRUE(o.WaitRequests(1, 10s));
  EXPECT_EQ(o.Requests()[0].body.size(), body.size());
}

TEST_F(Forwarding, OriginRefusingBeforeTheBodyIsRelayedAndTheConnectionEnds) {
  StartFrontend();
  HttpOrigin o([](const auto&) {
    Answer a;
    a.bytes = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    a.early = true;
    return a;
  });
  auto c = Client();
  ASSERT_TRUE(c->Send("POST http://" + o.address() +
                      "/f HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nsome of it"));
  std::string got;
  EXPECT_NE(c->WaitEnd(10s, &got), TcpClient::End::kTimeout);
  EXPECT_EQ(got,
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// A body that comes in pieces reaches the origin piece by piece, each as the client sent it:
// nothing is held back while the client waits before the next.
struct StreamingCase {
  const char* name;
  std::string head;          // as the client sends it; {O} is the origin
  std::string atOriginHead;  // as the origin gets it
  std::string first, rest;   // the body's two pieces
};

class StreamingBody : public Forwarding, public ::testing::WithParamInterface<StreamingCase> {};

TEST_P(StreamingBody, EachPieceReachesTheOriginBeforeTheNextIsSent) {
  const StreamingCase& sc = GetParam();
  StartFrontend();
  testsupport::OriginServer origin(testsupport::OriginServer::Mode::kHttp);
  auto c = Client();
  const std::string head = WithOrigin(sc.atOriginHead, origin.address());
  ASSERT_TRUE(c->Send(WithOrigin(sc.head, origin.address()) + sc.first));
  ASSERT_TRUE(origin.WaitForReceived(0, head + sc.first, 10s)) << origin.Received(0);
  EXPECT_EQ(origin.Received(0), head + sc.first);
  ASSERT_TRUE(c->Send(sc.rest));
  EXPECT_TRUE(origin.WaitForReceived(0, head + sc.first + sc.rest, 10s)) << origin.Received(0);
  EXPECT_EQ(c->Read(origin.httpResponse.size(), 10s), origin.httpResponse);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingBody,
    ::testing::Values(
        StreamingCase{
            "DeclaredLength",
            "POST http://{O}/up HTTP/1.1\r\nUser-Agent: t\r\nContent-Length: 10\r\n\r\n",
            "POST /up HTTP/1.1\r\nHost: {O}\r\nUser-Agent: t\r\nContent-Length: 10\r\n\r\n",
            "12345", "67890"},
        StreamingCase{"Chunked",
                      "POST http://{O}/up HTTP/1.1\r\nUser-Agent: t\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n",
                      "POST /up HTTP/1.1\r\nHost: {O}\r\nUser-Agent: t\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n",
                      "5\r\nhello\r\n", "5\r\nworld\r\n0\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A client that ends its side ----

// A client's end after a whole request is a half-close: it gets the response, then the end of
// the connection, since no request can follow. The relay answers only once that end is in.
struct HalfCloseCase {
  const char* name;
  std::string request;  // {O} is the origin
  std::string body;     // what the origin must get of the body
};

class HalfClosedClient : public Forwarding, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(HalfClosedClient, GetsTheResponseThenTheEnd) {
  StartFrontend();
  HttpOrigin o([](const auto&) { return HttpOrigin::Ok("whole"); });
  HoldTheRelaysAnswers(o);
  auto c = Client();
  ASSERT_TRUE(c->Send(WithOrigin(GetParam().request, o.address())));
  c->ShutdownWrite();
  // Time for a proxy that took the end for a departure to act on it.
  std::this_thread::sleep_for(100ms);
  relay_->setStopReading(false);
  std::string got;
  EXPECT_EQ(c->WaitEnd(10s, &got), TcpClient::End::kEof);
  EXPECT_EQ(got, HttpOrigin::Ok("whole").bytes);
  ASSERT_TRUE(o.WaitRequests(2, 10s));
  EXPECT_EQ(o.Requests()[1].body, GetParam().body);
  EXPECT_TRUE(log_.Find("level=ERROR").empty()) << log_.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HalfClosedClient,
    ::testing::Values(HalfCloseCase{"Http10", "GET http://{O}/ HTTP/1.0\r\n\r\n", ""},
                      HalfCloseCase{"KeepAlive", "GET http://{O}/ HTTP/1.1\r\n\r\n", ""},
                      HalfCloseCase{"WithItsBody",
                                    "POST http://{O}/ HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
                                    "body"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that ends its side before the body it announced, or resets its connection, has left:
// the tunnel being opened for it is given up at once, without waiting for the relay.
struct LeavingCase {
  const char* name;
  std::string request;  // {O} is the origin
  bool reset;           // the client resets its connection, else it ends its sending side
};

class ClientLeaving : public Forwarding, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(ClientLeaving, EndsTheAttemptAtOnce) {
  StartFrontend();
  HttpOrigin o;
  HoldTheRelaysAnswers(o);
  auto c = Client();
  ASSERT_TRUE(c->Send(WithOrigin(GetParam().request, o.address())));
  if (GetParam().reset) {
    c->ResetClose();
  } else {
    c->ShutdownWrite();
    std::string got;
    EXPECT_EQ(c->WaitEnd(10s, &got), TcpClient::End::kEof);
    EXPECT_EQ(got, "");
  }
  ExpectRecord({"level=ERROR", "msg=\"Failed to create TCP stream\"",
                "the tunnel was closed before the relay answered"});
  relay_->setStopReading(false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientLeaving,
    ::testing::Values(LeavingCase{"EndBeforeItsBody",
                                  "POST http://{O}/ HTTP/1.1\r\nContent-Length: 10\r\n\r\n", false},
                      LeavingCase{"ResetAfterAWholeRequest", "GET http://{O}/ HTTP/1.1\r\n\r\n",
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The close, asked for by either side ----

struct CloseCase {
  const char* name;
  std::string requestFields;
  std::string response;
};

class CloseAsked : public Forwarding, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseAsked, ConnectionEndsAfterTheResponse) {
  StartFrontend();
  HttpOrigin o([&](const auto&) {
    Answer a;
    a.bytes = GetParam().response;
    return a;
  });
  auto c = Client();
  ASSERT_TRUE(c->Send(Get(o, "/", GetParam().requestFields)));
  std::string got;
  EXPECT_EQ(c->WaitEnd(10s, &got), TcpClient::End::kEof);
  EXPECT_EQ(got, GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseAsked,
    ::testing::Values(
        CloseCase{"ByTheClient", "Connection: close\r\n",
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        CloseCase{"ByTheOrigin", "",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
        CloseCase{"ByAnHttp10Origin", "", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}),
    [](const auto& info) { return std::string(info.param.name); });

// An origin that closes its idle keep-alive connection: the next request gets a new tunnel.
TEST_F(Forwarding, OriginClosingAnIdleConnectionGetsTheNextRequestANewTunnel) {
  StartFrontend();
  HttpOrigin o;
  o.idleClose = 200ms;
  auto c = Client();
  const std::string ok = HttpOrigin::Ok("ok").bytes;
  EXPECT_EQ(Exchange(*c, Get(o, "/1"), ok), ok);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Exchange(*c, Get(o, "/2"), ok), ok);
  EXPECT_EQ(o.Connections(), 2u);
}

// ---- Upgrades and tunnels later on ----

TEST_F(Forwarding, SwitchingProtocolsMakesARawTunnel) {
  StartFrontend();
  HttpOrigin o([](const auto&) {
    Answer a;
    a.bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    a.echo = true;
    return a;
  });
  auto c = Client();
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  EXPECT_EQ(Exchange(*c, Get(o, "/ws", "Upgrade: echo\r\nConnection: Upgrade\r\n"), head), head);
  for (const std::string msg : {"ping", "GET http://elsewhere/ HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(Exchange(*c, msg, msg), msg) << "bytes go both ways untouched";
  }
}

TEST_F(Forwarding, ConnectLaterOnTheConnectionOpensATunnel) {
  StartFrontend();
  HttpOrigin o;
  HttpOrigin echo([](const auto&) {
    Answer a = HttpOrigin::Ok("");
    a.echo = true;
    return a;
  });
  auto c = Client();
  const std::string ok = HttpOrigin::Ok("ok").bytes;
  EXPECT_EQ(Exchange(*c, Get(o, "/"), ok), ok);
  EXPECT_EQ(Exchange(*c, "CONNECT " + echo.address() + " HTTP/1.1\r\n\r\n", proxy::okRes()),
            proxy::okRes());
  const std::string req = "GET / HTTP/1.1\r\n\r\n";
  const std::string answer = HttpOrigin::Ok("").bytes;
  EXPECT_EQ(Exchange(*c, req, answer), answer);
}

// ---- What goes wrong ----

// The records of a request show it as read and, beside that, as it went to admission: without
// the proxy's credential and with the port added.
TEST_F(Forwarding, RecordsShowTheRequestAsReadAndAsAdmitted) {
  StartFrontend("", [](devrelay::RelayOptions& ro) { ro.fixedStatus = 403; });
  auto c = Client();
  ASSERT_TRUE(c->Send(
      "GET http://localhost/x HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nx-a: 1\r\n\r\n"));
  std::string got;
  EXPECT_NE(c->WaitEnd(10s, &got), TcpClient::End::kTimeout);
  EXPECT_EQ(got, proxy::disallowedRes());
  const std::string record = ExpectRecord({"level=ERROR", "msg=\"Failed to create TCP stream\""});
  const std::string asRead =
      "\"&{Method:GET URL:http://localhost/x Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
      "Header:map[Proxy-Authorization:[REDACTED] X-A:[1]] ContentLength:0 TransferEncoding:[] "
      "Close:false Host:localhost Trailer:map[] RequestURI:http://localhost/x}\"";
  const std::string admitted =
      "\"&{Method:GET URL:http://localhost:80/x Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 "
      "Header:map[X-A:[1]] ContentLength:0 TransferEncoding:[] Close:false Host:localhost "
      "Trailer:map[] RequestURI:http://localhost/x}\"";
  EXPECT_NE(record.find("req=" + asRead + " handleReq.req=" + admitted), std::string::npos)
      << record;
}

TEST_F(Forwarding, ClosedPortGetsTheFailureAnswerAtOnce) {
  StartFrontend();
  auto c = Client();
  ASSERT_TRUE(c->Send("GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n"));
  std::string got;
  EXPECT_NE(c->WaitEnd(10s, &got), TcpClient::End::kTimeout);
  EXPECT_EQ(got, proxy::disallowedRes());
}

struct BadResponseCase {
  const char* name;
  std::string response;
};

class BadResponse : public Forwarding, public ::testing::WithParamInterface<BadResponseCase> {};

TEST_P(BadResponse, ClientConnectionEndsAndTheProxyServesOn) {
  StartFrontend();
  HttpOrigin bad([&](const auto&) {
    Answer a;
    a.bytes = GetParam().response;
    return a;
  });
  HttpOrigin good;
  auto c = Client();
  ASSERT_TRUE(c->Send(Get(bad, "/")));
  EXPECT_NE(c->WaitEnd(10s), TcpClient::End::kTimeout);
  EXPECT_FALSE(WaitForRecord({"level=ERROR", "Failed to read HTTP response"}).empty())
      << log_.Text();
  auto next = Client();
  const std::string ok = HttpOrigin::Ok("ok").bytes;
  EXPECT_EQ(Exchange(*next, Get(good, "/"), ok), ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadResponse,
    ::testing::Values(
        BadResponseCase{"StatusLine", "HTTX/1.1 200 OK\r\n\r\n"},
        BadResponseCase{"HeadOverOneMebibyte",
                        "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1100000, 'b') +
                            "\r\nContent-Length: 0\r\n\r\n"},
        BadResponseCase{"BadChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadHeadCase {
  const char* name;
  std::string head;  // sent as it is; never finished for the time bound case
};

class BadHead : public Forwarding, public ::testing::WithParamInterface<BadHeadCase> {};

// Closed without an answer and without an ERROR record, as every malformed head is.
TEST_P(BadHead, ClosedQuietly) {
  frontend_.requestHeadTime = 300ms;
  StartFrontend();
  HttpOrigin o;
  auto c = Client();
  ASSERT_TRUE(c->Send(WithOrigin(GetParam().head, o.address())));
  std::string got;
  EXPECT_NE(c->WaitEnd(10s, &got), TcpClient::End::kTimeout);
  EXPECT_EQ(got, "");
  EXPECT_FALSE(WaitForRecord({"level=DEBUG", "Failed to read HTTP request"}).empty());
  EXPECT_TRUE(log_.Find("level=ERROR").empty()) << log_.Text();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadHead,
                         ::testing::Values(BadHeadCase{"FieldValueBeyondTheParser",
                                                       "GET http://{O}/ HTTP/1.1\r\nX-Long: " +
                                                           std::string(70000, 'v') + "\r\n\r\n"},
                                           BadHeadCase{"HeadNotFinishedInTime",
                                                       "GET http://{O}/ HTTP/1.1\r\nX-A: b\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
