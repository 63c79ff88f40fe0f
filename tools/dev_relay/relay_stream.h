// One request stream on a relay connection: the request header fields, the answer, and, for
// a tunnel, the TCP connection to the destination with the bytes moved both ways (or, for a
// forwarded plain-http request, the exchange with its origin).
//
// Flow control: bytes from the client are credited back to it (nghttp2_session_consume) only
// once written to the destination, and the destination is read only when the previous read
// has been handed to nghttp2, which takes it only within the stream's send window. So at most
// one read buffer and one receive window are held per stream.
#pragma once

#include "base/wake_slot.h"

#include <nghttp2/nghttp2.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devrelay {

class RelaySession;

class RelayStream : public std::enable_shared_from_this<RelayStream> {
 public:
  // |rec| is the stream's index in the record, or kNoRecord.
  static constexpr size_t kNoRecord = static_cast<size_t>(-1);
  RelayStream(std::shared_ptr<RelaySession> session, int32_t id, size_t rec);

  int32_t id() const { return id_; }
  size_t rec() const { return rec_; }

  // Header fields other than the pseudo-fields and "proxy-authorization", in order; kept only
  // while the relay forwards plain-http requests.
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Request header fields.
  void AddHeader(std::string_view name, std::string_view value);
  const std::string& method() const { return method_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& authority() const { return authority_; }
  const std::string& proxyAuthorization() const { return proxyAuthorization_; }

  // Answers with |status| (and |fields|) and END_STREAM on the header block.
  void AnswerAndEnd(int status, const Fields& fields = {});
  // Answers with |status| (and |fields|), then |body| in DATA, then END_STREAM.
  void AnswerWithBody(int status, std::string body, const Fields& fields = {});
  // Answers with |status| and leaves the stream open with nothing more to send.
  void AnswerAndHold(int status);
  // Opens the destination named by :authority, answers 200 (502 when it cannot be reached,
  // 400 when the authority is malformed) and moves bytes until the stream ends.
  void StartTunnel();
  // Sends the request on in origin form to the origin named by :authority, over an idle
  // connection to it when the relay keeps one, with the request's body; reads the response
  // whole and answers with it (502 when the origin cannot be reached or its response is not
  // whole, 400 when the authority or path is malformed). The origin's connection is kept for
  // the next request when its response allows.
  void StartForward();
  // Sends RST_STREAM with |code|.
  void Reset(uint32_t code);
  // Keeps the DATA that comes on the stream and calls |then| once |n| bytes of it arrived
  // (at once when they already did); nothing when the stream closes first.
  void HoldUntilBytes(uint64_t n, std::function<void(const std::shared_ptr<RelayStream>&)> then);

  // nghttp2 events for this stream.
  void OnData(const uint8_t* data, size_t n);
  void OnClientEnd();
  // The stream is closed: either side reset it, both sides ended (|graceful|: bytes still
  // owed to the destination are written first), or the connection ended. Drops the
  // destination, with a reset unless |graceful|. Nothing is sent on the stream afterwards.
  void OnClosed(bool graceful = false);

  // Data source for DATA toward the client. ReadForClient tells nghttp2 how many bytes are
  // ready (never copying them); TakeForClient hands over exactly those bytes while nghttp2
  // writes the frame.
  ssize_t ReadForClient(size_t length, uint32_t* dataFlags);
  std::span<const uint8_t> TakeForClient(size_t length);

 private:
  enum class Phase {
    kRequest,     // header block still arriving
    kHeld,        // authorised, waiting for bytes ahead of the answer (kept for the destination)
    kConnecting,  // resolving and connecting to the destination
    kOpen,        // tunnel open: bytes flow both ways
    kForwarding,  // plain-http request: body to the origin, its response awaited
    kAnswered,    // answered without a tunnel; client bytes are credited and dropped
    kDraining,    // closed after both sides ended; the last client bytes are still being written
    kClosed,      // closed: the destination is dropped
  };

  void Respond(int status, bool withData, const Fields& fields = {});
  void Consume(size_t n);
  // Credits back and drops client bytes that will never reach a destination.
  void DropPendingClientBytes();
  void ResumeData();
  // Resolves :authority (|authority| when given) and connects dest_ to it. Returns 0 once
  // connected, 400 for a malformed authority, 502 when it cannot be reached in time; the
  // caller checks first whether the stream was closed meanwhile.
  boost::asio::awaitable<int> ConnectDestination(std::string_view authority);
  boost::asio::awaitable<void> Tunnel();
  // The forwarded request (relay_forward.cc): Forward makes the exchange, retrying once on a
  // fresh connection when an idle one fails before any response; SendBody relays the client's
  // body to the origin (chunked or as it comes); false when the exchange cannot go on.
  boost::asio::awaitable<void> Forward();
  boost::asio::awaitable<bool> SendBody(bool chunked);
  boost::asio::awaitable<void> FromDestination();
  boost::asio::awaitable<void> ToDestination();

  std::shared_ptr<RelaySession> session_;
  const int32_t id_;
  const size_t rec_;
  Phase phase_ = Phase::kRequest;

  std::string method_, authority_, proxyAuthorization_, scheme_, path_;
  Fields fields_;

  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket dest_;

  // Toward the client: bytes [begin_, end_) of fromDest_ wait for nghttp2; destEof_ once the
  // destination has ended its side (END_STREAM follows the last byte).
  std::vector<uint8_t> fromDest_;
  size_t begin_ = 0, end_ = 0;
  bool destEof_ = false;
  base::WakeSlot drained_;

  // Toward the destination: bytes received and not yet written; clientEnded_ once the
  // client sent END_STREAM (the destination's sending side is shut after the last byte).
  std::string toDest_, writing_;
  bool clientEnded_ = false;
  uint64_t fromClient_ = 0;  // DATA bytes received in all
  // HoldUntilBytes: the count awaited and what follows.
  uint64_t holdUntil_ = 0;
  std::function<void(const std::shared_ptr<RelayStream>&)> afterHold_;
  base::WakeSlot toDestReady_;
};

}  // namespace devrelay
