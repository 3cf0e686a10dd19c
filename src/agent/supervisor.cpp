// The node supervisor: control sessions one after another, with back-off and jitter,
// until its context is cancelled.
#include "agent/supervisor.hpp"

#include <algorithm>

#include "agent/agent.hpp"
#include "agent/session.hpp"
#include "base/log.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent {

SessionEndKind classify_session_error(const Error& err) {
  // Pin failures are tested before node errors, so the pin check decides whenever both kinds
  // match.
  if (err.as<tlspin::MismatchError>() != nullptr || err.as<tlspin::NoPinsError>() != nullptr) {
    return SessionEndKind::pin_failure;
  }
  if (const auto* se = err.as<ServerError>()) {
    if (se->code == "wrong_node" || se->code == "unknown_token") return SessionEndKind::stale_config;
  }
  return SessionEndKind::other;
}

NodeBackoff::NodeBackoff(const Timings& t) : NodeBackoff(t.backoff_initial, t.backoff_max, t.long_session) {}

NodeDecision NodeBackoff::on_session_end(bool established, Duration lasted, const Error& err) {
  NodeDecision d;
  const SessionEndKind kind = classify_session_error(err);
  d.refresh = kind == SessionEndKind::stale_config;
  d.pin_wait = kind == SessionEndKind::pin_failure;
  // With initial 1s and max 8s, short or unestablished sessions move current from 1s to 2s, then
  // 4s, 8s and 8s; one established session lasting longer than long_session returns it to 1s.
  if (established && lasted > long_session_) {
    current_ = initial_;
  } else {
    current_ = std::min(current_ * 2, max_);
  }
  d.backoff = current_;
  return d;
}

Duration round_to_ms(Duration d) {
  using std::chrono::milliseconds;
  const auto ms = std::chrono::duration_cast<Duration>(milliseconds(1)).count();
  auto n = d.count();
  auto q = n / ms;
  auto r = n % ms;
  // Ties go away from zero: with 1,000,000 ticks per millisecond, 2,500,000 rounds up to 3,000,000
  // and -2,500,000 down to -3,000,000; truncating division leaves a negative remainder, hence the
  // second test.
  if (r * 2 >= ms) ++q;
  if (r * 2 <= -ms) --q;
  return Duration(q * ms);
}

asio::awaitable<void> Agent::run_node(Context ctx, std::string node, NodeAddr addr) {
  NodeBackoff backoff(timings());
  while (!ctx.done()) {
    const auto start = Clock::now();
    SessionResult r = co_await session(ctx, node, addr);
    // A session ended by cancellation returns without updating the back-off or logging.
    if (ctx.done()) co_return;

    NodeDecision d = backoff.on_session_end(r.established, Clock::now() - start, r.err);
    // A stale_config end asks for a refresh but still waits out the normal back-off.
    if (d.refresh) request_refresh();
    if (d.pin_wait) {
      log_->error("relay node refused: TLS pin check failed; refetching the config before retrying",
                  attr("node", node), attr("err", r.err));
      // Taken before the request, so that the fetch it causes closes this very signal.
      auto fetched = next_fetch();
      request_refresh();
      if (co_await wait_signal(ctx, fetched, timings().pin_wait) == WaitEnd::canceled) co_return;
    }
    // The jitter draw is at most a quarter of the back-off, so a 4s back-off waits between 4s and
    // 5s.
    const Duration wait = d.backoff + jitter(jitter_range(d.backoff));
    log_->warn("node session ended; reconnecting", attr("node", node), attr("err", r.err),
               attr("retry_in", round_to_ms(wait)));
    if (co_await sleep_for(ctx, wait) == WaitEnd::canceled) co_return;
  }
}

}  // namespace crv::agent
