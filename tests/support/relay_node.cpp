/*
 * Acts as a relay node for tests: a loopback TCP listener, optionally TLS, that routes each
 * accepted connection by its first JSON line, so that "hello" opens a control session, "attach" a
 * data connection, and anything else is closed. One I/O thread runs an io_context that owns every
 * coroutine. Test threads read the recorded state (sessions, attaches, inboxes, rejects) under one
 * mutex and condition variable, and act by posting work to the I/O thread. In relay mode
 * add_tunnel opens public TCP or UDP ports: each new player or first datagram is announced as an
 * "open" on the newest open control session, and the agent's matching attach is either spliced to
 * the player (TCP) or carries length-prefixed datagram frames (UDP). stop closes every socket on
 * the I/O thread, joins it and then destroys the io_context together with its coroutine frames.
 */
#include "support/relay_node.hpp"

#include "agent/node_socket.hpp"

#include "support/tls_certs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace crv::test {

using json = nlohmann::json;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Completion token that returns errors inside a tuple instead of throwing, so every coroutine here
// checks its error codes itself.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;  // one read; buffers are pooled, not per connection
// Largest datagram carried in one frame: larger received datagrams are dropped, and a larger
// length field from the agent ends the UDP channel.
constexpr std::size_t kMaxDatagram = 8192;
// How long a waiting player, or a first datagram, waits for the agent's matching attach.
constexpr auto kOpenLimit = std::chrono::seconds(10);

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

struct Identity {
  std::shared_ptr<SSL_CTX> ctx;
  std::string pin;
  std::string pem;
  CertKey cert;
};

