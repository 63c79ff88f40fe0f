// The proxy front end end to end: handleReq behind a loopback accept loop, the relay client
// connected to the in-process development relay, a loopback origin, and raw sockets or curl as
// the client.
#include "base/log.h"
#include "dev_relay/relay.h"
#include "http2/client.h"
#include "http2/relay_connection.h"
#include "proxy/admission.h"
#include "proxy/fixed_answers.h"
#include "proxy/handle_req.h"
#include "proxy/listener.h"
#include "support/frontend_fixture.h"
#include "support/loopback.h"
#include "support/memory_stream.h"
#include "support/origin_server.h"
#include "support/process.h"
#include "support/tls_certs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::OriginServer;

// Replaces from left to right and resumes the search behind the inserted text, so a |to| that
// contains |from| is not expanded again. |from| must not be empty: an empty string matches at
// every position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Test data that depends only on |n|, so both ends can be compared with it. Since 131 is odd, the
// first term runs through all 256 byte values before it repeats; i / 4093 then shifts the sequence
// by one every 4093 bytes, so a lost or doubled block of 4096 bytes shows too. Example: the first
// three bytes are 0, 131 and 6 (262 & 0xff). Zero bytes occur, so the result has to be handled by
// its size.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

// Adds plain blocking sockets and curl to the shared fixture. A test starts the proxy first, then
// connects or runs curl against proxyPort_, and checks three places: the bytes the client gets,
// the bytes the origin got, and the log or the relay's streams.
class Frontend : public testsupport::FrontendFixture {
 protected:
  // |auth| is the plain "user:password" pair, not its base64 form; tests that leave it out send
  // requests without a credential and are served. |tweak| edits the relay's options, for example
  // to give every stream a fixed status.
  void Start(std::string auth = "",
             const std::function<void(devrelay::RelayOptions&)>& tweak = nullptr) {
    StartFrontend(auth, tweak);
  }

  // Returns only when the socket has taken all of |data|, and throws on an error. A payload larger
  // than the buffers on the way therefore needs someone reading the other end at the same time.
  void Send(tcp::socket& s, const std::string& data) { asio::write(s, asio::buffer(data)); }
  std::string ReadN(tcp::socket& s, size_t n) { return testsupport::ReadN(cio_, s, n, 10s); }
  // Reads up to the end of the connection. |ec| tells how it ended: the tests compare it with eof
  // to tell an orderly close from a reset, which would look the same from the bytes alone.
  std::string ReadAll(tcp::socket& s, boost::system::error_code* ec = nullptr) {
    return testsupport::ReadAll(cio_, s, 10s, ec);
  }

  // Waits until a record holding every one of |needles| has been written; returns it.
  std::string WaitForLog(const std::vector<std::string>& needles) { return ExpectRecord(needles); }

