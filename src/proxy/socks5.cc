/*
 * Turns received bytes into SOCKS5 messages and messages back into bytes, keeping no state between
 * calls. The parsers walk the fields in wire order and test the length before each read, so a
 * caller can hand in the same growing buffer again and drop the reported size once a message is
 * complete. A malformed result carries reply bytes made by the encoders further down, or none
 * where the version byte is wrong. A request holds its address in wire form, and text is converted
 * only on the way in or out.
 */
#include "proxy/socks5.h"

#include "base/hostport.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace proxy::socks5 {

namespace {

// The unsigned cast matters: where char is signed, a length byte of 0xC8 would otherwise read as
// -56 instead of 200. The index is not checked, so callers test the size first.
uint8_t at(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }

char byte(uint8_t b) { return static_cast<char>(b); }
char byte(Method m) { return static_cast<char>(m); }
char byte(Reply r) { return static_cast<char>(r); }

template <typename Message>
Parsed<Message> needMore() {
  // A default Parsed already says kNeedMore with size 0.
  return Parsed<Message>{};
}

template <typename Message>
Parsed<Message> complete(size_t size, Message message) {
  Parsed<Message> p;
  p.status = Status::kComplete;
  p.size = size;
  p.message = std::move(message);
  return p;
}

template <typename Message>
Parsed<Message> malformed(std::string reply, base::Error err) {
  Parsed<Message> p;
  p.status = Status::kMalformed;
  p.reply = std::move(reply);
  p.err = std::move(err);
  return p;
}

// The size of DST.ADDR for |type| (a name's without its length byte), or 0 for an unknown type.
size_t addressSize(AddressType type) {
  switch (type) {
    case AddressType::kIPv4:
      return 4;
    case AddressType::kIPv6:
      return 16;
    case AddressType::kDomain:
      // A name carries its own length, so it gives 0 too; ParseRequest tests for kDomain before it
      // takes 0 to mean an unknown type.
      break;
  }
  return 0;
}

// High byte first, as the wire wants it: 443 (0x01BB) goes out as 0x01, 0xBB.
void appendPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

// A text as a length byte and at most 255 bytes of it.
void appendShort(std::string& out, std::string_view text) {
  // The length must fit its single byte: uncapped, a text of 256 bytes would be announced as 0 and
  // the reader would take the text for the fields that follow.
  const size_t n = std::min<size_t>(text.size(), 255);
  out += static_cast<char>(n);
  out.append(text.substr(0, n));
}

}  // namespace

std::string Request::Host() const {
  // The fields are public and may disagree, so the size is tested before the bytes are indexed; an
  // address of the wrong size falls through and is returned as it stands.
  if (addressType == AddressType::kIPv4 && address.size() == 4) {
    return base::Sprintf("%u.%u.%u.%u", at(address, 0), at(address, 1), at(address, 2),
                         at(address, 3));
  }
  if (addressType == AddressType::kIPv6 && address.size() == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(address.begin(), address.end(), bytes.begin());
    return boost::asio::ip::address_v6(bytes).to_string();
  }
  return address;
}

std::string Request::Destination() const {
  return base::JoinHostPort(Host(), std::to_string(port));
}

Request Request::To(Command command, std::string_view host, uint16_t port) {
  Request r;
  r.command = static_cast<uint8_t>(command);
  r.port = port;
  // The address parser reads a C string: a text with a NUL byte can only be a name.
  boost::system::error_code ec;
  boost::asio::ip::address ip;
  if (host.find('\0') == std::string_view::npos) ip = boost::asio::ip::make_address(host, ec);
  // The NUL test is repeated because |ec| is also clear when parsing was skipped.
  const bool isIp = host.find('\0') == std::string_view::npos && !ec;
  if (isIp && ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    r.addressType = AddressType::kIPv4;
    r.address.assign(bytes.begin(), bytes.end());
  } else if (isIp && ip.is_v6()) {
    const auto bytes = ip.to_v6().to_bytes();
    r.addressType = AddressType::kIPv6;
    r.address.assign(bytes.begin(), bytes.end());
  } else {
    r.addressType = AddressType::kDomain;
    r.address = std::string(host.substr(0, std::min<size_t>(host.size(), 255)));
  }
  return r;
}

Parsed<Greeting> ParseGreeting(std::string_view in) {
  if (in.empty()) return needMore<Greeting>();
  // One byte is enough to reject a wrong version, so the caller need not wait for more input.
  if (at(in, 0) != kVersion) {
    return malformed<Greeting>("",
                               base::Errorf("malformed SOCKS5 greeting: version %u", at(in, 0)));
  }
  if (in.size() < 2) return needMore<Greeting>();
  const size_t n = at(in, 1);
  if (n == 0) {
    return malformed<Greeting>(EncodeMethodChoice(Method::kNoAcceptable),
                               base::Error::New("malformed SOCKS5 greeting: no methods"));
  }
  if (in.size() < 2 + n) return needMore<Greeting>();
  Greeting g;
  // The methods follow the two head bytes: 05 02 00 02 gives the methods 00 and 02 and a size of
  // 4.
  g.methods.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  return complete(2 + n, std::move(g));
}

