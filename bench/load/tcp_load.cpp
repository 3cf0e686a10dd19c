/*
 * Runs the load harness's TCP parties on one background io_context thread. IoThread owns that
 * thread, and the public methods hand their work to it through sync or post. Shared state
 * (Players::State, PairNode::State, the stream sets) is therefore touched only on that thread,
 * while the caller sleeps and samples counters. LocalServer plays the local server: it echoes,
 * discards uploads or streams downloads, chosen by the first byte a connection sends. PairNode
 * splices each public player connection to the next data connection. Players runs bulk transfers,
 * connection-rate loops and idle connections against a port and reports rates and latencies.
 */
#include "load/tcp_load.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/udp.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace crv::bench {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// A completion token that returns errors as tuple elements instead of throwing, so every co_await
// checks its code.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");

template <class Aw>
void spawn(asio::io_context& io, Aw&& aw) {
  // Spawned coroutines are detached, and any exception they end with is dropped.
  asio::co_spawn(io, std::forward<Aw>(aw), [](std::exception_ptr) {});
}

// Serves one local connection after its mode byte.
asio::awaitable<void> serve_local(std::shared_ptr<Stream> s, Counters& c) {
  // Counts every connection served, including those whose handshake then fails.
  ++c.local_conns;
  auto hec = co_await s->handshake();
  if (hec) {
    s->close();
    co_return;
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  // Reads one byte only, so nothing after the mode byte is taken before the mode is known.
  auto [ec, n] = co_await s->read_some(buf.get(), 1);
  if (ec || n == 0) {
    s->close();
    co_return;
  }
  // 'D' sends kChunk-byte blocks of 'd' until a write fails. 'U' counts and discards what arrives.
  // Any other byte, such as echo_once's 'E', echoes every later byte and half-closes at end of
  // stream.
  const char mode = buf[0];
  if (mode == 'D') {
    std::fill_n(buf.get(), kChunk, 'd');
    for (;;) {
      auto wec = co_await s->write_all(buf.get(), kChunk);
      if (wec) break;
    }
  } else {
    for (;;) {
      auto [rec, got] = co_await s->read_some(buf.get(), kChunk);
      if (rec || got == 0) break;
      if (mode == 'U') {
        c.uploaded.fetch_add(got, std::memory_order_relaxed);
        continue;
      }
      auto wec = co_await s->write_all(buf.get(), got);
      if (wec) break;
    }
    co_await s->close_write();
  }
  s->close();
}

// Returns null when the connect or the handshake fails. With ctx null the connection is plain and
// the handshake succeeds at once.
asio::awaitable<std::shared_ptr<Stream>> connect_stream(std::uint16_t port, SSL_CTX* ctx) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(kLoopback, port), kNothrow);
  if (ec) co_return nullptr;
  auto s = std::make_shared<Stream>(std::move(sock), ctx, Stream::Role::Client);
  auto hec = co_await s->handshake();
  if (hec) co_return nullptr;
  co_return s;
}

// Copies one direction until end of stream or failure, then passes the end on.
asio::awaitable<void> pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, std::shared_ptr<int> running) {
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto [ec, n] = co_await from->read_some(buf.get(), kChunk);
    if (ec || n == 0) break;
    auto wec = co_await to->write_all(buf.get(), n);
    if (wec) break;
  }
  // close_write lets the peer see end of stream while the opposite direction keeps flowing.
  // `running` starts at 2, one per direction, and only the pump that finishes second closes both
  // streams.
  co_await to->close_write();
  if (--*running == 0) {
    from->close();
    to->close();
  }
}

}  // namespace

// --- IoThread

IoThread::IoThread() : work_(io_.get_executor()) {
  // The work guard keeps run() from returning while no handler is queued.
  thread_ = std::thread([this] { io_.run(); });
}

// Dropping the guard and then stopping ends run() even with coroutines still suspended. join waits
// for the thread before the members are destroyed.
IoThread::~IoThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

// --- StreamSet