// The server settings with `cert`, or with a self-signed certificate for `name` made
// now.
Identity make_identity(const std::string& name, const std::optional<CertKey>& cert) {
  TlsServerOptions opts;
  opts.cert = cert ? *cert : make_self_signed({.common_name = name});
  Identity id;
  id.ctx = make_server_ctx(opts);
  if (!id.ctx) throw std::runtime_error("relay node: no TLS server settings");
  // No TLS 1.3 session tickets are sent after the handshake.
  SSL_CTX_set_num_tickets(id.ctx.get(), 0);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(id.ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  id.pin = opts.cert.pin;
  id.pem = opts.cert.cert_pem;
  id.cert = opts.cert;
  return id;
}

// Read buffers shared by every connection of one node; used on the I/O thread only.
class BufferPool {
 public:
  std::unique_ptr<char[]> get() {
    // Reuses a pooled buffer if there is one, otherwise allocates a fresh uninitialized one of
    // kChunk bytes.
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kChunk);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<char[]> b) {
    // Keeps at most 64 idle buffers; any beyond that are freed here.
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

// One accepted connection: plain TCP, or TLS driven over the socket's descriptor in
// non-blocking mode (so that the node can send close-notify and go on reading, and
// read after the agent's close-notify). Used on the I/O thread only.
class PeerStream {
 public:
  PeerStream(tcp::socket s, SSL_CTX* ctx) : sock_(std::move(s)) {
    std::error_code ec;
    // Both flags are set: asio's own reads then return would_block instead of waiting, and
    // OpenSSL, working on the raw descriptor, gets WANT_READ instead of blocking. Option errors
    // are ignored.
    sock_->non_blocking(true, ec);
    sock_->native_non_blocking(true, ec);
    sock_->set_option(tcp::no_delay(true), ec);
    if (ctx != nullptr) {
      ssl_.reset(SSL_new(ctx));
      if (ssl_) {
        // A socket BIO that sends with MSG_NOSIGNAL: an agent that dies while the node
        // writes must not kill the test process with SIGPIPE.
        BIO* bio = agent::detail::new_socket_bio(sock_->native_handle());
        SSL_set_bio(ssl_.get(), bio, bio);
        // This end plays the server side of the handshake.
        SSL_set_accept_state(ssl_.get());
      }
    }
  }

  bool tls() const { return ssl_ != nullptr; }

  // A plain stream has nothing to negotiate. For TLS it repeats SSL_do_handshake, waiting for the
  // readiness that each WANT error asks for, until it succeeds or fails.
  asio::awaitable<std::error_code> handshake() {
    if (!ssl_) co_return std::error_code{};
    for (;;) {
      if (closed_) co_return asio::error::operation_aborted;
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      if (r == 1) co_return std::error_code{};
      auto ec = co_await wait_for(SSL_get_error(ssl_.get(), r));
      if (ec) co_return ec;
    }
  }

  // Completes when a read would make progress (bytes, end of stream or an error).
  asio::awaitable<std::error_code> wait_readable() {
    if (closed_) co_return asio::error::operation_aborted;
    // Bytes already buffered inside OpenSSL do not make the socket readable, so waiting on the
    // socket here could hang even though data is ready.
    if (ssl_ && SSL_has_pending(ssl_.get())) co_return std::error_code{};
    auto [ec] = co_await sock_->async_wait(tcp::socket::wait_read, kNothrow);
    co_return ec;
  }

  // Reads at least one byte; 0 with asio::error::eof at the end of the stream.
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(char* p, std::size_t n) {
    for (;;) {
      if (closed_) co_return std::pair{std::error_code(asio::error::operation_aborted), std::size_t{0}};
      std::error_code ec;
      std::size_t got = try_read(p, n, ec);
      // Anything other than would_block returns, whether success, eof or another error;
      // would_block waits for readability and tries again.
      if (ec != asio::error::would_block) co_return std::pair{ec, got};
      auto [wec] = co_await sock_->async_wait(tcp::socket::wait_read, kNothrow);
      if (wec) co_return std::pair{wec, std::size_t{0}};
    }
  }

  asio::awaitable<std::error_code> write_all(const char* p, std::size_t n) {
    if (closed_) co_return asio::error::operation_aborted;
    if (!ssl_) {
      auto [ec, w] = co_await asio::async_write(*sock_, asio::buffer(p, n), kNothrow);
      co_return ec;
    }
    while (n > 0) {
      if (closed_) co_return asio::error::operation_aborted;
      ERR_clear_error();
      std::size_t w = 0;
      // A partial write moves p and n forward; a WANT error waits for the matching readiness and
      // retries with the rest.
      int r = SSL_write_ex(ssl_.get(), p, n, &w);
      if (r == 1) {
        p += w;
        n -= w;
        continue;
      }
      auto ec = co_await wait_for(SSL_get_error(ssl_.get(), r));
      if (ec) co_return ec;
    }
    co_return std::error_code{};
  }

  // End of stream towards the agent; reading goes on.
  asio::awaitable<void> close_write() {
    if (closed_) co_return;
    if (!ssl_) {
      std::error_code ec;
      sock_->shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    // Bounded to 100 tries. SSL_shutdown returns 0 once this side's close-notify is sent and 1
    // once the peer's has also arrived; both finish here. Only WANT_WRITE leads to another try,
    // and the SSL object stays, so reads still work afterwards.
    for (int i = 0; i < 100; ++i) {
      if (closed_) co_return;
      ERR_clear_error();
      int r = SSL_shutdown(ssl_.get());
      if (r >= 0) co_return;
      int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_WRITE) co_return;
      auto ec = co_await wait_for(e);
      if (ec) co_return;
    }
  }

  // Closes the socket; pending operations end with operation_aborted. The descriptor
  // number is never used again, even by OpenSSL (it could belong to a new socket).
  void close() {
    // Calling it more than once does no harm; after the first call closed_ makes every operation
    // return operation_aborted before it touches the descriptor.
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    sock_->shutdown(tcp::socket::shutdown_both, ec);
    sock_->close(ec);
  }

  // Closes and drops the socket object itself, while the io_context still lives.
  void destroy() {
    close();
    ssl_.reset();
    sock_.reset();
  }

  tcp::socket& socket() { return *sock_; }

 private:
  // The plain read on the non-blocking socket reports would_block when empty and eof at the end.
  // For TLS, WANT_READ and WANT_WRITE become would_block, the peer's close-notify becomes eof, and
  // any other failure becomes connection_reset.
  std::size_t try_read(char* p, std::size_t n, std::error_code& ec) {
    if (!ssl_) {
      std::size_t got = sock_->read_some(asio::buffer(p, n), ec);
      return got;
    }
    ERR_clear_error();
    std::size_t got = 0;
    int r = SSL_read_ex(ssl_.get(), p, n, &got);
    if (r == 1) {
      ec = {};
      return got;
    }
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ec = asio::error::would_block;
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else {
      ec = asio::error::connection_reset;
    }
    return 0;
  }

  // Any SSL error other than a wait for readiness counts as connection_reset.
  asio::awaitable<std::error_code> wait_for(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) {
      auto [ec] = co_await sock_->async_wait(tcp::socket::wait_read, kNothrow);
      co_return ec;
    }
    if (ssl_error == SSL_ERROR_WANT_WRITE) {
      auto [ec] = co_await sock_->async_wait(tcp::socket::wait_write, kNothrow);
      co_return ec;
    }
    co_return asio::error::connection_reset;
  }

  std::optional<tcp::socket> sock_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool closed_ = false;
};

// Reads lines from a stream; what follows the line stays in `buf`.
struct LineBuf {
  std::string buf;
  asio::awaitable<std::optional<std::string>> read_line(PeerStream& st) {
    char chunk[16384];
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // More than 1 MiB without a newline ends the reading, as does end of stream or an error; a
      // partial last line is never returned.
      if (buf.size() > 1 << 20) co_return std::nullopt;
      auto [ec, n] = co_await st.read_some(chunk, sizeof chunk);
      if (ec || n == 0) co_return std::nullopt;
      buf.append(chunk, n);
    }
  }
};

// Text that is not JSON is kept as {"_raw": line}, so tests can still see what arrived.
json parse_line(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return json{{"_raw", line}};
  return j;
}

// Gives an empty string when the message is not an object or its "type" is not a string; str_field
// applies the same rule to any key.
std::string type_of(const json& j) {
  if (j.is_object()) {
    auto it = j.find("type");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string str_field(const json& j, const char* key) {
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Writes queued by any task of the node, in order, by one writer coroutine.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  enum class Op { Write, CloseWrite, Close };
  explicit Outbox(std::shared_ptr<PeerStream> st) : st_(std::move(st)) {}

  void push(asio::any_io_executor ex, Op op, std::string bytes = {}) {
    q_.push_back({op, std::move(bytes)});
    if (running_) return;
    running_ = true;
    // The coroutine holds a shared_ptr to the Outbox, which keeps it alive until the queue drains;
    // this needs the Outbox to be owned by a shared_ptr.
    asio::co_spawn(ex, drain(shared_from_this()), [](std::exception_ptr) {});
  }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<Outbox> self) {
    while (!self->q_.empty()) {
      auto item = std::move(self->q_.front());
      self->q_.pop_front();
      switch (item.first) {
        case Op::Write: {
          auto ec = co_await self->st_->write_all(item.second.data(), item.second.size());
          // After a failed write the rest of the queue is dropped, including any CloseWrite or
          // Close already queued.
          if (ec) self->q_.clear();
          break;
        }
        case Op::CloseWrite:
          co_await self->st_->close_write();
          break;
        case Op::Close:
          self->st_->close();
          break;
      }
    }
    // Items pushed while drain was suspended were appended to q_ and taken by this same loop, so
    // running_ clears only once the queue is empty.
    self->running_ = false;
  }

  std::shared_ptr<PeerStream> st_;
  std::deque<std::pair<Op, std::string>> q_;
  bool running_ = false;
};

// One compact JSON message per line, as LineBuf reads them back.
std::string encode(const json& j) { return j.dump() + "\n"; }

}  // namespace

