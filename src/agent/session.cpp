// One control session with a relay node: dial, hello, welcome, then serve the node's
// messages until the connection ends.
#include "agent/session.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "agent/tcp_conn.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "crv/build_info.hpp"

// g++ 12 takes Asio's recycling allocator for coroutine frames for a mismatched
// new/delete pair once the frames get inlined here; the pair does match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace crv::agent {

Error server_error(std::string code, std::string msg) {
  ServerError e{std::move(code), std::move(msg)};
  std::string text = e.text();
  return Error::WithKind(std::move(e), std::move(text));
}

protocol::Message hello_message(const std::string& token, const std::string& agent_id,
                                const std::string& agent_version) {
  protocol::Message m;
  m.type = "hello";
  m.version = protocol::ProtocolVersion;
  m.token = token;
  m.agent_id = agent_id;
  m.agent_version = agent_version;
  m.platform = std::string(build::os) + "/" + std::string(build::arch);
  return m;
}

Error unexpected_reply(const std::string& type) {
  return errorf("unexpected reply {} to hello", quote(type));
}

Error node_restarting(const std::string& message) { return errorf("node is restarting: {}", message); }

Error io_timeout(const char* op) {
  return Error::Wrap(fmt::format("{} relay node: i/o timeout", op), ErrDeadlineExceeded);
}

// ---- Watchdog

struct Watchdog::State {
  explicit State(asio::any_io_executor ex, std::shared_ptr<NodeStream> c) : timer(std::move(ex)), conn(std::move(c)) {}
  asio::steady_timer timer;
  std::weak_ptr<NodeStream> conn;
  std::uint64_t gen = 0;  // which arm() a firing timer belongs to
  bool fired = false;
};

Watchdog::Watchdog(asio::any_io_executor ex, std::shared_ptr<NodeStream> conn)
    : st_(std::make_shared<State>(std::move(ex), std::move(conn))) {}

Watchdog::~Watchdog() { clear(); }

void Watchdog::arm(Duration d) {
  const std::uint64_t gen = ++st_->gen;
  st_->fired = false;
  st_->timer.expires_after(d);
  st_->timer.async_wait([st = st_, gen](std::error_code ec) {
    if (ec || st->gen != gen) return;
    st->fired = true;
    if (auto c = st->conn.lock()) c->close();
  });
}

void Watchdog::clear() {
  ++st_->gen;
  st_->timer.cancel();
}

bool Watchdog::expired() const { return st_->fired; }

// ---- SessionWriter

SessionWriter::SessionWriter(asio::any_io_executor ex, std::shared_ptr<NodeStream> conn, Duration write_deadline)
    : conn_(conn), deadline_(write_deadline), lock_(ex, 1), watchdog_(ex, std::move(conn)) {}

asio::awaitable<Status> SessionWriter::write(protocol::Message m) {
  auto self = shared_from_this();  // open tasks may hold the writer past the session
  // Taking the one slot of the channel is taking the lock; waiters queue in order.
  auto [ec] = co_await lock_.async_send(asio::error_code{}, true, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(errorf("write to relay node: {}", ec.message()));
  struct Unlock {
    SessionWriter* w;
    ~Unlock() { w->lock_.try_receive([](asio::error_code, bool) {}); }
  } unlock{this};

  watchdog_.arm(deadline_);
  Status st = co_await protocol::WriteMessage(*conn_, m);
  const bool expired = watchdog_.expired();
  watchdog_.clear();
  if (!st && expired) co_return fail(io_timeout("write to"));
  co_return st;
}

// ---- the session

namespace {

// Largest heartbeat interval honoured, in seconds (beyond it the deadline arithmetic
// would overflow; a node asking for more than a day is treated as asking for a day).
constexpr std::int64_t kMaxHeartbeatSeconds = 24 * 60 * 60;

void spawn_open(std::shared_ptr<Agent> self, Context ctx, std::string node, NodeAddr addr, protocol::Message req,
                SendFn send) {
  auto log = self->logger();
  auto ex = self->executor();
  auto task = open(std::move(self), std::move(ctx), std::move(node), std::move(addr), std::move(req), std::move(send));
  asio::co_spawn(ex, std::move(task), [log](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log->error("open request failed", attr("err", x.what()));
    } catch (...) {
      log->error("open request failed", attr("err", "unknown exception"));
    }
  });
}

}  // namespace

