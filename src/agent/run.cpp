// The main loop: fetch the configuration again and again, cache it, and keep one node
// supervisor per node that an active tunnel needs.
#include "agent/run.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "agent/client.hpp"
#include "agent/paths.hpp"
#include "base/log.hpp"
#include "secfs/secfs.hpp"

namespace crv::agent {

// ---- decisions

FetchBackoff::FetchBackoff(const Timings& t)
    : FetchBackoff(t.fetch_backoff_initial, t.fetch_backoff_max, t.unauthorized_wait, t.refresh_unit,
                   t.refresh_default) {}

// Success resets the failure backoff to its initial value, then turns the server's refresh count
// into a wait: counts below 5 give the default, otherwise count times unit, so 60 with a
// one-second unit waits 60 s.
Duration FetchBackoff::on_success(std::int64_t refresh_seconds) {
  current_ = initial_;
  if (refresh_seconds < 5) return default_;
  // A count of units too large for the duration type is held at the largest one.
  const auto limit = std::numeric_limits<Duration::rep>::max() / std::max<Duration::rep>(unit_.count(), 1);
  if (refresh_seconds > limit) return Duration::max();
  return unit_ * refresh_seconds;
}

// Returns the current wait and doubles the next one up to the maximum: with 1 s initial and 8 s
// maximum the waits run 1, 2, 4, 8, 8 s until on_success resets them.
Duration FetchBackoff::on_failure() {
  const Duration wait = current_;
  current_ = std::min(current_ * 2, max_);
  return wait;
}

// Maps each active tunnel's home node to its address, so tunnels sharing a node yield one entry; a
// home node absent from doc.Nodes or with an empty host is reported through `missing`, when set,
// and left out, so its tunnel gets no supervisor.
std::map<std::string, NodeAddr> wanted_nodes(
    const RemoteConfig& doc, const std::function<void(const std::string&, const std::string&)>& missing) {
  std::map<std::string, NodeAddr> wanted;
  for (const auto& t : doc.Tunnels) {
    if (!t.Active()) continue;
    auto it = doc.Nodes.find(t.HomeNode);
    if (it != doc.Nodes.end() && !it->second.Host.empty()) {
      wanted[t.HomeNode] = it->second;
    } else if (missing) {
      missing(t.ID, t.HomeNode);
    }
  }
  return wanted;
}

// Only host, port and IPv4 count; a change to any other field keeps the running supervisor.
bool node_moved(const NodeAddr& running, const NodeAddr& wanted) {
  return running.Host != wanted.Host || running.Port != wanted.Port || running.IPv4 != wanted.IPv4;
}

// A moved node lands in both lists, so its old supervisor stops and a new one starts under the
// same name; unchanged nodes land in neither.
ReconcilePlan plan_reconcile(const std::map<std::string, NodeAddr>& running,
                             const std::map<std::string, NodeAddr>& wanted) {
  ReconcilePlan plan;
  for (const auto& [name, addr] : running) {
    auto it = wanted.find(name);
    if (it == wanted.end() || node_moved(addr, it->second)) plan.stop.push_back(name);
  }
  for (const auto& [name, addr] : wanted) {
    auto it = running.find(name);
    if (it == running.end() || node_moved(it->second, addr)) plan.start.push_back(name);
  }
  return plan;
}

std::vector<std::string> describe_tunnels(const RemoteConfig& doc) {
  std::vector<std::string> lines;
  lines.reserve(doc.Tunnels.size());
  for (const auto& t : doc.Tunnels) {
    std::string state = t.Active() ? "active" : "paused: " + t.PausedReason;
    lines.push_back(fmt::format("{} {} -> {}:{} ({}) {}", t.Proto, t.ID, t.LocalHost, t.LocalPort, state,
                                AddressTexts(t.Addresses)));
  }
  // Sorted so the log shows the tunnels in the same order whatever their order in the document.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- the loop

void Agent::start_node(const Context& parent, const std::string& name, const NodeAddr& addr) {
  // A child of the loop's context, so cancelling either this node's entry or the whole run ends
  // the supervisor.
  Context child = parent.WithCancel();
  auto done = std::make_shared<Signal>();
  // Replaces any entry of the same name; reconcile calls this with mu_ held.
  nodes_[name] = NodeConn{addr, child, done};
  // The completion handler keeps the engine alive until the supervisor has ended and
  // closes `done` however the task ends.
  asio::co_spawn(ex_, run_node(child, name, addr),
                 [self = shared_from_this(), done, name](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       self->log_->error("node supervisor failed", attr("node", name), attr("err", x.what()));
                     } catch (...) {
                       self->log_->error("node supervisor failed", attr("node", name),
                                         attr("err", "unknown exception"));
                     }
                   }
                   done->close();
                 });
}