// ---------------------------------------------------------------------------------
// State shared between the I/O thread and test threads.

struct ControlSession::Impl {
  RelayNode::Impl* node = nullptr;
  std::shared_ptr<PeerStream> stream;  // I/O thread only
  std::shared_ptr<Outbox> out;         // I/O thread only
  // Guarded by the node's mutex:
  json hello;
  std::vector<json> received;
  bool closed = false;
};

struct DataConn::Impl {
  RelayNode::Impl* node = nullptr;
  std::shared_ptr<PeerStream> stream;  // I/O thread only
  std::shared_ptr<Outbox> out;         // I/O thread only
  // Guarded by the node's mutex:
  json attach;
  std::string inbox;
  bool eof = false;
};

namespace {
// A player connection held until the agent attaches with its conn_id, and the timer that closes it
// after kOpenLimit.
struct Pending {
  std::shared_ptr<PeerStream> player;
  std::shared_ptr<asio::steady_timer> timer;
};

// One public UDP port. flows maps each player endpoint to its flow id (numbered from 1) and
// by_flow maps back; channel is the agent's attached data connection, empty while none.
struct UdpTunnel {
  std::string id;
  std::optional<udp::socket> sock;
  std::shared_ptr<PeerStream> channel;
  std::string opening;  // conn_id of the open waiting for its attach
  std::optional<asio::steady_timer> ready;
  std::map<udp::endpoint, std::uint32_t> flows;
  std::map<std::uint32_t, udp::endpoint> by_flow;
  std::uint32_t next_flow = 1;
};

struct TcpTunnel {
  std::string id;
  std::string proto;
  std::optional<tcp::acceptor> acceptor;
};
}  // namespace

struct RelayNode::Impl {
  RelayNodeOptions opts;
  // Concurrency hint 1: only the node's own thread runs this io_context.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  // Keeps run() from returning while no work is pending; released in stop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  Identity id;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  // Test-visible state.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  HelloHandler hello_handler;
  AttachHandler attach_handler;
  std::vector<std::shared_ptr<ControlSession::Impl>> sessions;
  std::vector<json> attaches;
  std::vector<json> rejects;
  std::map<std::string, std::shared_ptr<DataConn::Impl>> data;

  // Atomic so stats can read the counters without taking the mutex.
  std::atomic<std::uint64_t> n_opens{0}, n_rejects{0}, n_spliced{0}, n_closed{0}, n_udp_in{0}, n_udp_out{0};

  // I/O thread only.
  std::vector<std::weak_ptr<PeerStream>> streams;
  // streams is pruned of expired entries when its size reaches prune_at, then the threshold
  // becomes twice what is left, but never below 64. Example: 64 entries with 40 alive leave 40 and
  // a threshold of 80; with 10 alive the threshold stays 64.
  std::size_t prune_at = 64;
  std::map<std::string, Pending> pending;
  std::map<std::string, std::shared_ptr<UdpTunnel>> udp_opening;
  std::vector<std::shared_ptr<TcpTunnel>> tcp_tunnels;
  std::vector<std::shared_ptr<UdpTunnel>> udp_tunnels;
  std::uint64_t next_conn = 0;
  BufferPool pool;

  asio::any_io_executor ex() { return ioc->get_executor(); }

  template <class F>
  void spawn(F&& f) {
    asio::co_spawn(*ioc, std::forward<F>(f), [](std::exception_ptr) {});
  }

  // Runs fn on the I/O thread and waits for it.
  template <class F>
  auto run_sync(F fn) -> decltype(fn()) {
    // Posts a packaged task and blocks on its future, so exceptions from fn reach the caller.
    // Called on the I/O thread itself it would wait forever, because the task could never run.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(*ioc, [&task] { task(); });
    return fut.get();
  }

  std::shared_ptr<PeerStream> track(std::shared_ptr<PeerStream> st) {
    // Only a weak reference is kept, so stop can close streams that are still alive without
    // keeping finished ones.
    streams.push_back(st);
    if (streams.size() >= prune_at) {
      std::erase_if(streams, [](const auto& w) { return w.expired(); });
      prune_at = std::max<std::size_t>(64, streams.size() * 2);
    }
    return st;
  }

