// The programs under test: the agent (`run` against the test control plane and relay
// node), haproxy and socat; and what /proc says about a process.
//
// Thread safety: one controlling thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/control_plane.hpp"
#include "support/process.hpp"
#include "support/relay_node.hpp"

namespace crv::bench {

// Resident memory in KiB (VmRSS), 0 when unknown.
std::uint64_t rss_kib(pid_t pid);
// CPU time of every thread of the process, nanoseconds (from schedstat).
std::uint64_t cpu_ns(pid_t pid);

// A fresh private directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A relay node as the agent's configuration names it, with the public ports of the
// node's "t-tcp" and "t-udp" tunnels.
struct NodeView {
  std::string server_name;
  std::uint16_t port = 0;
  std::string pin;  // empty: plain TCP
  std::uint16_t pub_tcp = 0, pub_udp = 0;
};
// Opens both tunnels' public ports on an in-process node.
NodeView open_tunnels(test::RelayNode& node);

// The real agent forwarding for one relay node: the tunnel "t-tcp" to `tcp_port` and
// "t-udp" to `udp_port` on 127.0.0.1. `ready` returns once the agent serves players.
class AgentUnderTest {
 public:
  static Result<std::unique_ptr<AgentUnderTest>> start(const std::string& binary, const std::filesystem::path& dir,
                                                       const NodeView& node, std::uint16_t tcp_port,
                                                       std::uint16_t udp_port, const std::function<bool()>& ready);
  ~AgentUnderTest();
  pid_t pid() const { return child_->pid(); }
  const NodeView& node() const { return node_; }
  // Stops the agent (SIGINT) and returns whether it exited with status 0.
  bool stop();
  std::string log() const { return child_->err(); }

 private:
  AgentUnderTest() = default;
  std::unique_ptr<test::ControlPlane> cp_;
  std::optional<test::Child> child_;
  NodeView node_;
};

// haproxy in TCP mode with one thread: a plain front end on `front` and a back end at
// 127.0.0.1:`back`, over TLS (no certificate check, server name given) when tls.
Result<test::Child> start_haproxy(const std::filesystem::path& dir, std::uint16_t front, std::uint16_t back, bool tls,
                                  const std::string& server_name);
// socat forwarding 127.0.0.1:front to 127.0.0.1:back, one process per connection (TCP)
// or per player address (UDP).
Result<test::Child> start_socat(std::uint16_t front, std::uint16_t back, bool udp);

// Median wall time of `binary version` in microseconds over `runs` runs (output to
// /dev/null).
double version_wall_us(const std::string& binary, int runs);
// Size of the binary after `strip`, in bytes (0 when strip failed).
std::uint64_t stripped_size(const std::string& binary, const std::filesystem::path& dir);

}  // namespace crv::bench
