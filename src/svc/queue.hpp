// A small thread-safe queue for the service runtime, where the platform's dispatcher
// thread, the control-request callback and the agent's thread hand values to each
// other, plus a Waker that lets one thread wait on several queues at once (the way a
// select over channels does).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace crv::svc {

// Woken by any queue it watches when a value arrives. A wake that comes while nobody
// waits is kept, so a value pushed between a try_pop and wait() is never missed.
class Waker {
 public:
  void wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

template <class T>
class Queue {
 public:
  // Never blocks: the queue has no bound (its producers send a handful of values).
  void push(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
      // Woken under the lock, so unwatch() cannot return (and the waker die) while a
      // wake is on its way to it.
      for (Waker* w : watchers_) w->wake();
    }
    cv_.notify_all();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  T pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    return *take_locked();
  }

  // Empty when nothing arrived before the deadline.
  std::optional<T> pop_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty(); });
    return take_locked();
  }

  // The waker is woken on every later push until unwatch(); it must outlive that.
  void watch(Waker* w) {
    std::lock_guard lock(mu_);
    watchers_.push_back(w);
  }
  void unwatch(Waker* w) {
    std::lock_guard lock(mu_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end());
  }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::vector<Waker*> watchers_;
};

// Watches a queue for the lifetime of the guard.
template <class T>
class Watch {
 public:
  Watch(Queue<T>& q, Waker& w) : q_(q), w_(w) { q_.watch(&w_); }
  ~Watch() { q_.unwatch(&w_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Queue<T>& q_;
  Waker& w_;
};

}  // namespace crv::svc
