/*
 * Implements the one-shot Signal and the waits the engine races against cancellation. A Signal
 * keeps, under its mutex, a map from waiter id to a timer that never expires on its own. close()
 * empties that map and cancels each timer, which is the only way a wait() completes apart from
 * Asio per-operation cancellation. sleep_for and wait_signal race a timer, the context's wait and,
 * for wait_signal, Signal::wait with the || operator, then map the branch that won to a WaitEnd.
 */
#include "agent/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace crv::agent {

void Signal::close() {
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Swapping the map out under the lock lets the cancels run unlocked, and a waiter that
    // registers later sees closed_ and returns at once.
    wake.swap(waiters_);
  }
  // A timer belongs to its waiter's executor: cancel it there.
  for (auto& [id, t] : wake) asio::post(t->get_executor(), [t = t] { t->cancel(); });
}

bool Signal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

asio::awaitable<void> Signal::wait() {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    id = next_++;
    waiters_.emplace(id, timer);
  }
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Woken by close() (the entry is gone already) or cancelled by the caller.
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

asio::awaitable<WaitEnd> sleep_for(Context ctx, Duration d) {
  if (ctx.done()) co_return WaitEnd::canceled;
  if (d <= Duration::zero()) co_return WaitEnd::elapsed;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || ctx.wait());
  // A context that became done while the timer was winning still counts as canceled.
  if (r.index() == 1 || ctx.done()) co_return WaitEnd::canceled;
  co_return WaitEnd::elapsed;
}

asio::awaitable<WaitEnd> wait_signal(Context ctx, std::shared_ptr<Signal> sig, Duration d) {
  if (ctx.done()) co_return WaitEnd::canceled;
  if (sig->closed()) co_return WaitEnd::signaled;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) || ctx.wait() ||
                     sig->wait());
  if (ctx.done()) co_return WaitEnd::canceled;
  if (r.index() == 2 || sig->closed()) co_return WaitEnd::signaled;
  co_return WaitEnd::elapsed;
}

}  // namespace crv::agent