void StreamSet::add(const std::shared_ptr<Stream>& s) {
  // Holds weak pointers, so the set never keeps a stream alive. Expired entries are purged
  // whenever the size reaches a multiple of 256 above 256 (512, 768, ...).
  if (streams_.size() > 256 && streams_.size() % 256 == 0) {
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
  }
  streams_.push_back(s);
}

void StreamSet::close_all() {
  for (auto& w : streams_) {
    if (auto s = w.lock()) s->close();
  }
  streams_.clear();
}

// --- LocalServer

struct LocalServer::State {
  Counters* c = nullptr;
  SSL_CTX* ctx = nullptr;
  // Optional so the acceptor can be created on the io thread, inside the constructor's sync call.
  std::optional<tcp::acceptor> acceptor;
  StreamSet open;
};

namespace {
// The shared State keeps the loop's data alive while it is suspended, even after LocalServer is
// destroyed. Closing the acceptor ends the loop, and other accept errors are skipped.
asio::awaitable<void> local_accept(std::shared_ptr<LocalServer::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor->async_accept(kNothrow);
    if (ec == asio::error::operation_aborted || !st->acceptor->is_open()) co_return;
    if (ec) continue;
    auto s = std::make_shared<Stream>(std::move(sock), st->ctx, Stream::Role::Server);
    st->open.add(s);
    asio::co_spawn(st->acceptor->get_executor(), serve_local(s, *st->c), [](std::exception_ptr) {});
  }
}

// Dials out to `port` over plain TCP, then serves that connection like an accepted one, mode byte
// first.
asio::awaitable<void> local_connect(std::shared_ptr<LocalServer::State> st, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(kLoopback, port), kNothrow);
  if (ec) co_return;
  auto s = std::make_shared<Stream>(std::move(sock), nullptr, Stream::Role::Client);
  st->open.add(s);
  co_await serve_local(s, *st->c);
}
}  // namespace

// The acceptor binds port 0 inside sync, so port_ holds the port the kernel chose before the
// constructor returns.
LocalServer::LocalServer(IoThread& t, Counters& c, SSL_CTX* tls_server) : t_(t), st_(std::make_shared<State>()) {
  st_->c = &c;
  st_->ctx = tls_server;
  port_ = t_.sync([this] {
    st_->acceptor.emplace(t_.io(), tcp::endpoint(kLoopback, 0));
    st_->acceptor->listen(4096);
    auto st = st_;
    spawn(t_.io(), local_accept(st));
    return st_->acceptor->local_endpoint().port();
  });
}

LocalServer::~LocalServer() {
  // Closing the acceptor ends local_accept, and closing the open streams ends the serve_local
  // coroutines. State lives on inside them until they finish.
  t_.sync([this] {
    std::error_code ec;
    st_->acceptor->close(ec);
    st_->open.close_all();
    return 0;
  });
}

void LocalServer::connect_and_serve(std::uint16_t port) {
  auto st = st_;
  // Posted rather than synced, so the caller does not wait for the connection.
  asio::post(t_.io(), [st, port, &io = t_.io()] { spawn(io, local_connect(st, port)); });
}

void LocalServer::close_all() {
  t_.sync([this] {
    st_->open.close_all();
    return 0;
  });
}

// --- PairNode

struct PairNode::State {
  SSL_CTX* ctx = nullptr;
  std::function<void()> on_player;
  std::optional<tcp::acceptor> pub, data;
  std::deque<std::shared_ptr<Stream>> players, conns;
  StreamSet open;
  std::atomic<std::uint64_t> spliced{0};

  // Matches players and data connections first come, first served. If either side of a pair is
  // already closed, both entries are discarded. Each live pair gets two pump coroutines sharing
  // one counter.
  void pair() {
    while (!players.empty() && !conns.empty()) {
      auto p = std::move(players.front());
      auto d = std::move(conns.front());
      players.pop_front();
      conns.pop_front();
      if (p->closed() || d->closed()) continue;
      ++spliced;
      auto running = std::make_shared<int>(2);
      auto ex = pub->get_executor();
      asio::co_spawn(ex, pump(p, d, running), [](std::exception_ptr) {});
      asio::co_spawn(ex, pump(d, p, running), [](std::exception_ptr) {});
    }
  }
};

