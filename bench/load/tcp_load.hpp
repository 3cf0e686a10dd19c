// TCP parts of the load harness: the local server (the game-server stand-in), the
// node of the baseline paths, and the players.
//
// The local server reads one mode byte first, sent by the player through whatever
// relays the two:
//   'E'  echo every byte back;
//   'U'  upload: discard and count what arrives;
//   'D'  download: send 64 KiB writes until the connection fails.
//
// Thread safety: each class runs on one io_context thread (IoThread); their public
// members may be called from any thread unless they say otherwise. Counters are
// atomics read by the measuring thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "load/stream.hpp"

namespace crv::bench {

constexpr std::size_t kChunk = 64 * 1024;

// An io_context on a thread of its own.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  asio::io_context& io() { return io_; }
  // Runs fn on the thread and waits for its result.
  template <class F>
  auto sync(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

struct Counters {
  std::atomic<std::uint64_t> uploaded{0};    // bytes the local server discarded ('U')
  std::atomic<std::uint64_t> downloaded{0};  // bytes players received ('D')
  std::atomic<std::uint64_t> local_conns{0};
};

// Streams whose owner wants them closed at once from another coroutine.
class StreamSet {
 public:
  void add(const std::shared_ptr<Stream>& s);
  void close_all();  // on the owning thread
  std::size_t size() const { return streams_.size(); }

 private:
  std::vector<std::weak_ptr<Stream>> streams_;
};

// The game-server stand-in. It accepts on its own port, and serves connections the
// harness made itself (towards a proxy's front end).
class LocalServer {
 public:
  LocalServer(IoThread& t, Counters& c, SSL_CTX* tls_server = nullptr);
  ~LocalServer();
  std::uint16_t port() const { return port_; }
  // Connects to 127.0.0.1:port and serves that connection as if accepted.
  void connect_and_serve(std::uint16_t port);
  // Closes every connection it serves (not the listening socket).
  void close_all();

  struct State;

 private:
  IoThread& t_;
  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
};

// The node side of the baseline paths: a public port for players and a data port
// where the proxy under test connects (TLS or plain). Each new player triggers
// `on_player` (the proxy's local side connects then); data connections are joined to
// waiting players first come, first served, and spliced as the test relay node does.
class PairNode {
 public:
  PairNode(SSL_CTX* tls_server, std::function<void()> on_player);
  ~PairNode();
  std::uint16_t public_port() const { return public_port_; }
  std::uint16_t data_port() const { return data_port_; }
  std::uint64_t spliced() const;
  void close_all();

  struct State;

 private:
  IoThread t_;
  std::shared_ptr<State> st_;
  std::uint16_t public_port_ = 0, data_port_ = 0;
};

struct LatencySummary {
  std::size_t n = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
};
LatencySummary summarize(std::vector<double>& us);

// Players. Each call blocks the calling thread; the work runs on `t`.
class Players {
 public:
  Players(IoThread& t, Counters& c);
  ~Players();

  // Bulk transfer: n players connect to port (TLS when ctx), send the mode byte ('U'
  // or 'D') and move bytes as fast as they can for warmup + measure. Returns bytes per
  // second over the measured part (uploads counted at the local server, downloads at
  // the players). 0 when not every player connected.
  double bulk(std::uint16_t port, SSL_CTX* ctx, int n, char mode, std::chrono::milliseconds warmup,
              std::chrono::milliseconds measure);

  // New connections: `concurrency` loops each connect, send "Ex", read the echoed
  // "x", close, again. Returns connections per second; fills time to the first
  // echoed byte (from the start of connect).
  double connect_rate(std::uint16_t port, int concurrency, std::chrono::milliseconds duration,
                      LatencySummary& first_byte, std::uint64_t& failures);

  // Opens players that each get one echoed byte and then stay open (idle); returns
  // how many were served. `held()` counts them; release() closes them all.
  std::size_t open_idle(std::uint16_t port, std::size_t n, int concurrency, std::chrono::milliseconds timeout);
  std::size_t held() const;
  void release();

  struct State;

 private:
  IoThread& t_;
  Counters& c_;
  std::shared_ptr<State> st_;
};

// True once something listens on 127.0.0.1:port (TCP) or is bound there (UDP),
// from /proc/net; nothing connects to it.
bool port_listening(std::uint16_t port, bool udp = false);
// A loopback port that was free a moment ago (bound to port 0 and released).
std::uint16_t free_port(bool udp = false);

}  // namespace crv::bench