  // The newest control session still open, for announcing players.
  std::shared_ptr<ControlSession::Impl> newest_session() {
    // Under the mutex because test threads read the same closed flags.
    std::lock_guard lock(mu);
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (!(*it)->closed) return *it;
    }
    return nullptr;
  }

  bool announce(const std::string& tunnel_id, const std::string& conn_id, const std::string& proto,
                const std::string& remote) {
    auto s = newest_session();
    // With no open control session the caller must drop the player or datagram itself; opens
    // counts only announcements that were sent.
    if (!s) return false;
    json open = {{"type", "open"}, {"tunnel_id", tunnel_id}, {"conn_id", conn_id}, {"proto", proto}};
    if (!remote.empty()) open["remote_addr"] = remote;
    s->out->push(ex(), Outbox::Op::Write, encode(open));
    ++n_opens;
    return true;
  }

  void start() {
    // Port 0 in the options gives an ephemeral port. The acceptor is bound before the thread
    // starts, so port() is valid once the constructor returns.
    acceptor.emplace(*ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), opts.port));
    port = acceptor->local_endpoint().port();
    work.emplace(ioc->get_executor());
    spawn(accept_loop(this));
    thread = std::thread([this] { ioc->run(); });
  }

  void stop() {
    // Stopping a second time, or a node that never started its thread, does nothing.
    if (!thread.joinable()) return;
    // Runs on the I/O thread, which owns the sockets; ioc->stop then makes run() return without
    // running the aborted handlers.
    asio::post(*ioc, [this] {
      std::error_code ec;
      if (acceptor) acceptor->close(ec);
      for (auto& t : tcp_tunnels) t->acceptor.reset();
      for (auto& t : udp_tunnels) {
        t->sock.reset();
        t->ready.reset();
        t->channel.reset();
      }
      for (auto& [k, p] : pending) p.timer.reset();
      for (auto& w : streams) {
        if (auto st = w.lock()) st->destroy();
      }
      acceptor.reset();
      ioc->stop();
    });
    thread.join();
    work.reset();
    // Handlers (and the coroutine frames they own) go with the io_context; the
    // sockets they hold are already gone.
    ioc.reset();
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor->async_accept(kNothrow);
      // Ends when the acceptor is closed or gone; other accept errors are skipped and accepting
      // goes on.
      if (ec == asio::error::operation_aborted || !self->acceptor || !self->acceptor->is_open()) co_return;
      if (ec) continue;
      self->spawn(serve(self, std::move(sock)));
    }
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket sock) {
    // TLS only when the options ask for it; a failed handshake or a missing first line simply
    // drops the connection.
    auto st = self->track(std::make_shared<PeerStream>(std::move(sock), self->opts.tls ? self->id.ctx.get() : nullptr));
    if (auto ec = co_await st->handshake()) co_return;
    LineBuf lb;
    auto line = co_await lb.read_line(*st);
    if (!line) co_return;
    json first = parse_line(*line);
    std::string type = type_of(first);
    if (type == "hello") {
      co_await control(self, st, std::move(first), std::move(lb));
      // The agent ended or broke the control connection, so the node closes its side too.
      st->close();
    } else if (type == "attach") {
      // Closes the connection itself, except one that a test drives: that stays open
      // until the test closes it, so the node can go on writing after the agent's end.
      co_await attached(self, st, std::move(first), std::move(lb));
    } else {
      st->close();
    }
  }

  static asio::awaitable<void> control(Impl* self, std::shared_ptr<PeerStream> st, json hello, LineBuf lb) {
    auto s = std::make_shared<ControlSession::Impl>();
    s->node = self;
    s->stream = st;
    s->out = std::make_shared<Outbox>(st);
    // The handler is copied under the lock and then called without it.
    HelloHandler handler;
    {
      std::lock_guard lock(self->mu);
      s->hello = hello;
      self->sessions.push_back(s);
      handler = self->hello_handler;
    }
    self->cv.notify_all();
    // Without a handler the default welcome is sent; a handler returning nullopt sends nothing.
    std::optional<json> reply = handler ? handler(hello) : std::optional<json>(self->default_welcome_json());
    if (reply) s->out->push(self->ex(), Outbox::Op::Write, encode(*reply));
    for (;;) {
      auto line = co_await lb.read_line(*st);
      if (!line) break;
      json msg = parse_line(*line);
      std::string type = type_of(msg);
      {
        std::lock_guard lock(self->mu);
        s->received.push_back(msg);
        // Every message goes into the session's record; rejects are also collected node-wide.
        if (type == "reject") self->rejects.push_back(msg);
      }
      self->cv.notify_all();
      if (type == "reject") {
        ++self->n_rejects;
        self->on_reject(str_field(msg, "conn_id"));
      }
    }
    {
      std::lock_guard lock(self->mu);
      // Set once reading ends for any reason, which makes newest_session skip this session.
      s->closed = true;
    }
    self->cv.notify_all();
  }

  void on_reject(const std::string& conn_id) {
    // A rejected TCP player is closed and its timer cancelled. For UDP, cancelling the ready timer
    // wakes udp_reader, which finds no channel, drops the waiting datagram and removes the
    // udp_opening entry itself.
    if (auto it = pending.find(conn_id); it != pending.end()) {
      it->second.player->close();
      it->second.timer->cancel();
      pending.erase(it);
      ++n_closed;
    }
    if (auto it = udp_opening.find(conn_id); it != udp_opening.end()) {
      if (it->second->ready) it->second->ready->cancel();
    }
  }

  static asio::awaitable<void> attached(Impl* self, std::shared_ptr<PeerStream> st, json attach, LineBuf lb) {
    AttachHandler handler;
    {
      std::lock_guard lock(self->mu);
      self->attaches.push_back(attach);
      handler = self->attach_handler;
    }
    self->cv.notify_all();
    // The reply decides: Close drops the connection, Silent reads and discards until the end,
    // Refuse sends one JSON line and closes, Attached continues below.
    AttachReply reply = handler ? handler(attach) : AttachReply{};
    switch (reply.kind) {
      case AttachReply::Kind::Close:
        st->close();
        co_return;
      case AttachReply::Kind::Silent: {
        char sink[4096];
        for (;;) {
          auto [ec, n] = co_await st->read_some(sink, sizeof sink);
          if (ec) break;
        }
        st->close();
        co_return;
      }
      case AttachReply::Kind::Refuse: {
        json r = {{"type", reply.type}};
        if (!reply.code.empty()) r["code"] = reply.code;
        if (!reply.message.empty()) r["message"] = reply.message;
        std::string line = encode(r);
        co_await st->write_all(line.data(), line.size());
        st->close();
        co_return;
      }
      case AttachReply::Kind::Attached:
        break;
    }
    std::string conn_id = str_field(attach, "conn_id");
    // The "attached" line is followed at once by any extra bytes the reply carries.
    std::string head = encode(json{{"type", "attached"}}) + reply.extra;
    if (auto ec = co_await st->write_all(head.data(), head.size())) {
      st->close();
      co_return;
    }

    // A TCP player waiting under this conn_id. Bytes the agent sent after its attach line, still
    // in lb.buf, reach the player first.
    if (auto it = self->pending.find(conn_id); it != self->pending.end()) {
      Pending p = std::move(it->second);
      self->pending.erase(it);
      p.timer->cancel();
      ++self->n_spliced;
      co_await splice(self, p.player, st, std::move(lb.buf));
      co_return;
    }
    // A UDP tunnel waiting for this attach: the channel is set before the ready timer is
    // cancelled, so udp_reader sees it when it wakes.
    if (auto it = self->udp_opening.find(conn_id); it != self->udp_opening.end()) {
      auto t = it->second;
      self->udp_opening.erase(it);
      t->channel = st;
      if (t->ready) t->ready->cancel();
      co_await udp_channel(self, t, st, std::move(lb.buf));
      co_return;
    }

    // Otherwise a test drives the connection as a DataConn, registered by conn_id; a repeated
    // conn_id replaces the earlier entry.
    auto d = std::make_shared<DataConn::Impl>();
    d->node = self;
    d->stream = st;
    d->out = std::make_shared<Outbox>(st);
    {
      std::lock_guard lock(self->mu);
      d->attach = attach;
      d->inbox = std::move(lb.buf);
      self->data[conn_id] = d;
    }
    self->cv.notify_all();
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
      auto [ec, n] = co_await st->read_some(buf.get(), kChunk);
      // The lock covers the inbox append and the eof flag, which DataConn's readers wait on.
      std::lock_guard lock(self->mu);
      if (ec || n == 0) {
        d->eof = true;
        self->cv.notify_all();
        break;
      }
      d->inbox.append(buf.get(), n);
      self->cv.notify_all();
    }
    // The connection stays open for the test's writes until it closes it (or the node
    // goes away); the handle keeps the stream.
  }

  // --- relay mode: TCP

  static asio::awaitable<void> tcp_accept_loop(Impl* self, std::shared_ptr<TcpTunnel> t) {
    for (;;) {
      // stop resets the acceptor, which ends the loop.
      if (!t->acceptor) co_return;
      auto [ec, sock] = co_await t->acceptor->async_accept(kNothrow);
      if (!t->acceptor || ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      std::string remote;
      std::error_code rec;
      auto ep = sock.remote_endpoint(rec);
      // The player's address as "ip:port", sent in the open as remote_addr; empty when it cannot
      // be read.
      if (!rec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
      auto player = self->track(std::make_shared<PeerStream>(std::move(sock), nullptr));
      // Ids run "r1", "r2" and so on, one counter shared with UDP opens.
      std::string conn_id = "r" + std::to_string(++self->next_conn);
      if (!self->announce(t->id, conn_id, t->proto, remote)) {
        player->close();
        ++self->n_closed;
        continue;
      }
      auto timer = std::make_shared<asio::steady_timer>(*self->ioc, kOpenLimit);
      self->pending[conn_id] = Pending{player, timer};
      // A cancelled timer returns at once. If the player is still pending after kOpenLimit, it is
      // closed and counted as closed.
      timer->async_wait([self, conn_id](std::error_code ec) {
        if (ec) return;
        if (auto it = self->pending.find(conn_id); it != self->pending.end()) {
          it->second.player->close();
          self->pending.erase(it);
          ++self->n_closed;
        }
      });
    }
  }

  struct SpliceState {
    std::shared_ptr<PeerStream> player, agent;
    // Number of pump directions still running; the last one to finish closes both streams.
    int running = 2;
  };

  static void splice_done(Impl* self, const std::shared_ptr<SpliceState>& s) {
    if (--s->running > 0) return;
    s->player->close();
    s->agent->close();
    // players_closed counts one per spliced pair, not one per stream.
    ++self->n_closed;
  }

  // Copies one direction. Idle, it holds no buffer: it waits for readability first,
  // then borrows a buffer from the pool for one read and its write.
  static asio::awaitable<void> pump(Impl* self, std::shared_ptr<SpliceState> s, bool to_agent, std::string first) {
    PeerStream& from = to_agent ? *s->player : *s->agent;
    PeerStream& to = to_agent ? *s->agent : *s->player;
    // The first bytes, the agent's leftover for the player direction, are written before any
    // copying; if that write fails, the target is half-closed and this direction counts as done.
    if (!first.empty() && co_await to.write_all(first.data(), first.size())) {
      co_await to.close_write();
      splice_done(self, s);
      co_return;
    }
    first = std::string();
    for (;;) {
      // A buffer is borrowed only once data is ready, so idle splices hold none.
      if (co_await from.wait_readable()) break;
      auto buf = self->pool.get();
      auto [ec, n] = co_await from.read_some(buf.get(), kChunk);
      if (ec || n == 0) {
        self->pool.put(std::move(buf));
        break;
      }
      auto wec = co_await to.write_all(buf.get(), n);
      self->pool.put(std::move(buf));
      if (wec) break;
    }
    // Half-closing only the target lets the opposite direction keep flowing until it ends too.
    co_await to.close_write();
    splice_done(self, s);
  }

  static asio::awaitable<void> splice(Impl* self, std::shared_ptr<PeerStream> player, std::shared_ptr<PeerStream> agent,
                                      std::string leftover) {
    auto s = std::make_shared<SpliceState>(SpliceState{std::move(player), std::move(agent)});
    // Player-to-agent runs in a spawned coroutine; agent-to-player runs here, which keeps attached
    // and serve suspended until it ends.
    self->spawn(pump(self, s, true, {}));
    co_await pump(self, s, false, std::move(leftover));
  }

  // --- relay mode: UDP

  static asio::awaitable<void> udp_reader(Impl* self, std::shared_ptr<UdpTunnel> t) {
    // 65536 bytes hold any UDP datagram; frame has room for the 7-byte header and the largest
    // datagram carried.
    std::vector<char> buf(65536);
    std::vector<char> frame(7 + kMaxDatagram);
    udp::endpoint from;
    for (;;) {
      if (!t->sock) co_return;
      auto [ec, n] = co_await t->sock->async_receive_from(asio::buffer(buf), from, kNothrow);
      if (!t->sock || ec == asio::error::operation_aborted) co_return;
      // Receive errors and datagrams over kMaxDatagram are skipped without a reply.
      if (ec || n > kMaxDatagram) continue;
      if (!t->channel) {
        std::string conn_id = "r" + std::to_string(++self->next_conn);
        // With no control session to announce to, the datagram is dropped.
        if (!self->announce(t->id, conn_id, "udp", {})) continue;
        t->opening = conn_id;
        self->udp_opening[conn_id] = t;
        t->ready.emplace(*self->ioc, kOpenLimit);
        // Waits up to kOpenLimit for attached or on_reject to cancel the timer. No further
        // datagrams are read meanwhile; they wait in the socket's receive buffer.
        co_await t->ready->async_wait(kNothrow);
        self->udp_opening.erase(conn_id);
        if (!t->sock) co_return;
        if (!t->channel) continue;  // refused or never attached: this datagram is lost
      }
      // Each new sender endpoint gets the next flow number, and later datagrams from it reuse that
      // number.
      std::uint32_t flow;
      if (auto it = t->flows.find(from); it != t->flows.end()) {
        flow = it->second;
      } else {
        flow = t->next_flow++;
        t->flows[from] = flow;
        t->by_flow[flow] = from;
      }
      // Header: kind (1 for data), flow in 4 big-endian bytes, length in 2 big-endian bytes, then
      // the payload. Example: flow 258 with 5 bytes gives 01 00 00 01 02 00 05.
      frame[0] = 1;
      frame[1] = static_cast<char>(flow >> 24);
      frame[2] = static_cast<char>(flow >> 16);
      frame[3] = static_cast<char>(flow >> 8);
      frame[4] = static_cast<char>(flow);
      frame[5] = static_cast<char>(n >> 8);
      frame[6] = static_cast<char>(n);
      std::memcpy(frame.data() + 7, buf.data(), n);
      auto channel = t->channel;
      if (co_await channel->write_all(frame.data(), 7 + n)) {
        // After a failed write the channel is dropped, unless another has replaced it meanwhile,
        // so the next datagram announces a new open.
        if (t->channel == channel) t->channel.reset();
        continue;
      }
      ++self->n_udp_in;
    }
  }

  static asio::awaitable<void> udp_channel(Impl* self, std::shared_ptr<UdpTunnel> t, std::shared_ptr<PeerStream> st,
                                           std::string leftover) {
    // At least 256 KiB, or twice the leftover bytes, so the leftover fits with room for a whole
    // frame after it.
    std::vector<char> buf(std::max<std::size_t>(256 * 1024, leftover.size() * 2));
    std::size_t begin = 0, end = leftover.size();
    std::memcpy(buf.data(), leftover.data(), leftover.size());
    for (;;) {
      // Every whole frame in the buffer.
      while (end - begin >= 7) {
        const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + begin);
        std::uint8_t kind = h[0];
        std::uint32_t flow = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
        std::size_t len = (std::size_t{h[5]} << 8) | h[6];
        // An unknown kind or a length above kMaxDatagram ends the channel.
        if ((kind != 1 && kind != 2) || len > kMaxDatagram) goto done;
        // A partial frame waits for more bytes.
        if (end - begin < 7 + len) break;
        // Kind 1 sends the payload to the flow's player, if known and the socket is open; kind 2
        // forgets the flow in both maps.
        if (kind == 1) {
          if (auto it = t->by_flow.find(flow); it != t->by_flow.end() && t->sock) {
            std::error_code ec;
            t->sock->send_to(asio::buffer(buf.data() + begin + 7, len), it->second, 0, ec);
            if (!ec) ++self->n_udp_out;
          }
        } else if (auto it = t->by_flow.find(flow); it != t->by_flow.end()) {
          t->flows.erase(it->second);
          t->by_flow.erase(it);
        }
        begin += 7 + len;
      }
      if (begin == end) begin = end = 0;
      // Moves unread bytes to the front whenever less than one largest frame fits after end, so
      // every read has at least that much room.
      if (buf.size() - end < 7 + kMaxDatagram) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      {
        auto [ec, n] = co_await st->read_some(buf.data() + end, buf.size() - end);
        if (ec || n == 0) break;
        end += n;
      }
    }
  done:
    st->close();
    // A newer channel may already have replaced this one; only the current channel's flows are
    // cleared.
    if (t->channel == st) {
      t->channel.reset();
      t->flows.clear();
      t->by_flow.clear();
    }
  }

  json default_welcome_json() const {
    return json{{"type", "welcome"},
                {"version", 2},
                {"heartbeat_interval", opts.heartbeat_interval},
                {"node", opts.node_name},
                {"tunnels", opts.welcome_tunnels}};
  }
};

