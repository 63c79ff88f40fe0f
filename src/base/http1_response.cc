#include "base/http1_response.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>

namespace base {

namespace http = boost::beast::http;

// Beast's parser for the framing only: every field and body byte is passed over.
struct ResponseFraming::Parser : http::basic_parser<false> {
  explicit Parser(ResponseFraming& owner) : owner(owner) {}

  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::beast::error_code&) override {
    owner.status_ = code;
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     boost::beast::error_code&) override {}
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  ResponseFraming& owner;
};

ResponseFraming::ResponseFraming(bool toHead, size_t maxHead)
    : parser_(std::make_unique<Parser>(*this)), maxHead_(maxHead) {
  // The parser's own limit only bounds its search; the head's size is checked here, exactly,
  // so that where socket reads cut the bytes cannot change the verdict. Not eager until the
  // head is in, so that the first put ends with the head and says how long it was.
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(2 * maxHead, UINT32_MAX)));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  if (toHead) parser_->skip(true);
}

ResponseFraming::~ResponseFraming() = default;

std::pair<size_t, Error> ResponseFraming::Take(std::string_view bytes) {
  if (Done() || bytes.empty()) return {0, {}};
  const bool headBefore = HeadDone();
  size_t used = 0;
  boost::beast::error_code ec;
  try {
    used = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (!headBefore) {
      // The parser may take the start line and fields a few at a time.
      headTaken_ += used;
      if (HeadDone()) {
        if (headTaken_ > maxHead_)
          return {0, Error::New("malformed HTTP response: header too long")};
        parser_->eager(true);
        if (!ec && !Done() && used < bytes.size()) {
          used += parser_->put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        }
      } else if (headTaken_ + (bytes.size() - used) >= maxHead_) {
        return {0, Error::New("malformed HTTP response: header too long")};
      }
    }
  } catch (const std::exception& e) {
    return {0, Errorf("malformed HTTP response: %s", e.what())};
  }
  if (ec && ec != http::error::need_more) {
    return {used, Errorf("malformed HTTP response: %s", ec.message().c_str())};
  }
  return {used, {}};
}

Error ResponseFraming::End() {
  if (Done()) return {};
  boost::beast::error_code ec;
  parser_->put_eof(ec);
  if (ec) return Errorf("malformed HTTP response: %s", ec.message().c_str());
  return {};
}

bool ResponseFraming::HeadDone() const { return parser_->is_header_done(); }
bool ResponseFraming::Done() const { return parser_->is_done(); }
bool ResponseFraming::KeepAlive() const { return parser_->keep_alive(); }

}  // namespace base
