#include "agent/tcp_conn.hpp"

#include "agent/connect.hpp"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/buffer_pool.hpp"
#include "agent/udp_channel.hpp"
#include "protocol/message.hpp"

namespace crv::agent {

namespace {

using asio::ip::tcp;
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Counts one live player connection for as long as it lives.
class ActiveGuard {
 public:
  explicit ActiveGuard(std::atomic<std::int64_t>& a) : a_(a) { a_.fetch_add(1); }
  ~ActiveGuard() { a_.fetch_sub(1); }
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;

 private:
  std::atomic<std::int64_t>& a_;
};

Error dial_error(const std::string& addr, const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return Error::FromErrno("dial tcp " + addr + ": connect", "", ec.value());
  }
  return errorf("dial tcp {}: {}", addr, ec.message());
}

// A dial bounded by a timer: when it fires first it cancels the lookup and closes the
// socket, which makes the pending step fail.
struct LocalDial {
  explicit LocalDial(const asio::any_io_executor& ex) : resolver(ex), sock(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  asio::steady_timer timer;
  bool expired = false;
  bool finished = false;
};

// Dials the local server: every address of the host in turn, all within `limit`. Not
// bound to any context: the 5-second limit is its only bound.
asio::awaitable<Result<tcp::socket>> dial_local(asio::any_io_executor ex, const std::string& host, std::int64_t port,
                                                Duration limit) {
  const std::string addr = local_address(host, port);
  auto d = std::make_shared<LocalDial>(ex);
  d->timer.expires_after(limit);
  d->timer.async_wait([d](std::error_code ec) {
    if (ec || d->finished) return;
    d->expired = true;
    d->resolver.cancel();
    std::error_code ignored;
    d->sock.close(ignored);
  });
  auto finish = [&d] {
    d->finished = true;
    d->timer.cancel();
  };
  auto timeout = [&] { return Error::Wrap(fmt::format("dial tcp {}: i/o timeout", addr), ErrDeadlineExceeded); };

  auto [rec, results] = co_await d->resolver.async_resolve(host, std::to_string(port), kNothrow);
  if (d->expired) co_return fail(timeout());
  if (rec) {
    finish();
    co_return fail(errorf("dial tcp {}: lookup {}: {}", addr, host, rec.message()));
  }
  const auto cec = co_await connect_any(d->sock, results);
  if (d->expired) co_return fail(timeout());
  finish();
  if (cec) co_return fail(dial_error(addr, cec));
  std::error_code ignored;
  d->sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(d->sock);
}

protocol::Message reject(const std::string& conn_id, const char* why) {
  protocol::Message m;
  m.type = "reject";
  m.conn_id = conn_id;
  m.message = why;
  return m;
}

// The attach exchange's deadline: when it passes, the connection is closed so the
// pending write or read fails, and `expired` tells the caller it was the deadline.
struct AttachState {
  explicit AttachState(const asio::any_io_executor& ex, NodeStream c) : conn(std::move(c)), timer(ex) {}
  NodeStream conn;
  asio::steady_timer timer;
  bool expired = false;
  bool finished = false;
};

// --- splice

struct Splice {
  Splice(tcp::socket l, NodeStream d) : local(std::move(l)), data(std::move(d)), wake(local.get_executor()) {}
  tcp::socket local;
  NodeStream data;
  asio::steady_timer wake;  // wakes splice() when the spawned direction ends
  bool up_done = false;
};

// Local server -> node. Idle, it holds no buffer: it waits for readability, then
// borrows one for a single read and its write.
asio::awaitable<void> pump_up(std::shared_ptr<Splice> s) {
  std::error_code ignored;
  s->local.non_blocking(true, ignored);
  for (;;) {
    auto [wec] = co_await s->local.async_wait(tcp::socket::wait_read, kNothrow);
    if (wec) break;
    auto buf = BufferPool::stream();
    std::error_code ec;
    std::size_t n = s->local.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) break;  // end of stream or failure
    auto [wrec, w] = co_await asio::async_write(s->data, asio::buffer(buf.data(), n), kNothrow);
    (void)w;
    if (wrec) break;
  }
  co_await close_write(s->data);
}

// Node -> local server: first what the reader holds from the attach exchange, then the
// stream. Idle, it holds no buffer either: the stream's wait-for-input also sees bytes
// held inside TLS, and each read offers a whole buffer (more than one TLS record).
asio::awaitable<void> pump_down(std::shared_ptr<Splice> s, protocol::LineReader reader) {
  bool ok = true;
  if (!reader.empty()) {
    auto held = reader.buffered();
    auto [ec, w] = co_await asio::async_write(s->local, asio::buffer(held.data(), held.size()), kNothrow);
    (void)w;
    ok = !ec;
  }
  reader = protocol::LineReader(0);  // frees the 32 KiB buffer
  while (ok) {
    auto [wec] = co_await s->data.async_wait_read(kNothrow);
    if (wec) break;
    auto buf = BufferPool::stream();
    auto [ec, n] = co_await s->data.async_read_some(asio::buffer(buf.data(), buf.size()), kNothrow);
    if (n > 0) {
      auto [wrec, w] = co_await asio::async_write(s->local, asio::buffer(buf.data(), n), kNothrow);
      (void)w;
      if (wrec) break;
    }
    if (ec) break;  // end of stream (close-notify or FIN), truncation or failure
  }
  close_write(s->local);
}

}  // namespace