// ---------------------------------------------------------------------------------
// RelayNode

RelayNode::RelayNode(RelayNodeOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  // Without TLS no identity is made, and pin() and cert_pem() are empty.
  if (impl_->opts.tls) impl_->id = make_identity(impl_->opts.server_name, impl_->opts.cert);
  impl_->start();
}

RelayNode::~RelayNode() { impl_->stop(); }

std::uint16_t RelayNode::port() const { return impl_->port; }
bool RelayNode::tls() const { return impl_->opts.tls; }
const std::string& RelayNode::server_name() const { return impl_->opts.server_name; }
const std::string& RelayNode::pin() const { return impl_->id.pin; }
const std::string& RelayNode::cert_pem() const { return impl_->id.pem; }
const CertKey& RelayNode::cert() const { return impl_->id.cert; }

json RelayNode::node_addr_json() const {
  json j = {{"host", impl_->opts.server_name}, {"port", impl_->port}, {"ipv4", "127.0.0.1"}};
  // Pins appear only when a certificate pin exists, that is with TLS.
  if (!impl_->id.pin.empty()) j["pins"] = json::array({impl_->id.pin});
  return j;
}

void RelayNode::set_hello_handler(HelloHandler h) {
  std::lock_guard lock(impl_->mu);
  impl_->hello_handler = std::move(h);
}

