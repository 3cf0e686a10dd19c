/*
 * Checks the cancellation context. Cancelling a context reaches every descendant but never its
 * parent, and a callback registered with on_cancel runs once, or not at all if removed first. A
 * timeout ends the context with its own deadline error, and wait() wakes a coroutine on an asio
 * io_context even when cancel comes from another thread.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace crv {
namespace {

// Root is cancelled twice, yet the grandchild's callback must run exactly once, and the grandchild
// reports the plain cancel error inherited from its ancestor.
TEST(Context, CancelReachesChildrenOnceAndRunsCallbacks) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  int calls = 0;
  auto reg = grandchild.on_cancel([&] { ++calls; });
  EXPECT_FALSE(grandchild.done());
  root.cancel();
  root.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  EXPECT_TRUE(is(grandchild.err(), ErrCanceled));
  EXPECT_EQ(calls, 1);
}

TEST(Context, ChildCancelLeavesParentRunning) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
}

// reset() returns true when it removed a callback that had not yet run. Once the context is done,
// a new on_cancel runs its callback before returning, so calls is already 1.
TEST(Context, RemovedCallbackNeverRunsAndLateCallbackRunsAtOnce) {
  Context c = Context::Background().WithCancel();
  int calls = 0;
  auto reg = c.on_cancel([&] { ++calls; });
  EXPECT_TRUE(reg.reset());
  c.cancel();
  EXPECT_EQ(calls, 0);
  auto late = c.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// io.run() blocks until the spawned coroutine finishes, which needs the 5 ms timer on io's
// executor to fire and end the context.
TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  asio::io_context io;
  Context c = Context::Background().WithTimeout(io.get_executor(), std::chrono::milliseconds(5));
  ASSERT_TRUE(c.deadline().has_value());
  bool woke = false;
  asio::co_spawn(io, [](Context c, bool& woke) -> asio::awaitable<void> {
    co_await c.wait();
    woke = true;
  }(c, woke), asio::detached);
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(c.err().message(), "context deadline exceeded");
  EXPECT_TRUE(is(c.err(), ErrDeadlineExceeded));
}

TEST(Context, WaitWakesWhenCancelledFromAnotherThread) {
  asio::io_context io;
  Context c = Context::Background().WithCancel();
  std::atomic<bool> woke = false;
  asio::co_spawn(io, [](Context c, std::atomic<bool>& woke) -> asio::awaitable<void> {
    co_await c.wait();
    woke = true;
  }(c, woke), asio::detached);
  // The thread cancels through a copy taken by value, and that still wakes the coroutine's wait on
  // the original, so copies share one cancellation state.
  std::thread canceller([c] { c.cancel(); });
  io.run();
  canceller.join();
  EXPECT_TRUE(woke);
}

// A zero timeout is done at construction, before io ever runs.
TEST(Context, NonPositiveTimeoutIsDoneAtOnce) {
  asio::io_context io;
  Context c = Context::Background().WithTimeout(io.get_executor(), Duration::zero());
  EXPECT_TRUE(c.done());
  EXPECT_TRUE(is(c.err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace crv
