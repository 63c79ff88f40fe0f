// A raw HTTP/2 peer for tests of the client connection: a TLS acceptor on loopback, on the
// test's own io_context, that writes whatever frames a test builds by hand and parses what
// the client sends. For frames and orders that the development relay never produces.
//
//   testsupport::RawH2Peer peer(io, cert);
//   ... dial peer.port() while RunOn(io, peer.Accept()) ...
//   RunOn(io, peer.Send(testsupport::H2Frame(0x4, 0, 0, "")));   // empty SETTINGS
//   RunOn(io, peer.ReadUntil([](auto& frames) { return testsupport::HasFrame(frames, 0x1, 0x4, 3);
//   }));
#pragma once

#include "support/tls_certs.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// One frame on the wire: the 9-byte header |type|, |flags|, |stream|, then |payload|.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);

struct WireFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The complete frames in |bytes|, which start with the 24-byte client preface.
std::vector<WireFrame> ParseClientFrames(const std::string& bytes);

// Whether |frames| holds a frame of |type| on |stream| with at least the bits of |flags|.
bool HasFrame(const std::vector<WireFrame>& frames, uint8_t type, uint8_t flags, uint32_t stream);

class RawH2Peer {
 public:
  RawH2Peer(boost::asio::io_context& io, const testcerts::Cert& cert);
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts one connection and completes the TLS handshake.
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Send(std::string bytes);
  // Writes |bytes| straight to the TCP socket, beneath TLS (a forged or broken record).
  boost::asio::awaitable<void> SendRaw(std::string bytes);
  // While corked, the socket holds what is written and sends it all at once when uncorked.
  void Cork(bool on);
  // Reads until |want| holds for every frame received so far; false when the client closed.
  boost::asio::awaitable<bool> ReadUntil(std::function<bool(const std::vector<WireFrame>&)> want);

 private:
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  std::string received_;
};

}  // namespace testsupport