namespace {
asio::awaitable<void> pair_handshake(std::shared_ptr<PairNode::State> st, std::shared_ptr<Stream> s) {
  // A data connection is queued only after its handshake succeeds, so pairing never waits on a
  // handshake.
  auto hec = co_await s->handshake();
  if (hec) {
    s->close();
    co_return;
  }
  st->conns.push_back(s);
  st->pair();
}

asio::awaitable<void> pair_accept(std::shared_ptr<PairNode::State> st, bool data) {
  // One loop per acceptor. Public-port players are always plain, while data-port connections use
  // ctx.
  tcp::acceptor& acc = data ? *st->data : *st->pub;
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kNothrow);
    if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
    if (ec) continue;
    if (data) {
      auto s = std::make_shared<Stream>(std::move(sock), st->ctx, Stream::Role::Server);
      st->open.add(s);
      asio::co_spawn(acc.get_executor(), pair_handshake(st, s), [](std::exception_ptr) {});
    } else {
      auto s = std::make_shared<Stream>(std::move(sock), nullptr, Stream::Role::Server);
      st->open.add(s);
      st->players.push_back(s);
      // on_player runs on the io thread for each accepted player, before pairing.
      st->on_player();
      st->pair();
    }
  }
}
}  // namespace

PairNode::PairNode(SSL_CTX* tls_server, std::function<void()> on_player) : st_(std::make_shared<State>()) {
  st_->ctx = tls_server;
  st_->on_player = std::move(on_player);
  auto ports = t_.sync([this] {
    auto st = st_;
    st->pub.emplace(t_.io(), tcp::endpoint(kLoopback, 0));
    st->pub->listen(4096);
    st->data.emplace(t_.io(), tcp::endpoint(kLoopback, 0));
    st->data->listen(4096);
    spawn(t_.io(), pair_accept(st, false));
    spawn(t_.io(), pair_accept(st, true));
    // Both listeners are bound to ephemeral loopback ports and accepting before the ports are
    // returned.
    return std::pair{st->pub->local_endpoint().port(), st->data->local_endpoint().port()};
  });
  public_port_ = ports.first;
  data_port_ = ports.second;
}

PairNode::~PairNode() {
  t_.sync([this] {
    std::error_code ec;
    st_->pub->close(ec);
    st_->data->close(ec);
    st_->open.close_all();
    // Clears the queues, dropping the State's references to unpaired streams after they are
    // closed.
    st_->players.clear();
    st_->conns.clear();
    return 0;
  });
}

// spliced is atomic, so it is read here without sync.
std::uint64_t PairNode::spliced() const { return st_->spliced; }

void PairNode::close_all() {
  t_.sync([this] {
    st_->open.close_all();
    st_->players.clear();
    st_->conns.clear();
    return 0;
  });
}

// --- latency

LatencySummary summarize(std::vector<double>& us) {
  LatencySummary s;
  s.n = us.size();
  if (us.empty()) return s;
  // Sorts the caller's vector in place.
  std::sort(us.begin(), us.end());
  // Nearest rank: index round(q·(n−1)), clamped to the last. With 101 samples p50 is index 50 and
  // p99 index 99. With 10 samples p99 rounds 8.91 to index 9, the maximum.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  s.p50_us = at(0.50);
  s.p99_us = at(0.99);
  s.max_us = us.back();
  return s;
}

// --- Players

struct Players::State {
  bool stop = false;
  StreamSet active;
  // Streams opened by open_idle, kept open until release.
  std::vector<std::shared_ptr<Stream>> held;
  std::vector<double> first_byte_us;
  std::uint64_t done = 0, failed = 0;
  // connected and finished count bulk players. connect_loop also increments finished, and each run
  // resets it.
  int connected = 0, finished = 0;
};

