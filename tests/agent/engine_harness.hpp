// Shared set-up of the engine tests: a fresh temporary directory with a claimed
// identity file, a logger that records its lines, an io_context on its own thread that
// runs the engine, and quick timings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "base/log.hpp"

namespace crv::agent::testing {

using namespace std::chrono_literals;

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "crv-engine-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records every log line and lets a test wait for one.
class LogCapture {
 public:
  std::shared_ptr<Logger> logger(int level = LevelDebug) {
    return std::make_shared<Logger>(level, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding every one of the given texts.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += matches(l, parts);
    return n;
  }
  // Waits until at least n lines hold every one of the given texts.
  bool await(std::initializer_list<std::string_view> parts, std::size_t n = 1,
             std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& l : lines_) k += matches(l, parts);
      return k >= n;
    });
  }
  std::optional<std::string> find(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (matches(l, parts)) return l;
    return std::nullopt;
  }

 private:
  static bool matches(const std::string& line, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
      if (line.find(p) == std::string::npos) return false;
    return true;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Timings in milliseconds; the session and fetch waits that tests do not exercise
// stay long so that nothing happens behind a test's back.
inline Timings quick_timings() {
  Timings t;
  t.node_dial = 5s;
  t.hello_deadline = 5s;
  t.write_deadline = 5s;
  t.heartbeat_unit = 20ms;
  t.heartbeat_factor = 3;
  t.backoff_initial = 5ms;
  t.backoff_max = 40ms;
  t.long_session = 10s;
  t.pin_wait = 10s;
  t.fetch_limit = 5s;
  t.fetch_backoff_initial = 10ms;
  t.fetch_backoff_max = 40ms;
  t.unauthorized_wait = 10min;
  t.refresh_unit = 10ms;
  t.refresh_default = 10min;
  t.local_dial = 2s;
  t.attach_wait = 5s;
  t.udp_sweep = 50ms;
  t.udp_idle = 200ms;
  return t;
}

// Runs the engine's executor on its own thread.
class EngineHarness {
 public:
  explicit EngineHarness(std::string api = "http://127.0.0.1:9") : work_(asio::make_work_guard(io_)) {
    config_path_ = (dir_.path() / "agent.json").string();
    write_identity(api);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EngineHarness() {
    agent_.reset();
    work_.reset();
    // Anything still pending (a player connection that outlives the engine) is cut
    // off when the io_context stops.
    io_.stop();
    thread_.join();
  }

  void write_identity(const std::string& api, const std::string& id = "agent-1", const std::string& key = "key-1") {
    std::ofstream f(config_path_, std::ios::trunc);
    f << "{\n  \"api\": \"" << api << "\",\n  \"agent_id\": \"" << id << "\",\n  \"agent_key\": \"" << key
      << "\"\n}\n";
  }
  std::string cache_path() const { return (dir_.path() / "agent-cache.json").string(); }
  const std::string& config_path() const { return config_path_; }

  Options options() {
    Options o;
    o.ConfigPath = config_path_;
    o.Version = "9.9.9-test";
    o.Logger = log.logger();
    o.timings = quick_timings();
    o.jitter = [](Duration) { return Duration::zero(); };
    return o;
  }

  // Creates the engine (once) with these options.
  std::shared_ptr<Agent> make(Options o) {
    auto a = Agent::New(io_.get_executor(), std::move(o));
    if (!a) {
      ADD_FAILURE() << "New: " << a.error().message();
      return nullptr;
    }
    agent_ = *a;
    return agent_;
  }

  // Starts a coroutine on the engine's thread; the future holds its result.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }

  // Runs fn on the engine's thread and waits for it.
  template <class F>
  auto call(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

  asio::io_context& io() { return io_; }

  LogCapture log;

 private:
  TempDir dir_;
  std::string config_path_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<Agent> agent_;
};

// Waits for a future with a generous limit, failing the test rather than hanging.
template <class T>
std::optional<T> await_future(std::future<T>& f, std::chrono::milliseconds timeout = 10s) {
  if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return f.get();
}

inline bool await_future(std::future<void>& f, std::chrono::milliseconds timeout = 10s) {
  if (f.wait_for(timeout) != std::future_status::ready) return false;
  f.get();
  return true;
}

// Polls a condition (for state owned by another thread) without timing assertions.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

}  // namespace crv::agent::testing
