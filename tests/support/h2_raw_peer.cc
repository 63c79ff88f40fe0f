/*
 * Plays the server side of an HTTP/2 connection frame by frame, with the test deciding what is
 * sent. Nothing is answered by itself, not even SETTINGS. Accept must finish before the other
 * coroutines or Cork are used, since stream_ is empty until then. Decrypted input piles up in
 * received_, which ReadUntil parses again from the start on each check.
 */
#include "support/h2_raw_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const size_t n = payload.size();
  // The length takes 24 bits, high byte first: 300 bytes give 00 01 2c.
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  // The mask clears the reserved top bit, as stream ids have 31 bits.
  out.push_back(static_cast<char>((stream >> 24) & 0x7f));
  out.push_back(static_cast<char>(stream >> 16));
  out.push_back(static_cast<char>(stream >> 8));
  out.push_back(static_cast<char>(stream));
  return out + payload;
}

std::vector<WireFrame> ParseClientFrames(const std::string& bytes) {
  std::vector<WireFrame> out;
  // Skips the preface without checking it. An empty SETTINGS frame right after it makes 24 + 9 =
  // 33 bytes, the least that yields a frame.
  size_t pos = 24;
  while (pos + 9 <= bytes.size()) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[pos + i]); };
    size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
    // A frame still cut short is left out; a later parse with more bytes finds it.
    if (pos + 9 + len > bytes.size()) break;
    uint32_t stream =
        ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8);
    out.push_back({b(3), b(4), stream, bytes.substr(pos + 9, len)});
    pos += 9 + len;
  }
  return out;
}

bool HasFrame(const std::vector<WireFrame>& frames, uint8_t type, uint8_t flags, uint32_t stream) {
  for (auto& f : frames) {
    // Extra bits are allowed: a frame with flags 0x5 matches a wanted 0x4, and a wanted 0 matches
    // any flags.
    if (f.type == type && (f.flags & flags) == flags && f.stream == stream) return true;
  }
  return false;
}

// Port 0 lets the system choose. The acceptor listens from here on, so port() is valid and a
// client can connect before Accept runs.
RawH2Peer::RawH2Peer(asio::io_context& io, const testcerts::Cert& cert)
    : ctx_(asio::ssl::context::tls_server), acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
  ctx_.use_certificate_chain(asio::buffer(cert.certPem));
  ctx_.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
}

asio::awaitable<void> RawH2Peer::Accept() {
  auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
  // A second Accept would replace the stream but keep received_, so use one peer for one
  // connection.
  stream_.emplace(std::move(sock), ctx_);
  co_await stream_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
}

// The by-value string lives in the coroutine until the write ends. Do not overlap two writes on
// the stream.
asio::awaitable<void> RawH2Peer::Send(std::string bytes) {
  co_await asio::async_write(*stream_, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<void> RawH2Peer::SendRaw(std::string bytes) {
  co_await asio::async_write(stream_->next_layer(), asio::buffer(bytes), asio::use_awaitable);
}

// TCP_CORK is Linux-specific, and the kernel lets corked data go after about 200 ms anyway, so
// uncork soon.
void RawH2Peer::Cork(bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(stream_->next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// Frames from earlier calls count too, so to wait for a further frame the predicate must tell it
// from the old ones. There is no time limit here.
asio::awaitable<bool> RawH2Peer::ReadUntil(
    std::function<bool(const std::vector<WireFrame>&)> want) {
  std::vector<char> buf(16 * 1024);
  while (!want(ParseClientFrames(received_))) {
    auto [ec, n] =
        co_await stream_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    received_.append(buf.data(), n);
  }
  co_return true;
}

}  // namespace testsupport