  // Waits until the relay has seen a stream with this ":authority".
  bool WaitForAuthority(const std::string& authority) {
    // Polls 1000 times with 10 ms between, so about 10 s in all, because the client can have its
    // answer before the stream shows up at the relay. Running out of time gives false, and the
    // caller's EXPECT reports it.
    for (int i = 0; i < 1000; i++) {
      for (const auto& st : relay_->streams()) {
        for (const auto& [name, value] : st.headers) {
          if (name == ":authority" && value == authority) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Runs curl through the proxy and returns what it wrote to standard output; -sS drops the
  // progress meter but keeps error messages. |status| gets the exit code, or -1 when there is none
  // to report.
  std::string Curl(std::vector<std::string> args, int* status = nullptr) {
    // --noproxy on the command line takes precedence over a no_proxy variable in the environment,
    // which could otherwise send loopback URLs straight to the origin and past the proxy under
    // test.
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-sS", "--max-time", "20",
        "--noproxy",     "",    "-x",         "http://127.0.0.1:" + std::to_string(proxyPort_)};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Process p(argv);
    // Longer than curl's own limit of 20 s, so a stuck transfer normally ends with curl's timeout
    // exit code rather than with this wait running out.
    auto st = p.Wait(30s);
    if (status) *status = st.value_or(-1);
    return p.Stdout();
  }
};

// ---------------------------------------------------------------------------------------------
// CONNECT

TEST_F(Frontend, ConnectAnswersFirstThenRelaysBothWays) {
  // The echo origin returns what it receives, so one payload checks both directions of the tunnel.
  Start();
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Connect();
  // Bytes sent with the CONNECT head, before the answer, reach the origin first.
  Send(c,
       "CONNECT " + origin.address() + " HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\nEARLY");
  // 38 is the size of proxy::okRes(). Reading exactly that many bytes leaves whatever follows the
  // answer in the socket for the next read.
  EXPECT_EQ(ReadN(c, 38), proxy::okRes());
  EXPECT_EQ(ReadN(c, 5), "EARLY");

  // 307211 bytes: more than the 65535 that HTTP/2 gives a stream's window by default, and not a
  // multiple of a usual buffer size, so the last piece is a partial one.
  const std::string payload = Pattern(300 * 1024 + 11);
  // Writes on a second thread because the echo comes back while the payload is still going out.
  // Writing everything first could block for good: with nobody reading the echo, the buffers fill
  // up in both directions and the write never finishes.
  std::thread writer([&] { Send(c, payload); });
  const std::string back = ReadN(c, payload.size());
  writer.join();
  // A plain comparison instead of EXPECT_EQ, so that a failure prints the size and not 300 KB of
  // binary data.
  EXPECT_TRUE(back == payload) << "echo differs; got " << back.size() << " bytes";
  // Index 0 is the origin's first connection. The 5 is the length of "EARLY", which has to stand
  // in front of the payload there.
  ASSERT_TRUE(origin.WaitForBytes(0, 5 + payload.size(), 10s));
  EXPECT_TRUE(origin.Received(0) == "EARLY" + payload);
  EXPECT_TRUE(WaitForAuthority(origin.address()));
}

// The early bytes count in "n"; both directions end on their own and the handler closes both.
TEST_F(Frontend, ConnectEarlyBytesCountedAndTunnelEnds) {
  Start();
  OriginServer origin(OriginServer::Mode::kHttp);
  const std::string request = "GET /x HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\n";
  tcp::socket c = Connect();
  // The whole inner request travels in one write with the CONNECT head, so everything the first
  // transfer carries is early bytes.
  Send(c, "CONNECT " + origin.address() + " HTTP/1.1\r\n\r\n" + request);
  EXPECT_EQ(ReadN(c, 38 + origin.httpResponse.size()), proxy::okRes() + origin.httpResponse);
  EXPECT_TRUE(origin.WaitForReceived(0, request, 10s));
  // The origin ends only its own direction. This half-close ends the other one, from client to
  // origin; without it that transfer would keep waiting for more and its record below would not be
  // written. The client can still read afterwards.
  c.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code ec;
  EXPECT_EQ(ReadAll(c, &ec), "");
  EXPECT_EQ(ec, asio::error::eof);
  // The first transfer runs from client to origin and the second from origin to client. The second
  // count is the origin's response alone: the 38 bytes of the CONNECT answer come from the proxy
  // itself and are not part of it.
  WaitForLog({"msg=\"Successfully transfered\"",
              "handleReq.connect-first-transfer.n=" + std::to_string(request.size())});
  WaitForLog({"msg=\"Successfully transfered\"",
              "handleReq.connect-second-transfer.n=" + std::to_string(origin.httpResponse.size())});
  EXPECT_TRUE(origin.WaitForEnd(0, 10s));
}

// With -p curl sends CONNECT even for an http URL, so the origin sees curl's own request as
// written: origin form, curl's header order, no Proxy-Connection. CurlForward below shows the same
// client without a tunnel.
TEST_F(Frontend, CurlThroughTunnel) {
  Start();
  OriginServer origin(OriginServer::Mode::kHttp);
  int status = -1;
  EXPECT_EQ(Curl({"-p", "-A", "tester/1", "http://" + origin.address() + "/t"}, &status), "hello");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(origin.Received(0), "GET /t HTTP/1.1\r\nHost: " + origin.address() +
                                    "\r\nUser-Agent: tester/1\r\nAccept: */*\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------
// Admission

struct PortCase {
  // Kept as text because the spelling matters: "025" and "65561" have to reach the proxy as they
  // are.
  std::string port;
  bool refused;
};

class FrontendPorts : public Frontend, public ::testing::WithParamInterface<PortCase> {};

// Tries each port on both roads. An accepted port is checked only with CONNECT, by the authority
// the relay sees, so nothing has to listen on it.
TEST_P(FrontendPorts, ConnectAndForward) {
  Start();
  const std::string dest = "127.0.0.1:" + GetParam().port;
  {
    tcp::socket c = Connect();
    Send(c, "CONNECT " + dest + " HTTP/1.1\r\n\r\n");
    if (GetParam().refused) {
      boost::system::error_code ec;
      // CONNECT is answered before the destination is checked, so the client sees the success
      // answer and then the refusal in the same stream. A forwarded request, further down, gets
      // the refusal alone.
      EXPECT_EQ(ReadAll(c, &ec), proxy::okRes() + proxy::disallowedRes());
      EXPECT_EQ(ec, asio::error::eof);
      WaitForLog({"level=ERROR", "msg=\"Disallowed port\"", "handleReq.port=" + GetParam().port});
    } else {
      EXPECT_EQ(ReadN(c, 38), proxy::okRes());
      EXPECT_TRUE(WaitForAuthority(dest));
    }
  }
  if (GetParam().refused) {
    tcp::socket c = Connect();
    Send(c, "GET http://" + dest + "/ HTTP/1.1\r\n\r\n");
    boost::system::error_code ec;
    EXPECT_EQ(ReadAll(c, &ec), proxy::disallowedRes());
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// The less obvious rows: "025" is 25 with a leading zero; 65536 is one past the highest port;
// 65561 is 65536 + 25, so a check that cut the number to 16 bits would take it for 25 without
// refusing it as out of range; 11212 is the neighbour of a refused port and has to pass.
INSTANTIATE_TEST_SUITE_P(Table, FrontendPorts,
                         ::testing::Values(PortCase{"0", true}, PortCase{"19", true},
                                           PortCase{"25", true}, PortCase{"025", true},
                                           PortCase{"11211", true}, PortCase{"65536", true},
                                           PortCase{"65561", true}, PortCase{"11212", false}),
                         [](const auto& info) { return "port_" + info.param.port; });

// Signed ports pass admission and reach the relay client unchanged.
TEST_F(Frontend, SignedPortsPassedOnUnchanged) {
  Start();
  for (const std::string dest : {"localhost:-1", "localhost:+443"}) {
    tcp::socket c = Connect();
    Send(c, "CONNECT " + dest + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadN(c, 38), proxy::okRes());
    EXPECT_TRUE(WaitForAuthority(dest)) << dest;
  }
  // Looked at only after the relay has seen both authorities, when admission of both is over, so
  // an empty result means something.
  EXPECT_TRUE(log_.Find("Disallowed port").empty());
}

TEST_F(Frontend, UnsplittableDestinations) {
  Start();
  // No port, a path, an IPv6 address without brackets (its colons leave the port ambiguous), and a
  // bracketed address without a port. Each must leave one record, hence the 4 below.
  for (const std::string target : {"example", "/path", "::1:443", "[::1]"}) {
    tcp::socket c = Connect();
    Send(c, "CONNECT " + target + " HTTP/1.1\r\n\r\n");
    boost::system::error_code ec;
    EXPECT_EQ(ReadAll(c, &ec), proxy::okRes() + proxy::disallowedRes()) << target;
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_EQ(log_.Find("msg=\"Failed to split host and port\"").size(), 4u) << log_.Text();
}

// ---------------------------------------------------------------------------------------------
// Authentication ("user:pw" is "dXNlcjpwdw==" in base64)

struct AuthCase {
  const char* name;
  // Complete lines, each with its own CRLF, since the test adds only the blank line that ends the
  // head. An empty string sends no such line.
  std::string fields;  // the Proxy-Authorization lines of the request
  bool passes;
  std::string answer;  // when it does not pass
};

class FrontendAuth : public Frontend, public ::testing::WithParamInterface<AuthCase> {};

// A pass is proved by an echo through the tunnel, not just by the answer. A refusal must be the
// entire output: unlike a refused port, it comes in place of the success answer, so the credential
// is checked before CONNECT is answered.
TEST_P(FrontendAuth, ExactAnswer) {
  Start("user:pw");
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Connect();
  Send(c, "CONNECT " + origin.address() + " HTTP/1.1\r\n" + GetParam().fields + "\r\n");
  if (GetParam().passes) {
    EXPECT_EQ(ReadN(c, 38), proxy::okRes());
    Send(c, "ping");
    EXPECT_EQ(ReadN(c, 4), "ping");
  } else {
    boost::system::error_code ec;
    EXPECT_EQ(ReadAll(c, &ec), GetParam().answer);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(origin.Connections(), 0u);
  }
}

// A missing or empty field gets the 407 challenge; one that is present but does not match gets the
// disallowed answer. The field name ignores case and blanks around the value are dropped, but the
// value itself must match exactly, down to the case of "Basic" and the padding. Of two fields the
// first one decides, whichever way it goes.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontendAuth,
    ::testing::Values(
        AuthCase{"Missing", "", false, proxy::proxyAuthRequiredRes()},
        AuthCase{"Empty", "Proxy-Authorization:\r\n", false, proxy::proxyAuthRequiredRes()},
        AuthCase{"Right", "Proxy-Authorization: Basic dXNlcjpwdw==\r\n", true, ""},
        AuthCase{"LowerCaseName", "proxy-authorization: Basic dXNlcjpwdw==\r\n", true, ""},
        AuthCase{"BlanksAround", "Proxy-Authorization: \t Basic dXNlcjpwdw==  \r\n", true, ""},
        AuthCase{"SchemeLowerCase", "Proxy-Authorization: basic dXNlcjpwdw==\r\n", false,
                 proxy::disallowedRes()},
        AuthCase{"WrongEncoding", "Proxy-Authorization: Basic dXNlcjpwdX==\r\n", false,
                 proxy::disallowedRes()},
        AuthCase{"WrongPassword", "Proxy-Authorization: Basic dXNlcjpwdzI=\r\n", false,
                 proxy::disallowedRes()},
        AuthCase{"MissingPadding", "Proxy-Authorization: Basic dXNlcjpwdw\r\n", false,
                 proxy::disallowedRes()},
        AuthCase{"FirstOfTwoWrong",
                 "Proxy-Authorization: Basic eDp5\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n",
                 false, proxy::disallowedRes()},
        AuthCase{"FirstOfTwoRight",
                 "Proxy-Authorization: Basic dXNlcjpwdw==\r\nProxy-Authorization: Basic eDp5\r\n",
                 true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The same split as in the table, seen through a real client on the forwarding road: a wrong
// password gives 401, no credential gives 407. Only the first of the three runs may reach the
// origin.
TEST_F(Frontend, CurlProxyCredentials) {
  Start("user:pw");
  OriginServer origin(OriginServer::Mode::kHttp);
  const std::string url = "http://" + origin.address() + "/";
  EXPECT_EQ(Curl({"--proxy-user", "user:pw", url}), "hello");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "--proxy-user", "user:bad", url}),
            "401");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", url}), "407");
  EXPECT_EQ(origin.Connections(), 1u);
}

// A client without credentials gets the challenge, written out here byte for byte so that a
// change to it shows; on both roads, and the connection ends after it.
TEST_F(Frontend, MissingCredentialGetsBasicChallenge) {
  Start("user:pw");
  OriginServer origin(OriginServer::Mode::kHttp);
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"relay-proxy\"\r\n"
      "Connection: close\r\n"
      "Content-Length: 0\r\n\r\n";
  for (const std::string& head :
       {"CONNECT " + origin.address() + " HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\n",
        "GET http://" + origin.address() + "/ HTTP/1.1\r\nHost: " + origin.address() +
            "\r\n\r\n"}) {
    tcp::socket c = Connect();
    Send(c, head);
    boost::system::error_code ec;
    // Reading to the end shows that nothing follows the challenge, on either road: no success
    // answer before it for CONNECT and no body after it.
    EXPECT_EQ(ReadAll(c, &ec), challenge) << head;
    EXPECT_EQ(ec, asio::error::eof) << head;
  }
  EXPECT_EQ(origin.Connections(), 0u);
}

// curl --proxy-anyauth sends credentials only once challenged: it reads the 407's
// Proxy-Authenticate, opens a new connection (the first one is closed) and answers with Basic.
struct AnyAuthCase {
  const char* name;
  bool tunnel;             // -p: CONNECT, then the request inside; else forwarded
  const char* credential;  // --proxy-user
  const char* code;        // the proxy's last answer as curl reports it
  const char* body;        // what curl prints of the origin's answer
};

class FrontendAnyAuth : public Frontend, public ::testing::WithParamInterface<AnyAuthCase> {};

TEST_P(FrontendAnyAuth, AnswersTheChallenge) {
  Start("user:pw");
  OriginServer origin(OriginServer::Mode::kHttp);
  const AnyAuthCase& c = GetParam();
  // -w prints the status behind the body, separated by "|". With a tunnel the interesting code is
  // the one given to CONNECT, which curl reports as http_connect; http_code belongs to the request
  // inside.
  std::vector<std::string> args{"--proxy-anyauth",
                                "--proxy-user",
                                c.credential,
                                "-w",
                                c.tunnel ? "|%{http_connect}" : "|%{http_code}",
                                "http://" + origin.address() + "/"};
  if (c.tunnel) args.insert(args.begin(), "-p");
  // For example "hello|200" when the credential is right and "|401" when it is wrong.
  EXPECT_EQ(Curl(args), std::string(c.body) + "|" + c.code);
  // The challenged first attempt must not reach the origin, so even a successful run leaves
  // exactly one connection there.
  EXPECT_EQ(origin.Connections(), std::string(c.body).empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrontendAnyAuth,
    ::testing::Values(AnyAuthCase{"ForwardRight", false, "user:pw", "200", "hello"},
                      AnyAuthCase{"ForwardWrong", false, "user:bad", "401", ""},
                      AnyAuthCase{"TunnelRight", true, "user:pw", "200", "hello"},
                      AnyAuthCase{"TunnelWrong", true, "user:bad", "401", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Forwarding: the bytes that reach the origin ({O} stands for the origin's address).

struct ForwardCase {
  const char* name;
  std::string request;
  std::string atOrigin;
  // What may follow |atOrigin| on the origin's first connection: a request sent into the open
  // tunnel before the origin's end of it had reached the proxy (it is sent again on a new one).
  std::string mayFollow = {};
};

class FrontendForward : public Frontend, public ::testing::WithParamInterface<ForwardCase> {};

// Compares what the origin received byte for byte, so a change in field order, name spelling or
// framing fails the test.
TEST_P(FrontendForward, BytesAtOrigin) {
  Start();
  OriginServer origin(OriginServer::Mode::kHttp);
  const std::string want = Replace(GetParam().atOrigin, "{O}", origin.address());
  tcp::socket c = Connect();
  Send(c, Replace(GetParam().request, "{O}", origin.address()));
  EXPECT_EQ(ReadN(c, origin.httpResponse.size()), origin.httpResponse);
  // The client can have its response before the origin has recorded the last bytes of the request,
  // so the response alone is no sign that Received is complete.
  ASSERT_TRUE(origin.WaitForBytes(0, want.size(), 10s)) << origin.Received(0);
  // Copied once, because more bytes may still arrive: the size test and the comparison have to see
  // the same state.
  const std::string got = origin.Received(0);
  if (GetParam().mayFollow.empty() || got.size() == want.size()) {
    EXPECT_EQ(got, want);
  } else {
    // Anything beyond the expected request must be the whole rewritten second request, not a part
    // of it or its original form.
    EXPECT_EQ(got, want + Replace(GetParam().mayFollow, "{O}", origin.address()));
  }
  if (!GetParam().mayFollow.empty()) {
    EXPECT_EQ(ReadN(c, origin.httpResponse.size()), origin.httpResponse);  // the one after
  }
  EXPECT_TRUE(WaitForAuthority(origin.address()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrontendForward,
    ::testing::Values(
        ForwardCase{"Get10",
                    "GET http://{O}/a?b=1 HTTP/1.0\r\nAccept: */*\r\nx-lower-case: v\r\n\r\n",
                    "GET /a?b=1 HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n"
                    "Connection: close\r\nAccept: */*\r\nX-Lower-Case: v\r\n\r\n"},
        ForwardCase{"Get11ProxyAuthorizationRemoved",
                    "GET http://{O}/p HTTP/1.1\r\nUser-Agent: t/1\r\n"
                    "Proxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n\r\n",
                    "GET /p HTTP/1.1\r\nHost: {O}\r\nUser-Agent: t/1\r\n"
                    "Proxy-Connection: keep-alive\r\n\r\n"},
        ForwardCase{"EmptyPath", "GET http://{O} HTTP/1.1\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
        ForwardCase{"EmptyQuery", "GET http://{O}/q? HTTP/1.1\r\n\r\n",
                    "GET /q? HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"},
        ForwardCase{"Pragma", "GET http://{O}/ HTTP/1.1\r\npragma: no-cache\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n"
                    "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n"},
        ForwardCase{"PostWithBody",
                    "POST http://{O}/u HTTP/1.1\r\nContent-Length: 5\r\n"
                    "content-type: text/plain\r\n\r\nhello",
                    "POST /u HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n"
                    "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"},
        ForwardCase{"PostWithoutBody", "POST http://{O}/u HTTP/1.1\r\n\r\n",
                    "POST /u HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n"
                    "Content-Length: 0\r\n\r\n"},
        ForwardCase{"ChunkedWithTrailers",
                    "POST http://{O}/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                    "Trailer: x-sum\r\n\r\n5\r\nhello\r\n0\r\nx-sum: 5\r\n\r\n",
                    "POST /c HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n"
                    "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                    "5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n"},
        // A second request on the connection is a request of its own, in origin form and
        // without the proxy's credential: this origin closes after its answer, so it ends up
        // on a tunnel of its own (or first in the closing one, when it is sent before the
        // origin's end has come through).
        ForwardCase{"PipelinedSecondRequestOnItsOwn",
                    "GET http://{O}/1 HTTP/1.1\r\n\r\n"
                    "GET http://{O}/2 HTTP/1.1\r\nProxy-Authorization: x\r\n\r\n",
                    "GET /1 HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n\r\n",
                    "GET /2 HTTP/1.1\r\nHost: {O}\r\nUser-Agent: relay-proxy/1.0\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without -p curl sends the absolute URL to the proxy, and the origin gets it in origin form.
// Proxy-Connection is curl's own field and stays; "x-test" arrives as "X-Test".
TEST_F(Frontend, CurlForward) {
  Start();
  OriginServer origin(OriginServer::Mode::kHttp);
  EXPECT_EQ(Curl({"-A", "tester/1", "-H", "x-test: a", "http://" + origin.address() + "/p?q=1"}),
            "hello");
  EXPECT_EQ(origin.Received(0), "GET /p?q=1 HTTP/1.1\r\nHost: " + origin.address() +
                                    "\r\nUser-Agent: tester/1\r\nAccept: */*\r\n"
                                    "Proxy-Connection: Keep-Alive\r\nX-Test: a\r\n\r\n");
}

// ":80" goes into the tunnel's authority only.
TEST_F(Frontend, DefaultPortAddedToTunnelOnly) {
  Start();
  tcp::socket c = Connect();
  Send(c, "GET http://localhost/x HTTP/1.1\r\n\r\n");
  // The test does not read a response, so it does not matter whether anything listens on port 80:
  // the relay's view of the stream is enough.
  EXPECT_TRUE(WaitForAuthority("localhost:80"));
  WaitForLog({"msg=\"handling request\"", "URL:http://localhost/x"});
}

TEST_F(Frontend, RequestsWithoutTunnelAuthorityGet401) {
  Start();
  OriginServer origin(OriginServer::Mode::kHttp);
  // An https URL, an IPv6 literal without a port, and a request in origin form. The last one names
  // a live origin in its Host field, and the connection count at the end shows that Host is not
  // taken as a destination.
  for (const std::string& request : {std::string("GET https://localhost/ HTTP/1.1\r\n\r\n"),
                                     std::string("GET http://[::1]/ HTTP/1.1\r\n\r\n"),
                                     "GET /x HTTP/1.1\r\nHost: " + origin.address() + "\r\n\r\n"}) {
    tcp::socket c = Connect();
    Send(c, request);
    boost::system::error_code ec;
    EXPECT_EQ(ReadAll(c, &ec), proxy::disallowedRes()) << request;
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_EQ(origin.Connections(), 0u);
}

TEST_F(Frontend, UnreadableRequestClosedWithoutAnswer) {
  Start();
  for (const std::string& request : {std::string(""), std::string("GARBAGE\r\n\r\n")}) {
    tcp::socket c = Connect();
    Send(c, request);
    // Ends the client's side, so the proxy has no more bytes to wait for. For the empty request
    // this end is the only thing the proxy ever sees, and it gives the err=EOF record looked for
    // below.
    c.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    EXPECT_EQ(ReadAll(c, &ec), "");
    EXPECT_EQ(ec, asio::error::eof);
  }
  WaitForLog({"level=DEBUG", "msg=\"Failed to read HTTP request\"", "handleReq.err=EOF"});
}

// ---------------------------------------------------------------------------------------------
// How a tunnel direction ends.

TEST_F(Frontend, ClientResetEndsQuietly) {
  Start();
  OriginServer origin(OriginServer::Mode::kEcho);
  tcp::socket c = Connect();
  Send(c, "CONNECT " + origin.address() + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadN(c, 38), proxy::okRes());
  Send(c, "abc");
  // Having the echo back proves that the three bytes went through the tunnel before the reset.
  // Without this wait the reset could overtake them and the record's n=3 would depend on timing.
  EXPECT_EQ(ReadN(c, 3), "abc");
  testsupport::ResetClose(c);
  WaitForLog({"level=DEBUG", "msg=\"Connection closed during io.Copy\"", "connection reset by peer",
              "handleReq.connect-first-transfer.n=3"});
}

TEST_F(Frontend, ClientGoneEndsQuietly) {
  Start();
  OriginServer origin(OriginServer::Mode::kHttp);
  // A body of 8388608 bytes that the client does not read: far more than it takes in before it
  // leaves, so the proxy is still busy sending when the connection goes.
  origin.httpResponse = "HTTP/1.1 200 OK\r\n\r\n" + Pattern(8 << 20);
  // Keeps the origin from closing by itself, so that the end of the second transfer comes from the
  // client's departure.
  origin.closeAfterResponse = false;
  tcp::socket c = Connect();
  Send(c, "CONNECT " + origin.address() + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadN(c, 38), proxy::okRes());
  // 18 is the size of the inner "GET / HTTP/1.1" with its two CRLFs. Once the origin has it, the
  // tunnel is up and the response is about to flow.
  ASSERT_TRUE(origin.WaitForBytes(0, 18, 10s));
  testsupport::ResetClose(c);
  // Whichever direction notices first, the other ends as quietly: a failed write to the client,
  // or the stream reset because the client's connection was.
  WaitForLog({"level=DEBUG", "msg=\"Connection closed during io.Copy\"",
              "handleReq.connect-second-transfer.err="});
  EXPECT_TRUE(log_.Find("level=ERROR").empty()) << log_.Text();
}

TEST_F(Frontend, ClosedStreamEndsQuietly) {
  // The relay refuses the stream with a status and a short body. The client already has its
  // success answer by then, so it sees only the six bytes of "denied", as tunnel data, and not the
  // 403.
  Start("", [](devrelay::RelayOptions& ro) {
    ro.fixedStatus = 403;
    ro.fixedBody = "denied";
  });
  tcp::socket c = Connect();
  Send(c, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadN(c, 38 + 6), proxy::okRes() + "denied");
  // The first transfer is still waiting for the client and notices the closed stream only when it
  // has something to write. These bytes make it try; the write fails, so none of the three is
  // counted and the record says n=0.
  Send(c, "abc");
  WaitForLog({"level=DEBUG", "msg=\"Connection closed during io.Copy\"",
              "io: read/write on closed pipe", "handleReq.connect-first-transfer.n=0"});
  WaitForLog({"msg=\"Successfully transfered\"", "handleReq.connect-second-transfer.n=6"});
  boost::system::error_code ec;
  EXPECT_EQ(ReadAll(c, &ec), "");
  EXPECT_EQ(ec, asio::error::eof);
}

// The counterpart of the quiet endings above: a stream reset that comes from the relay, with the
// client still connected, is logged as an ERROR. The count is 0 because no tunnel data came before
// the reset.
TEST_F(Frontend, RelayResetIsAnError) {
  Start("",
        [](devrelay::RelayOptions& ro) { ro.resetStreams = devrelay::ResetMode::kAfterAnswer; });
  tcp::socket c = Connect();
  Send(c, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadN(c, 38), proxy::okRes());
  WaitForLog(
      {"level=ERROR", "msg=\"Error calling io.Copy\"", "handleReq.connect-second-transfer.n=0"});
}

}  // namespace
