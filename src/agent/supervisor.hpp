// The node supervisor's decisions, free of I/O: what follows the end of one control
// session (a refresh request, a wait for the next fetch after a pin failure, the
// back-off), and how the retry delay is shown in the log.
//
// Agent::run_node (supervisor.cpp) feeds these with each session's result and does
// the waiting.
//
// Thread safety: NodeBackoff is a plain value owned by one supervisor task.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

namespace crv::agent {

struct Timings;

// How the supervisor reacts to a session's error, beyond the back-off that follows
// every session.
enum class SessionEndKind {
  other,         // connect failures, timeouts, bye, protocol errors, other node errors
  stale_config,  // node error "wrong_node" or "unknown_token": refresh the configuration
  pin_failure,   // MismatchError or NoPinsError from the dial: refresh and wait for it
};

SessionEndKind classify_session_error(const Error& err);

struct NodeDecision {
  bool refresh = false;   // ask for a configuration refresh now
  bool pin_wait = false;  // log the pin failure, refresh, wait for the next fetch
  Duration backoff{};     // the back-off after the update; the wait is this plus jitter
};

class NodeBackoff {
 public:
  NodeBackoff(Duration initial, Duration max, Duration long_session)
      : initial_(initial), max_(max), long_session_(long_session), current_(initial) {}
  explicit NodeBackoff(const Timings& t);

  // One session ended after `lasted`. An established session that lasted strictly
  // longer than the long-session threshold resets the back-off to the initial value;
  // any other end doubles it up to the ceiling. The update comes before the wait, so
  // the first wait after a failure is based on twice the initial value.
  NodeDecision on_session_end(bool established, Duration lasted, const Error& err);

  Duration current() const { return current_; }

 private:
  Duration initial_, max_, long_session_;
  Duration current_;
};

// The largest jitter for a back-off: one quarter of it (the draw is in [0, this]).
inline Duration jitter_range(Duration backoff) { return backoff / 4; }

// Rounds to the nearest millisecond, halves away from zero.
Duration round_to_ms(Duration d);

}  // namespace crv::agent
