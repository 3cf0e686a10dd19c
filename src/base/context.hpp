// Cancellation contexts, after Go's context package.
//
// A Context is a cheap handle (copies share one state). It is cancelled once: by
// cancel(), by its parent's cancellation, or by its deadline. After that err() is
// ErrCanceled or ErrDeadlineExceeded (texts "context canceled" and "context deadline
// exceeded") and every on-cancel callback has run exactly once.
//
// Thread safety: every member may be called from any thread. Callbacks run on the
// thread that cancels, outside the context's lock; they must be quick and must not
// block (post work to an executor instead). wait() completes on the awaiting
// coroutine's own executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.hpp"

namespace crv {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  struct State;

  // An empty handle is the background context: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that is cancelled by cancel() or with its parent.
  Context WithCancel() const;
  // A child that is also cancelled with ErrDeadlineExceeded after `timeout`. The
  // timer runs on `ex`; a non-positive timeout gives a context that is already done.
  Context WithTimeout(const asio::any_io_executor& ex, Duration timeout) const;

  // Cancels with ErrCanceled. No effect on the background context or a done one.
  void cancel() const;
  // Cancels with the given error (e.g. ErrDeadlineExceeded); first cancellation wins.
  void cancel_with(Error why) const;

  bool done() const;
  // Empty (false) while not done.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // A registered on-cancel callback; destroying (or reset()ing) it removes the
  // callback if it has not run yet. When the context is already done, the callback
  // runs at once, inside on_cancel().
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    // Removes the callback; true when it had not run (and now never will).
    bool reset();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // Completes when the context is done (at once when it already is). It returns
  // normally also when the awaiting operation itself is cancelled by Asio.
  asio::awaitable<void> wait() const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace crv
