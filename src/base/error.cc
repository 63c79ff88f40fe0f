/*
 * Builds errors as immutable nodes behind shared pointers, each linked to the cause it wraps.
 * Copies of an Error share one node, so a node's address serves as the error's identity. Lookups
 * walk the chain from the outermost error inwards.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), {}, nullptr}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), {}, std::move(cause.impl_)}));
}

Error Error::FromCode(const boost::system::error_code& ec, std::string text) {
  if (text.empty()) text = ec.message();
  return Error(std::make_shared<const Impl>(Impl{std::move(text), ec, nullptr}));
}

Error Error::FromErrno(int errnum) {
  return FromCode(boost::system::error_code(errnum, boost::system::system_category()));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

boost::system::error_code Error::Code() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p->code) return p->code;
  }
  return {};
}

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

// Compares node addresses, not texts: a copy of ErrEOF() matches, but another error made with the
// text "EOF" does not. An empty target matches only an empty error.
bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

bool Error::IsErrno(int errnum) const {
  const auto want = boost::system::error_code(errnum, boost::system::system_category());
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (!p->code) continue;
    if (p->code == want) return true;
    // A code of another category also matches when it is equivalent to this errno in the generic
    // category.
    if (p->code == boost::system::error_condition(errnum, boost::system::generic_category())) {
      return true;
    }
  }
  return false;
}

std::string SystemText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Looking at two letters tells a word from an acronym: "Connection reset" is lowered, while a
  // text starting with "EO" stays as it is.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {
std::string VSprintf(const char* fmt, va_list ap) {
  // Formatting uses up a va_list, so the first pass works on a copy and leaves |ap| for a second
  // one.
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // The terminator needs a byte too: 255 characters fit in |small|, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}
}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return Error::New(std::move(s));
}

const Error& ErrEOF() {
  static const Error kErr = Error::New("EOF");
  return kErr;
}

const Error& ErrClosedPipe() {
  static const Error kErr = Error::New("io: read/write on closed pipe");
  return kErr;
}

}  // namespace base
