// Admission's split and parse of a destination: any text splits or fails without a crash; a
// split puts back together to a text that splits the same way; the port parse agrees with the
// standard library on every text of digits; the refused ports are exactly the listed ones.
#include "base/hostport.h"
#include "proxy/admission.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(in.size()), in.data());
  std::abort();
}

void CheckDecimal(std::string_view s) {
  auto [v, err] = proxy::parseDecimalInt(s);
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t want = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  const bool signOnly = !digits.empty() && digits[0] == '-' && s[0] == '+';
  const bool whole = !signOnly && ec == std::errc() && end == digits.data() + digits.size();
  if (whole) {
    if (err || v != want) Fail("port parse disagrees", s);
  } else if (!err) {
    Fail("port parse accepts", s);
  } else if (v != 0) {
    Fail("port parse fails with a value", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  CheckDecimal(in);

  auto [hp, err] = base::SplitHostPort(in);
  if (!err) {
    CheckDecimal(hp.port);
    const std::string joined = base::JoinHostPort(hp.host, hp.port);
    auto [again, againErr] = base::SplitHostPort(joined);
    if (againErr || again.host != hp.host || again.port != hp.port) {
      Fail("joined host and port split differently", in);
    }
    auto [port, portErr] = proxy::parseDecimalInt(hp.port);
    if (!portErr) {
      const bool refused = proxy::isDisallowedPort(static_cast<uint16_t>(port));
      const bool listed = std::find(proxy::disallowedPorts.begin(), proxy::disallowedPorts.end(),
                                    static_cast<uint16_t>(port)) != proxy::disallowedPorts.end();
      if (refused != listed) Fail("refused port table", in);
    }
  } else if (!in.empty() && err.Text().rfind("address ", 0) != 0) {
    Fail("split error text", in);
  }
  return 0;
}
