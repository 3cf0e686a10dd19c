// Shared set-up of the data-path tests: a DataHost over a test relay node (TLS with
// its pin, or plain TCP), an io_context on its own thread, quick timings, a log that
// records its lines, and a way to run open() and wait for its end.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agent/tcp_conn.hpp"
#include "protocol/message.hpp"
#include "support/relay_node.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent::testing {

using namespace std::chrono_literals;

class TestHost final : public DataHost {
 public:
  // Only these three timings are shortened; node_dial, which dial() passes on, keeps the Timings
  // default.
  TestHost(asio::any_io_executor ex, bool tls) : ex_(std::move(ex)), tls_(tls) {
    timings_.local_dial = 2s;
    timings_.attach_wait = 5s;
    timings_.write_deadline = 5s;
    // The sink appends each line under mu_ and wakes every await_log waiter; the lambda captures
    // this, so the host must outlive every use of log_.
    log_ = std::make_shared<Logger>(LevelDebug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }

  asio::any_io_executor executor() const override { return ex_; }
  // cfg_ is an atomic shared_ptr, so set_config on the test thread and config() on the engine's
  // thread may run at once; before the first set_config this returns null.
  std::shared_ptr<const RemoteConfig> config() const override { return cfg_.load(); }
  // Refresh requests are only counted here, for refreshes() to read; nothing is fetched.
  void request_refresh() override { refreshes_.fetch_add(1); }
  asio::awaitable<Result<NodeStream>> dial(Context ctx, std::string node, NodeAddr addr) override {
    std::optional<tlspin::Settings> tls;
    if (tls_) {
      // One SSL_CTX per node and pin list, as a long-running agent would keep it.
      const std::string key = node + "|" + addr.Host + "|" + fmt::format("{}", fmt::join(addr.Pins, ","));
      if (!settings_ || settings_key_ != key) {
        auto s = tlspin::ClientConfig(node, addr.Host, addr.Pins);
        // A failed ClientConfig becomes the dial's result and leaves the previous settings_ and
        // settings_key_ as they were.
        if (!s) co_return fail(s.error());
        settings_ = std::move(*s);
        settings_key_ = key;
      }
      tls = settings_;
    }
    // The host passed on is target() cut at its last ':' (the whole string if it has none), while
    // the port comes from addr.Port; tls stays empty for a plain-TCP host.
    co_return co_await dial_node(ex_, addr.target().substr(0, addr.target().rfind(':')),
                                 static_cast<std::uint16_t>(addr.Port), tls, ctx, timings_.node_dial);
  }
  // Handed out by reference so open() can change the count; the fixture reads it only on the
  // io_context thread.
  std::atomic<std::int64_t>& active() override { return active_; }
  Logger& log() const override { return *log_; }
  const std::string& agent_id() const override { return id_; }
  const std::string& agent_key() const override { return key_; }
  const Timings& timings() const override { return timings_; }

  Timings& mutable_timings() { return timings_; }
  void set_config(RemoteConfig c) { cfg_.store(std::make_shared<const RemoteConfig>(std::move(c))); }
  int refreshes() const { return refreshes_.load(); }

  // True once any single recorded line holds every part; the predicate rescans all lines on each
  // wake-up, so lines logged before the call count too, and false comes back only when the timeout
  // passes.
  bool await_log(std::initializer_list<std::string_view> parts, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        bool all = true;
        for (auto p : parts) all = all && l.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }
  // Returns a copy taken under the lock, so the caller can read it while the engine keeps logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  asio::any_io_executor ex_;
  bool tls_;
  Timings timings_;
  std::shared_ptr<Logger> log_;
  std::atomic<std::shared_ptr<const RemoteConfig>> cfg_;
  std::atomic<int> refreshes_{0};
  std::atomic<std::int64_t> active_{0};
  std::optional<tlspin::Settings> settings_;  // the engine's thread only
  std::string settings_key_;
  std::string id_ = "agent-1";
  std::string key_ = "key-1";
  // Mutable so the const readers await_log and lines can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Messages that open() sent on the control connection (rejects).
class SentLog {
 public:
  // The returned function captures this, so the SentLog must outlive every open() that holds it;
  // each message is stored under the lock and always answered with an empty Status.
  SendFn fn() {
    return [this](protocol::Message m) -> asio::awaitable<Status> {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(m));
      co_return Status{};
    };
  }
  std::vector<protocol::Message> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<protocol::Message> sent_;
};

// Members are built in declaration order: node_, ioc_, work_, host_, ctx_ and sent_ all exist
// before thread_ starts ioc_.run(), and the work guard keeps run() from returning while nothing is
// queued.
class DataPathFixture {
 public:
  explicit DataPathFixture(bool tls)
      : node_({.tls = tls}), host_(std::make_shared<TestHost>(ioc_.get_executor(), tls)), thread_([this] { ioc_.run(); }) {}
  // ctx_ is canceled first so open() calls in flight see the cancellation, then the guard is
  // dropped and stop is posted behind whatever is already queued; join() must finish before
  // members such as host_ and node_ are destroyed.
  ~DataPathFixture() {
    ctx_.cancel();
    work_.reset();
    // Open requests still running are left to the io_context's end.
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }

  test::RelayNode& node() { return node_; }
  TestHost& host() { return *host_; }
  Context& ctx() { return ctx_; }
  SentLog& sent() { return sent_; }

  NodeAddr node_addr() const {
    NodeAddr a;
    a.Host = node_.server_name();
    a.IPv4 = "127.0.0.1";
    a.Port = node_.port();
    // A node without a pin gives an empty pin list.
    if (!node_.pin().empty()) a.Pins = {node_.pin()};
    return a;
  }

  // Every tunnel gets home node "n1", the node name start_open passes to open().
  static RemoteTunnel tunnel(std::string id, std::string host, std::int64_t port, std::string proto = "tcp") {
    RemoteTunnel t;
    t.ID = std::move(id);
    t.Proto = std::move(proto);
    t.LocalHost = std::move(host);
    t.LocalPort = port;
    t.HomeNode = "n1";
    t.Status = "active";
    return t;
  }
  // The whole configuration is replaced; its Nodes map stays empty.
  void set_tunnels(std::vector<RemoteTunnel> ts) {
    RemoteConfig c;
    c.Tunnels = std::move(ts);
    host_->set_config(std::move(c));
  }

  static protocol::Message open_msg(std::string tunnel, std::string conn, std::string proto = "tcp") {
    protocol::Message m;
    m.type = "open";
    m.tunnel_id = std::move(tunnel);
    m.conn_id = std::move(conn);
    m.proto = std::move(proto);
    return m;
  }

  // Starts open() on the engine's thread; the future is ready when it returned.
  std::future<void> start_open(protocol::Message req, std::optional<NodeAddr> addr = std::nullopt) {
    // co_spawn runs open() on the engine's thread; when addr is not given, node_addr() of the
    // fixture's own relay node is used.
    return asio::co_spawn(ioc_,
                          open(std::static_pointer_cast<DataHost>(host_), ctx_, "n1", addr ? *addr : node_addr(),
                               std::move(req), sent_.fn()),
                          asio::use_future);
  }

  // Only waits; it does not call get(), so an exception from open() stays in the future.
  static bool finished(std::future<void>& f, std::chrono::milliseconds timeout = 10s) {
    return f.wait_for(timeout) == std::future_status::ready;
  }

  // Reads `active` on the engine's thread after everything queued before has run.
  std::int64_t active() {
    // The promise lives on this stack frame and is captured by reference; get() blocks until the
    // posted handler has set it, so the frame outlives the handler.
    std::promise<std::int64_t> p;
    asio::post(ioc_, [&] { p.set_value(host_->active().load()); });
    return p.get_future().get();
  }
  // Waits until `active` reads n.
  bool await_active(std::int64_t n, std::chrono::milliseconds timeout = 10s) {
    // Polls every 2 ms; after the deadline it returns false without a last check.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (active() == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  test::RelayNode node_;
  // Concurrency hint of one, matching the single thread_ that runs it.
  asio::io_context ioc_{1};
  // Optional so the destructor can release the guard and let run() end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::shared_ptr<TestHost> host_;
  Context ctx_ = Context::Background().WithCancel();
  SentLog sent_;
  std::thread thread_;
};

}  // namespace crv::agent::testing
