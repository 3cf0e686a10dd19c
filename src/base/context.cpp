/*
 * Keeps each context's shared state (error, deadline, timer, callbacks) under one mutex, and links
 * a child to its parent through an on-cancel callback held in the child's `parent_link`, so the
 * link is removed when the child state dies. Cancelling sets the error once, takes the callbacks
 * and timer out under the lock, then posts the timer's cancel and runs the callbacks outside it.
 * wait() turns cancellation into a coroutine wake-up by cancelling a timer that never expires.
 */
#include "base/context.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace crv {

struct Context::State : std::enable_shared_from_this<Context::State> {
  mutable std::mutex mu;
  Error err;  // set once
  std::optional<Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Keeps this context linked to its parent; removed when this state dies.
  Context::Registration parent_link;
  // The deadline timer, when there is one. Touched only on its executor.
  std::shared_ptr<asio::steady_timer> timer;

  // Swapping the map out means each callback runs once, and a later Registration::reset() finds
  // nothing and returns false; running them after the lock is released lets a callback call back
  // into this context.
  void cancel(Error why) {
    std::map<std::uint64_t, std::function<void()>> run;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(why);
      run.swap(callbacks);
      t = std::move(timer);
    }
    // The timer is used only on its executor, so its cancel is posted there; the cancelled wait
    // then completes with an error and does nothing.
    if (t) {
      auto ex = t->get_executor();
      asio::post(ex, [t] { t->cancel(); });
    }
    for (auto& [id, fn] : run) fn();
  }
};

namespace {
std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  if (parent) {
    std::lock_guard lock(parent->mu);
    // Copying the parent's deadline keeps a child's deadline no later than its parent's.
    child->deadline = parent->deadline;
  }
  return child;
}
}  // namespace

Context Context::WithCancel() const {
  auto child = make_child(state_);
  Context c(child);
  if (state_) {
    std::weak_ptr<State> weak = child;
    child->parent_link = on_cancel([weak, parent = std::weak_ptr<State>(state_)] {
      auto p = parent.lock();
      // Cancels the child with the parent's error, or with ErrCanceled once the parent state is
      // gone.
      if (auto c = weak.lock()) c->cancel(p ? p->err : ErrCanceled);
    });
  }
  return c;
}

Context Context::WithTimeout(const asio::any_io_executor& ex, Duration timeout) const {
  Context c = WithCancel();
  auto at = Clock::now() + timeout;
  {
    std::lock_guard lock(c.state_->mu);
    // Keeps the earlier deadline: with the parent due in 5 s and a 10 s timeout, the parent's
    // deadline stays.
    if (!c.state_->deadline || at < *c.state_->deadline) c.state_->deadline = at;
  }
  if (timeout <= Duration::zero()) {
    c.state_->cancel(ErrDeadlineExceeded);
    return c;
  }
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
  {
    std::lock_guard lock(c.state_->mu);
    // Already cancelled (for example, by a parent that was done): no timer is kept or started.
    if (c.state_->err) return c;
    c.state_->timer = timer;
  }
  std::weak_ptr<State> weak = c.state_;
  timer->async_wait([weak](std::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  });
  return c;
}

void Context::cancel() const { cancel_with(ErrCanceled); }

void Context::cancel_with(Error why) const {
  if (state_) state_->cancel(std::move(why));
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool Context::Registration::reset() {
  bool removed = false;
  // An id of 0 marks an empty registration, since ids start at 1.
  if (auto s = state_.lock(); s && id_ != 0) {
    std::lock_guard lock(s->mu);
    removed = s->callbacks.erase(id_) > 0;
  }
  state_.reset();
  id_ = 0;
  return removed;
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;  // background: never cancelled
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  // Runs outside the lock and returns an empty registration.
  fn();
  return r;
}

asio::awaitable<void> Context::wait() const {
  auto ex = co_await asio::this_coro::executor;
  if (done()) co_return;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The callback may run on another thread: hand the wake-up to the timer's executor.
  auto reg = on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // Checked again because a cancel before the registration posts its timer cancel before the wait
  // starts, which would not wake it.
  if (done()) co_return;
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace crv