json RelayNode::default_welcome() const { return impl_->default_welcome_json(); }

std::optional<ControlSession> RelayNode::await_session(std::size_t index, milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // index counts control sessions in the order they connected; closed sessions stay in the list.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->sessions.size() > index; })) return std::nullopt;
  return ControlSession(impl_->sessions[index]);
}

std::size_t RelayNode::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void RelayNode::set_attach_handler(AttachHandler h) {
  std::lock_guard lock(impl_->mu);
  impl_->attach_handler = std::move(h);
}

void RelayNode::set_attach_reply(AttachReply r) {
  // Every attach gets the same reply r.
  set_attach_handler([r](const json&) { return r; });
}

std::vector<json> RelayNode::attaches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->attaches;
}

std::optional<DataConn> RelayNode::await_data(const std::string& conn_id, milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Gives nullopt when no attach with that conn_id has become a DataConn within the timeout.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->data.contains(conn_id); })) return std::nullopt;
  return DataConn(impl_->data[conn_id]);
}

bool RelayNode::await_attaches(std::size_t n, milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->attaches.size() >= n; });
}

RelayNode::PublicPorts RelayNode::add_tunnel(const std::string& tunnel_id, const std::string& proto) {
  Impl* self = impl_.get();
  // Runs on the I/O thread through run_sync. "udp" opens a UDP port; any other proto opens a TCP
  // port and is sent as-is in the opens.
  return impl_->run_sync([self, tunnel_id, proto] {
    PublicPorts ports;
    auto loopback = asio::ip::make_address("127.0.0.1");
    if (proto == "udp") {
      auto t = std::make_shared<UdpTunnel>();
      t->id = tunnel_id;
      t->sock.emplace(*self->ioc, udp::endpoint(loopback, 0));
      std::error_code ec;
      t->sock->non_blocking(true, ec);
      // 4 MiB buffers for both directions; errors setting them are ignored.
      t->sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
      t->sock->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
      ports.udp = t->sock->local_endpoint().port();
      self->udp_tunnels.push_back(t);
      self->spawn(Impl::udp_reader(self, t));
    } else {
      auto t = std::make_shared<TcpTunnel>();
      t->id = tunnel_id;
      t->proto = proto;
      t->acceptor.emplace(*self->ioc, tcp::endpoint(loopback, 0));
      ports.tcp = t->acceptor->local_endpoint().port();
      self->tcp_tunnels.push_back(t);
      self->spawn(Impl::tcp_accept_loop(self, t));
    }
    return ports;
  });
}

