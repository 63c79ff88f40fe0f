// A small TLS acceptor on loopback for dialing tests. It runs on its own thread with its own
// io_context, presents a given certificate chain, and records what each client's ClientHello
// offered (server name, ALPN, a session to resume) and how the handshake ended. After a
// handshake it reads and discards until the client closes. It can also accept TCP and never
// answer TLS.
//
//   auto srv = testcerts::MakeSelfSigned("relay.example");
//   testsupport::TlsTestServer server({.chainPem = srv.certPem, .keyPem = srv.keyPem});
//   testsupport::TlsTestServer silent({.answerTls = false});
//   ... dial server.addr() ...
//   server.WaitRecords(1, std::chrono::seconds(5));
//   EXPECT_FALSE(server.records()[0].alpnOffered);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct TlsServerOptions {
  // Certificates presented, the server's own first, as concatenated PEM blocks. The extra
  // certificates are sent as given, whatever they are.
  std::string chainPem{};
  // The private key of the first certificate.
  std::string keyPem{};
  // False: accept TCP connections and never answer the handshake.
  bool answerTls = true;
  // The address to listen on (port 0 is chosen by the system).
  std::string bindAddress = "127.0.0.1";
};

// What one accepted connection showed.
struct HandshakeRecord {
  bool helloSeen = false;    // a ClientHello arrived
  bool sniPresent = false;   // the ClientHello had a server_name extension
  std::string sni;           // its host name
  bool alpnOffered = false;  // the ClientHello had an ALPN extension
  std::vector<std::string> alpn;
  bool pskOffered = false;     // it offered a TLS 1.3 session to resume
  bool ticketOffered = false;  // it sent a non-empty TLS 1.2 session ticket
  bool completed = false;      // the handshake finished
  bool resumed = false;        // ... by resuming a session
  std::string error;           // why the handshake failed, when it did
};

class TlsTestServer {
 public:
  explicit TlsTestServer(TlsServerOptions opts);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:<port>" (or the bind address with the port).
  std::string addr() const;

  // TCP connections accepted so far.
  int accepted() const;
  // One record per connection whose handshake has ended, in the order they ended. None when
  // answerTls is false.
  std::vector<HandshakeRecord> records() const;
  // Waits until at least |n| records exist; false on timeout.
  bool WaitRecords(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