namespace {
// Sends the mode byte first. 'U' then writes kChunk blocks; any other mode reads and adds to
// downloaded. This goes on until stop is set or the stream fails. stop is checked only between
// transfers, so a blocked player ends when bulk closes its stream.
asio::awaitable<void> bulk_player(std::shared_ptr<Players::State> st, Counters* c, std::uint16_t port, SSL_CTX* ctx,
                                  char mode) {
  auto s = co_await connect_stream(port, ctx);
  if (!s) {
    // A player that failed to connect still counts as finished, so bulk's wait for connected +
    // finished can reach n.
    ++st->finished;
    co_return;
  }
  st->active.add(s);
  ++st->connected;
  auto mec = co_await s->write_all(&mode, 1);
  if (!mec) {
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    std::fill_n(buf.get(), kChunk, 'u');
    while (!st->stop) {
      if (mode == 'U') {
        auto wec = co_await s->write_all(buf.get(), kChunk);
        if (wec) break;
      } else {
        auto [ec, got] = co_await s->read_some(buf.get(), kChunk);
        if (ec || got == 0) break;
        c->downloaded.fetch_add(got, std::memory_order_relaxed);
      }
    }
  }
  s->close();
  ++st->finished;
}

// One echoed byte on a new connection; the stream on success.
asio::awaitable<std::shared_ptr<Stream>> echo_once(std::uint16_t port) {
  // 'E' selects echo mode at the local server, and the 'x' must come back unchanged.
  static constexpr char kHello[2] = {'E', 'x'};
  auto s = co_await connect_stream(port, nullptr);
  if (!s) co_return nullptr;
  char got = 0;
  auto wec = co_await s->write_all(kHello, 2);
  if (wec) co_return nullptr;
  auto [ec, k] = co_await s->read_some(&got, 1);
  if (ec || k != 1 || got != 'x') co_return nullptr;
  co_return s;
}

// Each pass times connect, handshake, send and the first echoed byte. Failures are counted and
// retried at once.
asio::awaitable<void> connect_loop(std::shared_ptr<Players::State> st, std::uint16_t port) {
  while (!st->stop) {
    auto t0 = Clock::now();
    auto s = co_await echo_once(port);
    if (!s) {
      ++st->failed;
      continue;
    }
    st->first_byte_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++st->done;
    s->close();
  }
  ++st->finished;
}

struct IdleJob {
  std::size_t todo = 0, served = 0;
  int workers = 0;
};

asio::awaitable<void> idle_worker(std::shared_ptr<Players::State> st, std::shared_ptr<IdleJob> job, std::uint16_t port) {
  // Workers share one counter; all run on the io thread, so the check and the decrement cannot
  // interleave. A failed echo is not retried, so served can end below n.
  while (job->todo > 0) {
    --job->todo;
    if (auto s = co_await echo_once(port)) {
      st->held.push_back(std::move(s));
      ++job->served;
    }
  }
  --job->workers;
}
}  // namespace

Players::Players(IoThread& t, Counters& c) : t_(t), c_(c), st_(std::make_shared<State>()) {}

Players::~Players() { release(); }