void Agent::log_tunnel_state(const std::string& node, const std::string& tunnel, const std::string& status,
                             const std::string& message) const {
  static const RemoteTunnel none;
  const RemoteTunnel* t = &none;
  auto cfg = config();
  if (cfg) {
    for (const auto& x : cfg->Tunnels) {
      if (x.ID == tunnel) {
        t = &x;
        break;
      }
    }
  }
  if (status == "online") {
    std::vector<std::string> addrs;
    addrs.reserve(t->Addresses.size());
    for (const auto& a : t->Addresses) addrs.push_back(a.String());
    log_->info("tunnel online", attr("node", node), attr("tunnel", tunnel), attr("proto", t->Proto),
               attr("addresses", addrs));
  } else {
    log_->warn("tunnel not online", attr("node", node), attr("tunnel", tunnel), attr("status", status),
               attr("detail", message));
  }
}

asio::awaitable<SessionResult> Agent::session(Context ctx, std::string node, NodeAddr addr) {
  auto dialed = co_await dial(ctx, node, addr);
  if (!dialed) co_return SessionResult{false, dialed.error()};
  auto conn = std::make_shared<NodeStream>(std::move(*dialed));
  auto ex = ex_;

  // The connection ends with the session; a cancellation ends it at once. The
  // callback may run on another thread, so the close is posted to the connection's
  // executor. The registration goes before the close.
  struct Cleanup {
    Context::Registration reg;
    std::shared_ptr<NodeStream> conn;
    ~Cleanup() {
      reg.reset();
      conn->close();
    }
  } cleanup{ctx.on_cancel([conn, ex] { asio::post(ex, [conn] { conn->close(); }); }), conn};

  const Timings& t = timings();
  Watchdog dog(ex, conn);

  // The greeting: hello written and welcome read within one deadline. Nothing else
  // writes yet, so hello goes out without the write lock.
  dog.arm(t.hello_deadline);
  Status sent = co_await protocol::WriteMessage(*conn, hello_message(agent_key(), agent_id(), opts_.Version));
  if (!sent) co_return SessionResult{false, dog.expired() ? io_timeout("write to") : sent.error()};

  protocol::LineReader reader(protocol::LineReader::ControlCapacity);
  auto first = co_await protocol::ReadMessage(*conn, reader);
  if (!first) co_return SessionResult{false, dog.expired() ? io_timeout("read from") : first.error()};
  dog.clear();
  if (first->type == "error") co_return SessionResult{false, server_error(first->code, first->message)};
  if (first->type != "welcome" || first->version != protocol::ProtocolVersion) {
    co_return SessionResult{false, unexpected_reply(first->type)};
  }

  const std::int64_t hb = std::clamp<std::int64_t>(first->heartbeat_interval, 1, kMaxHeartbeatSeconds);
  const Duration silence_limit = t.heartbeat_unit * hb * t.heartbeat_factor;
  for (const auto& s : first->tunnels) log_tunnel_state(node, s.tunnel_id, s.status, s.message);
  log_->info("connected to relay node", attr("node", first->node),
             attr("tunnels", static_cast<std::int64_t>(first->tunnels.size())));

  auto writer = std::make_shared<SessionWriter>(ex, conn, t.write_deadline);
  SendFn send = [writer](protocol::Message m) { return writer->write(std::move(m)); };

  for (;;) {
    // A node silent for three heartbeat intervals is gone. Only reads are bounded
    // here; writes have their own deadline in the writer.
    dog.arm(silence_limit);
    auto m = co_await protocol::ReadMessage(*conn, reader);
    const bool expired = dog.expired();
    dog.clear();
    if (!m) co_return SessionResult{true, expired ? io_timeout("read from") : m.error()};

    const std::string& type = m->type;
    if (type == "bye") {
      co_return SessionResult{true, node_restarting(m->message)};
    } else if (type == "open") {
      // The player connection gets the supervisor's context (ctx), not the session's
      // lifetime: a spliced connection outlives this session.
      spawn_open(shared_from_this(), ctx, node, addr, std::move(*m), send);
    } else if (type == "ping") {
      protocol::Message pong;
      pong.type = "pong";
      pong.ts = m->ts;
      // A failed pong shows on the next read.
      (void)co_await writer->write(std::move(pong));
    } else if (type == "error") {
      co_return SessionResult{true, server_error(m->code, m->message)};
    } else if (type == "tunnels") {
      for (const auto& s : m->tunnels) log_tunnel_state(node, s.tunnel_id, s.status, s.message);
      request_refresh();
    }
    // Anything else (a second welcome, a pong, unknown types) is a sign of life only.
  }
}

}  // namespace crv::agent