std::string local_address(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void close_write(tcp::socket& s) {
  std::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) s.close(ec);
}

asio::awaitable<void> close_write(NodeStream& s) {
  // NodeStream closes itself when the half-close fails.
  auto st = co_await s.close_write();
  if (!st) s.close();
}

asio::awaitable<Result<DataConn>> attach(DataHost& host, Context ctx, const std::string& node,
                                         const std::string& conn_id, const NodeAddr& addr) {
  auto dialed = co_await host.dial(ctx, node, addr);
  if (!dialed) co_return fail(dialed.error());

  auto ex = host.executor();
  auto st = std::make_shared<AttachState>(ex, std::move(*dialed));
  st->timer.expires_after(host.timings().attach_wait);
  st->timer.async_wait([st](std::error_code ec) {
    if (ec || st->finished) return;
    st->expired = true;
    st->conn.close();
  });
  auto stop_timer = [&st] {
    st->finished = true;
    st->timer.cancel();
  };
  auto failed = [&](Error err) -> Error {
    const bool expired = st->expired;
    stop_timer();
    st->conn.close();
    if (expired) return Error::Wrap(fmt::format("attach {}: i/o timeout", conn_id), ErrDeadlineExceeded);
    return err;
  };

  protocol::Message m;
  m.type = "attach";
  m.version = protocol::ProtocolVersion;
  m.token = host.agent_key();
  m.agent_id = host.agent_id();
  m.conn_id = conn_id;
  if (auto w = co_await protocol::WriteMessage(st->conn, m); !w) co_return fail(failed(w.error()));

  DataConn out;
  auto reply = co_await protocol::ReadMessage(st->conn, out.reader);
  if (!reply) co_return fail(failed(reply.error()));
  if (reply->type != "attached") {
    co_return fail(failed(Error::New(fmt::format("node error {}: {}", reply->code, reply->message))));
  }
  if (st->expired) co_return fail(failed(Error::New("attach: deadline passed")));
  stop_timer();
  out.conn = std::move(st->conn);
  co_return out;
}

asio::awaitable<void> splice(tcp::socket local, DataConn data) {
  auto ex = local.get_executor();
  auto s = std::make_shared<Splice>(std::move(local), std::move(data.conn));
  s->wake.expires_at(asio::steady_timer::time_point::max());
  // The two directions end independently: neither cancels the other, so a half-close
  // lets the opposite direction run on.
  asio::co_spawn(ex, pump_up(s), [s](std::exception_ptr) {
    s->up_done = true;
    s->wake.cancel();
  });
  co_await pump_down(s, std::move(data.reader));
  while (!s->up_done) {
    co_await s->wake.async_wait(kNothrow);
  }
  std::error_code ignored;
  s->local.close(ignored);
  s->data.close();
}

asio::awaitable<void> open(std::shared_ptr<DataHost> host, Context ctx, std::string node, NodeAddr addr,
                           protocol::Message req, SendFn send) {
  // One snapshot of the configuration; it is never changed while we hold it.
  auto cfg = host->config();
  const RemoteTunnel* found = nullptr;
  if (cfg) {
    for (const auto& t : cfg->Tunnels) {
      if (t.ID == req.tunnel_id) {
        found = &t;
        break;
      }
    }
  }
  if (found == nullptr) {
    host->request_refresh();
    co_await send(reject(req.conn_id, kRejectUnknownTunnel));
    co_return;
  }
  const RemoteTunnel tunnel = *found;
  cfg.reset();
  const bool udp = req.proto == "udp";

  std::optional<tcp::socket> local;
  if (!udp) {
    auto sock = co_await dial_local(host->executor(), tunnel.LocalHost, tunnel.LocalPort, host->timings().local_dial);
    if (!sock) {
      host->log().warn("local server offline", attr("tunnel", tunnel.ID),
                       attr("local", local_address(tunnel.LocalHost, tunnel.LocalPort)), attr("err", sock.error()));
      co_await send(reject(req.conn_id, kRejectLocalOffline));
      co_return;
    }
    local.emplace(std::move(*sock));
  }

  auto data = co_await attach(*host, ctx, node, req.conn_id, addr);
  if (!data) {
    if (local) {
      std::error_code ignored;
      local->close(ignored);
    }
    host->log().warn("attach failed", attr("tunnel", tunnel.ID), attr("err", data.error()));
    co_return;
  }

  if (udp) {
    co_await run_udp(host, std::move(ctx), std::move(*data), tunnel);
    co_return;
  }
  ActiveGuard counted(host->active());
  co_await splice(std::move(*local), std::move(*data));
}

}  // namespace crv::agent
