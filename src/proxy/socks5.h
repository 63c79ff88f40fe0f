// The messages of a SOCKS5 exchange (RFC 1928) and of its username/password sub-negotiation
// (RFC 1929): parsers for what a client sends, encoders for what a server answers, and the
// client's encoders for tests and the load tool. No I/O here: a parser is handed the bytes
// received so far and tells whether a whole message is there, more bytes are needed, or no
// continuation can make a message (and what to answer before closing).
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::socks5 {

// The first byte of every message of the exchange but the sub-negotiation's.
inline constexpr uint8_t kVersion = 0x05;
// The first byte of the username/password sub-negotiation's messages.
inline constexpr uint8_t kAuthVersion = 0x01;

// Authentication methods, as offered in the greeting and chosen in the answer.
enum class Method : uint8_t {
  kNoAuth = 0x00,        // no authentication
  kUserPass = 0x02,      // username/password (RFC 1929)
  kNoAcceptable = 0xFF,  // none of the offered methods: the server closes after saying so
};

enum class Command : uint8_t {
  kConnect = 0x01,
  kBind = 0x02,
  kUdpAssociate = 0x03,
};

enum class AddressType : uint8_t {
  kIPv4 = 0x01,    // 4 bytes
  kDomain = 0x03,  // a length byte (1-255), then the name
  kIPv6 = 0x04,    // 16 bytes
};

// The reply codes a server gives to a request.
enum class Reply : uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNotAllowed = 0x02,  // connection not allowed by ruleset
  kNetworkUnreachable = 0x03,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kTtlExpired = 0x06,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};

// Where one message stands in the bytes received so far.
enum class Status {
  kNeedMore,   // the bytes are a prefix of a well-formed message: read on
  kComplete,   // a whole message, |size| bytes long, is at the start of the bytes
  kMalformed,  // no continuation makes a message: send |reply| (when not empty), then close
};

// The outcome of one parse. Once a prefix is kMalformed, every longer input is kMalformed with
// the same reply; once it is kComplete, every longer input gives the same message and size.
template <typename Message>
struct Parsed {
  Status status = Status::kNeedMore;
  size_t size = 0;    // kComplete: the bytes the message takes
  Message message{};  // kComplete: the message
  std::string reply;  // kMalformed: the answer owed before the close; empty: none
  base::Error err;    // kMalformed: what is wrong, for the log
};

// VER NMETHODS METHODS...
struct Greeting {
  std::vector<uint8_t> methods;  // in the order offered; values beyond Method's are kept
};

// VER(1) ULEN UNAME PLEN PASSWD. Either text may be empty on the wire (a length of 0).
struct Credentials {
  std::string username;
  std::string password;
};

// VER CMD RSV ATYP DST.ADDR DST.PORT
struct Request {
  uint8_t command = 0;  // any value; Command names the ones the RFC defines
  AddressType addressType = AddressType::kIPv4;
  std::string address;  // as on the wire: 4 or 16 address bytes, or the name without its length
  uint16_t port = 0;

  // The host as text: dotted IPv4, RFC 5952 IPv6 (no brackets), or the name as sent.
  std::string Host() const;
  // The destination as the HTTP CONNECT road names one: "1.2.3.4:443", "name:443",
  // "[2001:db8::1]:443" (a name holding a colon is bracketed too).
  std::string Destination() const;

  // A request for |host|: an IPv4 or IPv6 literal is sent as an address, anything else as a
  // name (at most 255 bytes are sent of it).
  static Request To(Command command, std::string_view host, uint16_t port);
};

// Malformed: a version other than 5 (no reply), no methods offered (reply "no acceptable
// methods").
Parsed<Greeting> ParseGreeting(std::string_view in);
// Malformed: a version other than 1 (no reply).
Parsed<Credentials> ParseCredentials(std::string_view in);
// Malformed, with the reply code sent: a version other than 5 (no reply), a reserved byte that
// is not 0 (general failure), an unknown address type (address type not supported), a name of
// length 0 (general failure). The command is not judged here.
Parsed<Request> ParseRequest(std::string_view in);

// The method a server picks from |greeting|: username/password when |passwordRequired|, else
// no authentication; kNoAcceptable when the client did not offer it.
Method ChooseMethod(const Greeting& greeting, bool passwordRequired);

// --- What a server sends ---

// VER METHOD.
std::string EncodeMethodChoice(Method method);
// VER(1) STATUS: 0 when the credentials pass, 1 when they do not.
std::string EncodeAuthStatus(bool ok);
// VER REP RSV ATYP BND.ADDR BND.PORT, with the bound address 0.0.0.0:0.
std::string EncodeReply(Reply reply);
// The size of every reply EncodeReply makes.
inline constexpr size_t kReplySize = 10;

// --- What a client sends ---

// At most 255 methods are sent.
std::string EncodeGreeting(const Greeting& greeting);
// At most 255 bytes of each text are sent.
std::string EncodeCredentials(const Credentials& credentials);
// A name longer than 255 bytes is cut to 255.
std::string EncodeRequest(const Request& request);

}  // namespace proxy::socks5
