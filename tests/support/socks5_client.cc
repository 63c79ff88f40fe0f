#include "support/socks5_client.h"

#include <chrono>

namespace testsupport {

using namespace std::chrono_literals;

Socks5Outcome Socks5Connect(int proxyPort, uint16_t port, const std::string& user,
                            const std::string& password) {
  Socks5Outcome out;
  auto c = std::make_unique<TcpClient>(proxyPort);
  if (!c->ok()) return out;
  const bool withLogin = !user.empty();
  // The length is given because a zero byte would end a C string early.
  c->Send(withLogin ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  const std::string choice = c->Read(2, 5s);
  if (choice.size() == 2) out.method = static_cast<uint8_t>(choice[1]);
  if (out.method == 0x02) {
    std::string login("\x01", 1);
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    c->Send(login);
    const std::string status = c->Read(2, 5s);
    if (status.size() == 2) out.authStatus = static_cast<uint8_t>(status[1]);
  }
  if (out.method == 0x00 || out.authStatus == 0) {
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // The port goes high byte first: 8080 is sent as 1f 90.
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    c->Send(req);
    const std::string reply = c->Read(10, 10s);
    if (reply.size() >= 2) out.reply = static_cast<uint8_t>(reply[1]);
  }
  out.client = std::move(c);
  return out;
}

}  // namespace testsupport
