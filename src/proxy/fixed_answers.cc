/*
 * Builds each bodiless answer once, on first use, and hands out that same string by reference
 * afterwards.
 */
#include "proxy/fixed_answers.h"

#include "base/error.h"

namespace proxy {

std::string fixedAnswer(int code, std::string_view reason, std::string_view fields) {
  // The precision bounds the read, as |reason| need not end in a NUL.
  return base::Sprintf("HTTP/%d.%d %03d %.*s\r\n", 1, 1, code, static_cast<int>(reason.size()),
                       reason.data()) +
         std::string(fields) + "Content-Length: 0\r\n\r\n";
}

// Static storage keeps the text valid while a suspended write still refers to it.
const std::string& okRes() {
  static const std::string kRes = fixedAnswer(200, "OK");
  return kRes;
}

const std::string& disallowedRes() {
  static const std::string kRes = fixedAnswer(401, "Unauthorized");
  return kRes;
}

const std::string& proxyAuthRequiredRes() {
  static const std::string kRes = fixedAnswer(407, "Proxy Authentication Required",
                                              "Proxy-Authenticate: Basic realm=\"relay-proxy\"\r\n"
                                              "Connection: close\r\n");
  return kRes;
}

}  // namespace proxy