Parsed<Credentials> ParseCredentials(std::string_view in) {
  if (in.empty()) return needMore<Credentials>();
  if (at(in, 0) != kAuthVersion) {
    return malformed<Credentials>(
        "", base::Errorf("malformed SOCKS5 credentials: version %u", at(in, 0)));
  }
  if (in.size() < 2) return needMore<Credentials>();
  const size_t ulen = at(in, 1);
  // The 3 counts the version and both length bytes, so PLEN at index 2 + ulen is in range
  // afterwards. For 01 01 61 01 62, ulen is 1, PLEN sits at index 3, the password at 4, and the
  // size is 5.
  if (in.size() < 3 + ulen) return needMore<Credentials>();
  const size_t plen = at(in, 2 + ulen);
  if (in.size() < 3 + ulen + plen) return needMore<Credentials>();
  Credentials c{std::string(in.substr(2, ulen)), std::string(in.substr(3 + ulen, plen))};
  return complete(3 + ulen + plen, std::move(c));
}

Parsed<Request> ParseRequest(std::string_view in) {
  auto failure = [](Reply r) { return EncodeReply(r); };
  if (in.empty()) return needMore<Request>();
  if (at(in, 0) != kVersion) {
    return malformed<Request>("", base::Errorf("malformed SOCKS5 request: version %u", at(in, 0)));
  }
  if (in.size() < 3) return needMore<Request>();
  // Judged before the address type is even awaited: a request wrong in both gets the general
  // failure however its bytes were split between reads.
  if (at(in, 2) != 0) {
    return malformed<Request>(
        failure(Reply::kGeneralFailure),
        base::Errorf("malformed SOCKS5 request: reserved byte %u", at(in, 2)));
  }
  if (in.size() < 4) return needMore<Request>();
  const auto type = static_cast<AddressType>(at(in, 3));
  size_t addrStart = 4;
  size_t addrSize = addressSize(type);
  if (type == AddressType::kDomain) {
    if (in.size() < 5) return needMore<Request>();
    addrStart = 5;
    addrSize = at(in, 4);
    if (addrSize == 0) {
      return malformed<Request>(failure(Reply::kGeneralFailure),
                                base::Error::New("malformed SOCKS5 request: empty name"));
    }
  } else if (addrSize == 0) {
    return malformed<Request>(failure(Reply::kAddressTypeNotSupported),
                              base::Errorf("malformed SOCKS5 request: address type %u", at(in, 3)));
  }
  // The last 2 is the port. A five-byte name starts at 5 and gives 12, with the port at 10 and 11;
  // an IPv4 request gives 4 + 4 + 2 = 10.
  const size_t size = addrStart + addrSize + 2;
  if (in.size() < size) return needMore<Request>();
  Request r;
  // Kept raw, so that a well-formed request with another command still parses and the caller can
  // answer it with a fitting reply code.
  r.command = at(in, 1);
  r.addressType = type;
  r.address = std::string(in.substr(addrStart, addrSize));
  r.port = static_cast<uint16_t>((at(in, size - 2) << 8) | at(in, size - 1));
  return complete(size, std::move(r));
}

Method ChooseMethod(const Greeting& greeting, bool passwordRequired) {
  // There is exactly one acceptable method and no fallback: a client offering just
  // username/password is turned down when no password is required.
  const Method want = passwordRequired ? Method::kUserPass : Method::kNoAuth;
  const bool offered = std::find(greeting.methods.begin(), greeting.methods.end(),
                                 static_cast<uint8_t>(want)) != greeting.methods.end();
  return offered ? want : Method::kNoAcceptable;
}

std::string EncodeMethodChoice(Method method) { return {byte(kVersion), byte(method)}; }

std::string EncodeAuthStatus(bool ok) { return {byte(kAuthVersion), byte(ok ? 0 : 1)}; }

std::string EncodeReply(Reply reply) {
  std::string out = {byte(kVersion), byte(reply), 0,
                     byte(static_cast<uint8_t>(AddressType::kIPv4))};
  // Four head bytes, four address bytes and two port bytes make up kReplySize; another address
  // type here would break that constant.
  out.append(4, '\0');
  appendPort(out, 0);
  return out;
}

std::string EncodeGreeting(const Greeting& greeting) {
  // Capped because the count is sent as one byte, which must match the number of methods appended.
  const size_t n = std::min<size_t>(greeting.methods.size(), 255);
  std::string out = {byte(kVersion), byte(static_cast<uint8_t>(n))};
  out.append(greeting.methods.begin(), greeting.methods.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::string EncodeCredentials(const Credentials& credentials) {
  std::string out(1, byte(kAuthVersion));
  appendShort(out, credentials.username);
  appendShort(out, credentials.password);
  return out;
}

std::string EncodeRequest(const Request& request) {
  std::string out = {byte(kVersion), byte(request.command), 0,
                     byte(static_cast<uint8_t>(request.addressType))};
  if (request.addressType == AddressType::kDomain) {
    appendShort(out, request.address);
  } else {
    // No length is written here, so the address must already hold the 4 or 16 bytes its type
    // implies; the receiver finds the port by that size.
    out += request.address;
  }
  appendPort(out, request.port);
  return out;
}

}  // namespace proxy::socks5
