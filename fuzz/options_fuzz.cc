// The option parser and the proxy's options: any argument list parses without a crash; a
// parse that does not exit leaves each string option at the last value it consumed; hiding
// the secret values overwrites exactly their bytes; integers in plain decimal parse to their
// value.
//
// The input is the argument list after the program name, arguments separated by NUL bytes.
#include "base/flags.h"
#include "proxy/options.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool PlainDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 30) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckInt(std::string_view s) {
  int64_t v = 0;
  std::string err;
  const bool ok = base::ParseFlagInt(s, &v, &err);
  if (!ok && err != "parse error" && err != "value out of range") abort();
  if (!PlainDecimal(s)) return;
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  int64_t want = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  const bool leadingZero = digits.size() > 1 && digits[digits[0] == '-' ? 1 : 0] == '0';
  if (leadingZero) return;  // octal
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!ok || v != want) abort();
  } else if (ok) {
    abort();  // out of the 64-bit range, yet accepted
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"relay-proxy"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (true) {
    const size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  if (args.size() > 64) return 0;

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  proxy::Options opts;
  base::FlagParseResult r = proxy::ParseOptions(argc, argv.data(), opts);
  if (r.exit) {
    if (r.status != 0 && r.status != 2) abort();
    if (r.stderrText.empty()) abort();
  } else {
    if (r.firstUnparsed < 1 || r.firstUnparsed > args.size()) abort();
    // Each string option holds the last value consumed for it.
    std::map<std::string, std::string> last;
    for (const auto& s : r.stringValues) {
      if (s.arg >= args.size() || s.offset > args[s.arg].size() ||
          s.length > args[s.arg].size() - s.offset) {
        abort();
      }
      last[s.name] = args[s.arg].substr(s.offset, s.length);
    }
    const std::map<std::string, const std::string*> fields = {
        {"auth", &opts.auth},           {"ombrixRelay", &opts.ombrixRelay},
        {"token", &opts.token},         {"certDataFile", &opts.certDataFile},
        {"tokenFile", &opts.tokenFile}, {"authFile", &opts.authFile},
        {"accessLog", &opts.accessLog}};
    for (const auto& [name, value] : last) {
      auto f = fields.find(name);
      if (f == fields.end() || *f->second != value) abort();
    }
  }

  // Hiding secrets changes only the bytes of token and auth values, each to 'x'.
  const std::vector<std::string> before = args;
  proxy::ScrubSecretArgs(argc, argv.data(), r);
  std::vector<std::string> want = before;
  for (const auto& s : r.stringValues) {
    if (s.name != "token" && s.name != "auth") continue;
    if (s.arg >= want.size() || s.offset > want[s.arg].size() ||
        s.length > want[s.arg].size() - s.offset) {
      abort();
    }
    std::memset(want[s.arg].data() + s.offset, 'x', s.length);
  }
  for (size_t i = 0; i < args.size(); i++) {
    if (std::string_view(argv[i]) != want[i]) abort();
  }

  for (const auto& a : before) {
    CheckInt(a);
    bool b = false;
    base::ParseFlagBool(a, &b);
  }
  return 0;
}
