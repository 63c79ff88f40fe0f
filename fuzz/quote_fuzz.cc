// Log value quoting: any bytes quote to one line of text that starts and ends with a double
// quote; a value written bare holds nothing that would split a field; a record holding any
// message, key and value is exactly one line; the UTF-8 decoder never reads past its input.
#include "base/log.h"
#include "base/quote.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string q = base::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') abort();
  if (HasControlByte(q)) abort();

  std::string text;
  base::AppendLogText(text, in);
  if (HasControlByte(text)) abort();
  if (text.empty()) abort();  // an empty value is written as ""
  if (text.front() != '"') {
    // Bare: the value itself, with nothing that splits or ends a field.
    if (text != in || text.find_first_of(" =\"") != std::string::npos) abort();
  } else if (text != q) {
    abort();
  }

  // Decoding walks the input in steps of 1..4 bytes and ends exactly at its end.
  size_t pos = 0;
  while (pos < in.size()) {
    auto r = base::DecodeRune(in.substr(pos));
    if (r.len < 1 || r.len > 4 || pos + r.len > in.size()) abort();
    pos += r.len;
  }

  // One record is one line, whatever its message, keys and values hold.
  std::string line;
  int records = 0;
  base::Logger logger = base::NewTextLogger(
      [&](std::string_view l) {
        line.assign(l);
        records++;
      },
      base::Level::kDebug, [] { return std::string("T"); });
  const std::string half(in.substr(0, in.size() / 2));
  logger.WithGroup(half)
      .With({base::Str(half, std::string(in))})
      .Info(in, {base::Str(std::string(in), half), base::Dump("d", std::string(in)),
                 base::Err("err", base::Error::New(std::string(in)))});
  if (records != 1 || line.empty() || line.back() != '\n') abort();
  if (line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos) abort();
  return 0;
}