RelayNode::Stats RelayNode::stats() const {
  Stats s;
  // The counters are read one by one, so they are not one consistent snapshot.
  s.opens = impl_->n_opens;
  s.rejects = impl_->n_rejects;
  s.spliced = impl_->n_spliced;
  s.players_closed = impl_->n_closed;
  s.udp_in = impl_->n_udp_in;
  s.udp_out = impl_->n_udp_out;
  return s;
}

std::vector<json> RelayNode::rejects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rejects;
}

// ---------------------------------------------------------------------------------
// ControlSession

json ControlSession::hello() const {
  std::lock_guard lock(impl_->node->mu);
  return impl_->hello;
}

void ControlSession::send(const json& msg) const { send_raw(encode(msg)); }

void ControlSession::send_raw(std::string bytes) const {
  auto impl = impl_;
  // Returns before anything is written; the Outbox keeps sends in the order they were posted.
  asio::post(*impl->node->ioc, [impl, bytes = std::move(bytes)]() mutable {
    impl->out->push(impl->node->ex(), Outbox::Op::Write, std::move(bytes));
  });
}

std::vector<json> ControlSession::received() const {
  std::lock_guard lock(impl_->node->mu);
  return impl_->received;
}

std::optional<json> ControlSession::await_message(const std::function<bool(const json&)>& pred, milliseconds timeout,
                                                  std::size_t from) const {
  std::unique_lock lock(impl_->node->mu);
  std::optional<json> found;
  // Messages before index from are skipped, and the first match is returned; nullopt on timeout.
  impl_->node->cv.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < impl_->received.size(); ++i) {
      if (pred(impl_->received[i])) {
        found = impl_->received[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<json> ControlSession::await_type(const std::string& type, milliseconds timeout, std::size_t from) const {
  return await_message([&](const json& j) { return type_of(j) == type; }, timeout, from);
}

bool ControlSession::await_closed(milliseconds timeout) const {
  std::unique_lock lock(impl_->node->mu);
  return impl_->node->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

bool ControlSession::closed() const {
  std::lock_guard lock(impl_->node->mu);
  return impl_->closed;
}

void ControlSession::close() const {
  auto impl = impl_;
  // Closing posts to the I/O thread; closed() turns true only once the control coroutine sees the
  // end.
  asio::post(*impl->node->ioc, [impl] { impl->stream->close(); });
}

// ---------------------------------------------------------------------------------
// DataConn

json DataConn::attach() const {
  std::lock_guard lock(impl_->node->mu);
  return impl_->attach;
}

void DataConn::write(std::string bytes) const {
  auto impl = impl_;
  asio::post(*impl->node->ioc, [impl, bytes = std::move(bytes)]() mutable {
    impl->out->push(impl->node->ex(), Outbox::Op::Write, std::move(bytes));
  });
}

void DataConn::close_write() const {
  auto impl = impl_;
  asio::post(*impl->node->ioc, [impl] { impl->out->push(impl->node->ex(), Outbox::Op::CloseWrite); });
}

void DataConn::close() const {
  auto impl = impl_;
  asio::post(*impl->node->ioc, [impl] { impl->stream->close(); });
}

std::string DataConn::read(std::size_t n, milliseconds timeout) const {
  std::unique_lock lock(impl_->node->mu);
  // Waits for n bytes or end of stream, then takes what is there: with 3 bytes buffered at eof,
  // read(5) returns those 3.
  impl_->node->cv.wait_for(lock, timeout, [&] { return impl_->inbox.size() >= n || impl_->eof; });
  std::size_t take = std::min(n, impl_->inbox.size());
  std::string out = impl_->inbox.substr(0, take);
  impl_->inbox.erase(0, take);
  return out;
}

std::optional<std::string> DataConn::read_to_eof(milliseconds timeout) const {
  std::unique_lock lock(impl_->node->mu);
  if (!impl_->node->cv.wait_for(lock, timeout, [&] { return impl_->eof; })) return std::nullopt;
  // Everything buffered, taken at once, which leaves the inbox empty.
  return std::exchange(impl_->inbox, std::string());
}

bool DataConn::await_eof(milliseconds timeout) const {
  std::unique_lock lock(impl_->node->mu);
  // True only when the stream has ended and the test has read every buffered byte.
  return impl_->node->cv.wait_for(lock, timeout, [&] { return impl_->eof && impl_->inbox.empty(); });
}

void DataConn::send_frame(std::uint8_t kind, std::uint32_t flow, std::string_view payload) const {
  // Same 7-byte header as udp_reader builds: kind, flow in 4 big-endian bytes, payload length in 2
  // big-endian bytes.
  std::string f(7, '\0');
  f[0] = static_cast<char>(kind);
  f[1] = static_cast<char>(flow >> 24);
  f[2] = static_cast<char>(flow >> 16);
  f[3] = static_cast<char>(flow >> 8);
  f[4] = static_cast<char>(flow);
  f[5] = static_cast<char>(payload.size() >> 8);
  f[6] = static_cast<char>(payload.size());
  f.append(payload);
  write(std::move(f));
}

std::optional<DataConn::Frame> DataConn::read_frame(milliseconds timeout) const {
  std::unique_lock lock(impl_->node->mu);
  auto whole = [&] {
    if (impl_->inbox.size() < 7) return false;
    std::size_t len = (std::size_t{static_cast<unsigned char>(impl_->inbox[5])} << 8) |
                      static_cast<unsigned char>(impl_->inbox[6]);
    return impl_->inbox.size() >= 7 + len;
  };
  // nullopt on timeout, or when the stream ended without a whole frame; partial bytes stay in the
  // inbox.
  if (!impl_->node->cv.wait_for(lock, timeout, [&] { return whole() || impl_->eof; }) || !whole()) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(impl_->inbox.data());
  Frame f;
  f.kind = h[0];
  f.flow = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
  std::size_t len = (std::size_t{h[5]} << 8) | h[6];
  f.payload = impl_->inbox.substr(7, len);
  impl_->inbox.erase(0, 7 + len);
  return f;
}

agent::NodeAddr RelayNode::node_addr() const {
  agent::NodeAddr a{.Host = server_name(), .Port = port(), .IPv4 = "127.0.0.1"};
  // Pins only with TLS, as node_addr_json gives.
  if (tls()) a.Pins = {pin()};
  return a;
}

}  // namespace crv::test