double Players::bulk(std::uint16_t port, SSL_CTX* ctx, int n, char mode, std::chrono::milliseconds warmup,
                     std::chrono::milliseconds measure) {
  auto st = st_;
  t_.sync([&] {
    st->stop = false;
    st->connected = 0;
    st->finished = 0;
    for (int i = 0; i < n; ++i) spawn(t_.io(), bulk_player(st, &c_, port, ctx, mode));
    return 0;
  });
  // Reads the counter the chosen mode increments.
  auto counter = [&] { return mode == 'U' ? c_.uploaded.load() : c_.downloaded.load(); };
  // The warm-up starts once every player is connected (or gave up).
  for (int i = 0; i < 1000 && t_.sync([&] { return st->connected + st->finished; }) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(warmup);
  // Read after the warm-up. If any player never connected, the run returns 0 instead of a rate.
  const int connected = t_.sync([&] { return st->connected; });
  // Rate in bytes per second over the measured span: 3,000,000,000 bytes in 2.0 s gives 1.5e9.
  auto b0 = counter();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(measure);
  auto b1 = counter();
  auto t1 = Clock::now();
  // Closing every active stream wakes players blocked in a read or write with an error.
  t_.sync([&] {
    st->stop = true;
    st->active.close_all();
    return 0;
  });
  // Let every player coroutine see its closed stream.
  for (int i = 0; i < 300 && t_.sync([&] { return st->finished; }) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait above is capped at 300 polls of 10 ms, and the result does not depend on whether
  // every player finished.
  if (connected < n) return 0;
  return static_cast<double>(b1 - b0) / std::chrono::duration<double>(t1 - t0).count();
}

double Players::connect_rate(std::uint16_t port, int concurrency, std::chrono::milliseconds duration,
                             LatencySummary& first_byte, std::uint64_t& failures) {
  auto st = st_;
  t_.sync([&] {
    st->stop = false;
    st->done = 0;
    st->failed = 0;
    st->finished = 0;
    st->first_byte_us.clear();
    for (int i = 0; i < concurrency; ++i) spawn(t_.io(), connect_loop(st, port));
    return 0;
  });
  auto t0 = Clock::now();
  std::this_thread::sleep_for(duration);
  // done and failed are snapshotted in the same call that sets stop. Connections completing during
  // the wind-down are not in the rate.
  auto [done, failed] = t_.sync([&] {
    st->stop = true;
    return std::pair{st->done, st->failed};
  });
  auto t1 = Clock::now();
  for (int i = 0; i < 500 && t_.sync([&] { return st->finished; }) < concurrency; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Latency samples include connections completed during the wind-down, unlike the rate.
  first_byte = t_.sync([&] { return summarize(st->first_byte_us); });
  failures = failed;
  return static_cast<double>(done) / std::chrono::duration<double>(t1 - t0).count();
}

// Spreads n connections over `concurrency` workers and polls every 20 ms until all are done or the
// timeout passes. Returns how many echoed successfully; those stay open in held until release.
// Workers still running at the deadline keep adding to held.
std::size_t Players::open_idle(std::uint16_t port, std::size_t n, int concurrency, std::chrono::milliseconds timeout) {
  auto st = st_;
  auto job = std::make_shared<IdleJob>();
  job->todo = n;
  job->workers = concurrency;
  t_.sync([&] {
    for (int i = 0; i < concurrency; ++i) spawn(t_.io(), idle_worker(st, job, port));
    return 0;
  });
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && t_.sync([&] { return job->workers; }) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return t_.sync([&] { return job->served; });
}

std::size_t Players::held() const {
  // held is touched only on the io thread, so even its size is read through sync.
  return t_.sync([this] { return st_->held.size(); });
}

// The destructor calls this as well. It closes held idle streams and any bulk streams still
// active.
void Players::release() {
  t_.sync([this] {
    for (auto& s : st_->held) s->close();
    st_->held.clear();
    st_->active.close_all();
    return 0;
  });
}

// --- ports
bool port_listening(std::uint16_t port, bool udp) {
  // Skips the header line, then matches the port of the local address, written as four upper-case
  // hex digits after a colon: port 8080 is ":1F90". A TCP socket must also be in state 0A, LISTEN,
  // while any bound UDP socket counts. Only the IPv4 tables are read.
  std::ifstream f(udp ? "/proc/net/udp" : "/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0 && (udp || state == "0A")) return true;
  }
  return false;
}

// Binding port 0 on loopback makes the kernel pick a free port. The socket closes on return, so
// another process may take the port before the caller binds it.
std::uint16_t free_port(bool udp) {
  asio::io_context io;
  if (udp) {
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(kLoopback, 0));
    return s.local_endpoint().port();
  }
  tcp::acceptor a(io, tcp::endpoint(kLoopback, 0));
  return a.local_endpoint().port();
}

}  // namespace crv::bench