void Agent::reconcile(const Context& ctx, const RemoteConfig& doc) {
  auto wanted = wanted_nodes(doc, [this](const std::string& tunnel, const std::string& node) {
    log_->warn("tunnel's home node is not in the config", attr("tunnel", tunnel), attr("node", node));
  });

  // The snapshot, the plan and its application all happen under one lock, so running_nodes never
  // sees a half-applied plan.
  std::lock_guard lock(mu_);
  std::map<std::string, NodeAddr> running;
  for (const auto& [name, nc] : nodes_) running.emplace(name, nc.addr);
  ReconcilePlan plan = plan_reconcile(running, wanted);
  // Cancelled supervisors are not waited for: a replaced one and its successor may
  // overlap briefly.
  for (const auto& name : plan.stop) {
    // Cancelled before erasing; the spawned task holds its own copy of the context and the done
    // signal.
    nodes_[name].ctx.cancel();
    nodes_.erase(name);
  }
  // Every name in plan.start comes from wanted, so this lookup never inserts.
  for (const auto& name : plan.start) start_node(ctx, name, wanted[name]);

  log_->debug("tunnels", attr("list", describe_tunnels(doc)));
}

// Swaps the map out under the lock and waits outside it, so nodes_ is empty at once and no lock is
// held across the waits; supervisors are cancelled and awaited one after another.
asio::awaitable<void> Agent::stop_all() {
  std::map<std::string, NodeConn> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(nodes_);
  }
  for (auto& [name, nc] : taken) {
    nc.ctx.cancel();
    co_await nc.done->wait();
  }
}

std::map<std::string, NodeAddr> Agent::running_nodes() const {
  std::lock_guard lock(mu_);
  std::map<std::string, NodeAddr> out;
  for (const auto& [name, nc] : nodes_) out.emplace(name, nc.addr);
  return out;
}

asio::awaitable<Result<RemoteConfig>> Agent::fetch_config(Context ctx) {
  // When opts_.fetch is set it replaces the control-plane client entirely.
  if (opts_.fetch) co_return co_await opts_.fetch(std::move(ctx));
  co_return co_await client_.Config(std::move(ctx));
}

namespace {

enum class LoopWake { elapsed, refresh, canceled };

// Waits for the first of: `d` passes, a refresh token arrives (it is taken), ctx ends.
template <class Channel>
asio::awaitable<LoopWake> wait_next_fetch(Context ctx, Channel& refresh, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.done()) co_return LoopWake::canceled;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Duration::max() would overflow the clock: wait "forever" instead.
  if (d >= std::chrono::hours(24 * 365 * 100)) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(d);
  }
  // Whichever wait ends first cancels the other two, so the refresh token is taken only when its
  // receive won.
  auto r = co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                     refresh.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) || ctx.wait());
  // Checked before the index so that a cancellation reports canceled even when the timer or
  // refresh happened to finish the race.
  if (ctx.done()) co_return LoopWake::canceled;
  // Index 1 is the refresh receive, the second operand of the chain.
  if (r.index() == 1) co_return LoopWake::refresh;
  co_return LoopWake::elapsed;
}

}  // namespace

asio::awaitable<Status> Agent::run(Context ctx) {
  log_->info("corvane relay agent starting", attr("agent", file_.AgentID), attr("api", client_.Base),
             attr("version", opts_.Version));
  // A cached configuration starts supervisors before the first fetch answers.
  if (auto cached = config()) reconcile(ctx, *cached);

  FetchBackoff fb(timings());
  for (;;) {
    // Starts as a failure only because Result needs a value; the fetch below always assigns it.
    Result<RemoteConfig> got = fail(ErrCanceled);
    {
      // The per-fetch deadline derives from ctx, so either the fetch limit or the run's own
      // cancellation ends the fetch.
      Context fctx = ctx.WithTimeout(ex_, timings().fetch_limit);
      got = co_await fetch_config(fctx);
      fctx.cancel();  // releases its timer
    }
    // Tests the run's context, not the fetch's: a timed-out fetch counts as a failure and is
    // backed off, while cancelling the run stops every supervisor and returns.
    if (ctx.done()) {
      co_await stop_all();
      co_return fail(ctx.err());
    }

    Duration wait{};
    if (!got) {
      const APIError* api = got.error().as<APIError>();
      if (api != nullptr && api->Status == 401) {
        log_->error(
            "the control plane rejected this agent's key (revoked or rotated elsewhere); run "
            "`corvane-relay-agent claim` again",
            attr("err", got.error()));
        // The configuration stays; the supervisors stop until a fetch succeeds again.
        co_await stop_all();
        wait = fb.on_unauthorized();
      } else {
        log_->warn("config fetch failed; keeping current tunnels", attr("err", got.error()));
        wait = fb.on_failure();
      }
    } else {
      auto doc = std::make_shared<const RemoteConfig>(std::move(*got));
      store_config(doc);
      // The cache is a convenience: a failed write changes nothing and is not logged.
      (void)secfs::WriteFile(cachePath(opts_.ConfigPath), encode_config(*doc), 0600);
      reconcile(ctx, *doc);
      // After reconciliation, so woken supervisors see the new set and the new pins.
      mark_fetched();
      if (opts_.OnConfig) opts_.OnConfig(*doc);
      // Also resets the doubling backoff left by earlier failures.
      wait = fb.on_success(doc->RefreshSeconds);
    }

    // Either an elapsed wait or a refresh token loops straight back to the next fetch.
    if (co_await wait_next_fetch(ctx, refresh_, wait) == LoopWake::canceled) {
      co_await stop_all();
      co_return fail(ctx.err());
    }
  }
}

}  // namespace crv::agent
