// The HTTP/2 session fed arbitrary relay bytes, with no socket: after the connection start and
// the relay's SETTINGS, with two CONNECT streams open and one of them writing, the input is
// what the relay sends next, fed in two pieces. Between and after the pieces the streams are
// read, one is closed, another is opened, and the session is drained. Whatever the bytes, the
// session must not crash or leak, and every stream must end up readable or ended.
#include "http2/h2_conn.h"
#include "http2/h2_session.h"
#include "http2/tunnel_stream.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace {

namespace asio = boost::asio;

// The relay's SETTINGS frame without parameters, and its acknowledgement of ours.
constexpr uint8_t kRelayStart[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};

struct Observer : http2::H2Session::Observer {
  void OnWantWrite() override {}
  void OnStreamGone() override {}
};

// Drops what the session sends.
struct Discard : http2::H2Session::Sink {
  base::Error Put(std::span<const uint8_t>) override { return {}; }
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "h2_session_fuzz: %s\n", what);
  std::abort();
}

http2::TunnelRequest Request() {
  return {"example.com:443", {{"proxy-authorization", "PrivacyToken token=t"}}};
}

void DrainAll(asio::io_context& io, http2::H2Session& s) {
  Discard sink;
  for (int i = 0; i < 64 && s.WantsWrite(); ++i) {
    if (s.Drain(sink, 1 << 20)) break;
    io.restart();
    io.poll();
  }
}

// Reads what is there; the stream must say what it has without waiting when it is readable.
void ReadSome(http2::TunnelStream& st) {
  char buf[8192];
  for (int i = 0; i < 64; ++i) {
    const bool ready = st.ReadReady();
    std::optional<base::IoResult> r = st.ReadNow(asio::buffer(buf));
    if (ready && !r) Fail("readable stream gave nothing");
    if (!r || r->err) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;  // outlives the streams, whose waiters post to it
  Observer observer;
  auto session = std::make_unique<http2::H2Session>(observer, 3);
  if (session->Start()) Fail("start");
  DrainAll(io, *session);
  if (session->Feed({kRelayStart, sizeof kRelayStart})) Fail("relay start");

  auto a = std::make_shared<http2::TunnelStream>();
  auto b = std::make_shared<http2::TunnelStream>();
  if (session->Open(Request(), *a) || session->Open(Request(), *b)) Fail("open");
  DrainAll(io, *session);
  const std::string upload(70000, 'u');  // more than a default window
  asio::co_spawn(
      io, [a, &upload]() -> asio::awaitable<void> { co_await a->Write(asio::buffer(upload)); },
      asio::detached);
  io.poll();

  const size_t half = size / 2;
  session->Feed({data, half});
  DrainAll(io, *session);
  ReadSome(*a);
  ReadSome(*b);
  session->Feed({data + half, size - half});
  DrainAll(io, *session);
  ReadSome(*a);
  b->Close();
  auto c = std::make_shared<http2::TunnelStream>();
  session->Open(Request(), *c);
  DrainAll(io, *session);
  ReadSome(*c);

  // Half the inputs drop the session first, half the streams. A writer still waiting is
  // released by the close.
  if (size % 2 == 0) {
    session.reset();
    if (a->InSession() || c->InSession()) Fail("stream still in a dropped session");
  }
  a->Close();
  a.reset();
  b.reset();
  c.reset();
  session.reset();
  io.restart();
  io.poll();
  return 0;
}
