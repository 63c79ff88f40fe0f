/*
 * Implements a scripted byte stream and a log recorder, both of which keep what the code under
 * test did so that a test can inspect it afterwards.
 */
#include "support/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

boost::asio::awaitable<base::IoResult> ScriptedStream::Read(boost::asio::mutable_buffer buf) {
  readCalls++;
  if (buf.size() == 0) co_return base::IoResult{};
  if (pieces.empty()) co_return base::IoResult{0, readEnd};
  std::string& front = pieces.front();
  const size_t n = std::min(front.size(), buf.size());
  std::memcpy(buf.data(), front.data(), n);
  // What did not fit stays at the front for the next call: "hello" read through a 2-byte buffer
  // comes as "he", "ll", "o".
  front.erase(0, n);
  if (front.empty()) pieces.pop_front();
  co_return base::IoResult{n, {}};
}

boost::asio::awaitable<base::IoResult> ScriptedStream::Write(boost::asio::const_buffer buf) {
  const int index = static_cast<int>(writeSizes.size());
  // Records the size asked for, even when the write then fails or is cut short. With a limit of 3,
  // a 10-byte write records 10 and accepts 3.
  writeSizes.push_back(buf.size());
  if (index == failWriteAt) co_return base::IoResult{0, writeErr};
  size_t n = buf.size();
  if (shortWriteLimit) n = std::min(n, *shortWriteLimit);
  written.append(static_cast<const char*>(buf.data()), n);
  co_return base::IoResult{n, {}};
}

std::deque<std::string> Pieces(const std::string& s, size_t size) {
  std::deque<std::string> out;
  // The last piece may be shorter: "abcdefg" by 3 gives "abc", "def", "g". The size must not be 0,
  // or the index would never advance.
  for (size_t i = 0; i < s.size(); i += size) out.push_back(s.substr(i, size));
  return out;
}

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  // The sink holds its own reference to the record store, so a copy of the logger can still write
  // after the LogCapture is gone.
  auto shared = shared_;
  logger_ = base::NewTextLogger(
      [shared](std::string_view line) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (s.rfind("time=", 0) == 0) {
          const size_t sp = s.find(' ');
          s = sp == std::string::npos ? std::string() : s.substr(sp + 1);
        }
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->lines.push_back(std::move(s));
      },
      base::Level::kDebug);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->lines;
}

std::vector<std::string> LogCapture::Find(const std::string& needle) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const std::string& line : Lines()) out += line + "\n";
  return out;
}

}  // namespace testsupport
