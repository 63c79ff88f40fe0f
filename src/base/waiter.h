// A suspended task's completion handler and where to resume it. Release() posts the handler,
// so it never runs inside the caller (which may be in the middle of a library callback).
//
// Small on purpose (32 bytes): idle connections and streams each hold a few. The executor of a
// task on an io_context is kept as that io_context's own executor (8 bytes); any other kind is
// kept boxed.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// An executor to post to, compact for an io_context's own.
class PostTarget {
 public:
  PostTarget() = default;
  explicit PostTarget(const boost::asio::any_io_executor& ex) {
    if (const auto* loop = ex.target<boost::asio::io_context::executor_type>()) {
      target_ = *loop;
    } else {
      target_ = std::make_unique<boost::asio::any_io_executor>(ex);
    }
  }

  // The executor itself; an empty one when there is none.
  boost::asio::any_io_executor Executor() const {
    if (const auto* loop = std::get_if<boost::asio::io_context::executor_type>(&target_)) {
      return *loop;
    }
    if (const auto* other = std::get_if<Boxed>(&target_)) return **other;
    return {};
  }

  // Runs |f| later on the executor; does nothing when there is none.
  template <typename F>
  void Post(F&& f) const {
    if (const auto* loop = std::get_if<boost::asio::io_context::executor_type>(&target_)) {
      boost::asio::post(*loop, std::forward<F>(f));
    } else if (const auto* other = std::get_if<Boxed>(&target_)) {
      boost::asio::post(**other, std::forward<F>(f));
    }
  }

 private:
  using Boxed = std::unique_ptr<boost::asio::any_io_executor>;
  std::variant<std::monostate, boost::asio::io_context::executor_type, Boxed> target_;
};

template <typename Signature>
class Waiter;

template <typename... Args>
class Waiter<void(Args...)> {
 public:
  Waiter() = default;
  // Takes |handler|, to be resumed on its own associated executor.
  template <typename Handler>
  requires(!std::is_same_v<std::decay_t<Handler>, Waiter>) explicit Waiter(Handler&& handler)
      : target_(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler))),
        handler_(std::forward<Handler>(handler)) {}
  // Takes |handler|, to be resumed on |ex|.
  template <typename Handler>
  Waiter(const boost::asio::any_io_executor& ex, Handler&& handler)
      : target_(ex), handler_(std::forward<Handler>(handler)) {}

  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&& other) noexcept {
    // Not the handler's own move assignment: in this Boost it wraps the other handler (from an
    // lvalue) instead of taking it over.
    target_ = std::move(other.target_);
    boost::asio::any_completion_handler<void(Args...)>(std::move(other.handler_)).swap(handler_);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(handler_); }

  // Posts the handler, called with |args|; the waiter is empty afterwards. Nothing happens
  // when it is empty.
  void Release(Args... args) {
    if (!handler_) return;
    target_.Post([h = std::move(handler_), ... a = std::move(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
    target_ = PostTarget();
  }

 private:
  PostTarget target_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

}  // namespace base
