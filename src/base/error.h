// Error values: a one-line text, an optional platform error code, and an optional cause that
// the error wraps. Operations return an Error beside their result; nothing is thrown for
// expected outcomes (end of stream, reset, refusal).
#pragma once

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

namespace base {

class Error {
 public:
  // No error.
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  // An error with its own text that wraps |cause|; |text| is the whole text to show.
  static Error Wrap(std::string text, Error cause);
  // A platform error; its text is the code's message unless |text| is given.
  static Error FromCode(const boost::system::error_code& ec, std::string text = {});
  // A platform error from an errno value.
  static Error FromErrno(int errnum);

  explicit operator bool() const { return impl_ != nullptr; }

  // The error's text; empty for no error.
  const std::string& Text() const;
  // The platform code of this error or of the first wrapped error that has one.
  boost::system::error_code Code() const;
  // The wrapped error, or no error.
  Error Cause() const;

  // True when this error, or any error it wraps at any depth, is |target| itself (the same
  // value made by New/Wrap, as with sentinel errors such as ErrEOF()).
  bool Is(const Error& target) const;
  // True when this error or any error it wraps carries a code equal to |errnum| as a system
  // errno value (ECONNRESET, EPIPE, ...).
  bool IsErrno(int errnum) const;

 private:
  struct Impl {
    std::string text;
    boost::system::error_code code;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The system's text for |ec| as errors show it: the first letter in lower case unless the
// text starts with an acronym ("connection reset by peer", "address already in use").
std::string SystemText(const boost::system::error_code& ec);

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A plain error whose text is built with printf-style formatting.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// End of stream: a read found no more bytes. Text "EOF".
const Error& ErrEOF();
// A pipe used after it was closed. Text "io: read/write on closed pipe".
const Error& ErrClosedPipe();

}  // namespace base
