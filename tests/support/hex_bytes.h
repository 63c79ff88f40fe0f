// Byte strings written in tests as hex digits: Hex("05 01 00 'user'") is the bytes 5, 1, 0 and
// the text "user". Blanks are skipped; text in single quotes is taken as it is.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

inline std::string Hex(std::string_view s) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == ' ') continue;
    if (s[i] == '\'') {
      const size_t end = s.find('\'', i + 1);
      out.append(s.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    out += static_cast<char>(digit(s[i]) * 16 + digit(s[i + 1]));
    i++;
  }
  return out;
}

}  // namespace testsupport
