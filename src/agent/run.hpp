// The main loop's decisions, free of I/O: the wait after each fetch and the fetch
// back-off, the set of nodes a configuration needs, which supervisors to stop and
// start, and the "tunnels" description lines.
//
// Agent::run, Agent::reconcile and Agent::stop_all (run.cpp) act on them.
//
// Thread safety: plain values and pure functions; FetchBackoff belongs to the main
// loop's task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "base/context.hpp"

namespace crv::agent {

struct Timings;

// The waits between fetches.
class FetchBackoff {
 public:
  explicit FetchBackoff(const Timings& t);
  FetchBackoff(Duration initial, Duration max, Duration unauthorized, Duration refresh_unit,
               Duration refresh_default)
      : initial_(initial),
        max_(max),
        unauthorized_(unauthorized),
        unit_(refresh_unit),
        default_(refresh_default),
        current_(initial) {}

  // A successful fetch: the back-off returns to its initial value; the wait is
  // refresh_seconds when that is at least 5, else the default (30 seconds).
  Duration on_success(std::int64_t refresh_seconds);
  // The control plane rejected the key (401): the long wait; the back-off stays.
  Duration on_unauthorized() const { return unauthorized_; }
  // Any other failure: the wait is the current back-off, which then doubles up to the
  // ceiling.
  Duration on_failure();

  Duration current() const { return current_; }

 private:
  Duration initial_, max_, unauthorized_, unit_, default_;
  Duration current_;
};

// The nodes a configuration needs: each node that at least one active tunnel names as
// its home node, when the document lists it with a non-empty host. For every active
// tunnel whose home node is missing (or has an empty host) `missing(tunnel, node)` is
// called, in document order.
std::map<std::string, NodeAddr> wanted_nodes(
    const RemoteConfig& doc, const std::function<void(const std::string& tunnel, const std::string& node)>& missing);

// Whether a running supervisor must be replaced for a wanted address: host, port or
// ipv4 differ. Pins are not compared; a node whose pins alone changed keeps its
// supervisor, which dials with the newest pins.
bool node_moved(const NodeAddr& running, const NodeAddr& wanted);

struct ReconcilePlan {
  std::vector<std::string> stop;   // running supervisors to cancel and forget
  std::vector<std::string> start;  // nodes to start a supervisor for
};
ReconcilePlan plan_reconcile(const std::map<std::string, NodeAddr>& running,
                             const std::map<std::string, NodeAddr>& wanted);

// One line per tunnel, active or not: "<proto> <id> -> <host>:<port> (<state>)
// [<address> ...]", state "active" or "paused: <reason>"; sorted in byte order.
std::vector<std::string> describe_tunnels(const RemoteConfig& doc);

}  // namespace crv::agent
