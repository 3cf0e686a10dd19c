// Awaitable one-shot signal and the waits the engine races against cancellation.
//
// A Signal starts open and is closed at most once; closing wakes every waiter, and a
// wait on a closed signal completes at once. It is the engine's "done" of a node
// supervisor and its "fetched" signal.
//
// Thread safety: close(), closed() and wait() may be called from any thread. A waiter
// is woken on its own executor.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/context.hpp"

namespace crv::agent {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal (once; later calls do nothing) and wakes every waiter.
  void close();
  bool closed() const;

  // Completes when the signal is closed. Supports Asio per-operation cancellation
  // (it then simply returns), so it can be raced with other waits.
  asio::awaitable<void> wait();

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> waiters_;
};

// What ended a race between waits.
enum class WaitEnd {
  elapsed,   // the duration passed
  signaled,  // the signal closed
  canceled,  // the context is done
};

// Sleeps for `d` unless `ctx` is done first. A non-positive `d` returns at once with
// elapsed (or canceled when the context is already done).
asio::awaitable<WaitEnd> sleep_for(Context ctx, Duration d);

// Waits for the first of: `sig` closes, `d` passes, `ctx` is done.
asio::awaitable<WaitEnd> wait_signal(Context ctx, std::shared_ptr<Signal> sig, Duration d);

}  // namespace crv::agent
