// The whole engine, in this process, with its real control-plane client, against the
// test control plane, a test relay node (TLS, relay mode) and local echo servers: the
// stage on which the fault tests break one piece at a time.
//
// The tunnels: "t-tcp" and "t-udp" lead to the echo servers; a test may add more
// before start(). The node's heartbeat is long (so only a test that wants silence
// gets it); every other duration is the engine tests' quick one.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/engine_harness.hpp"
#include "support/control_plane.hpp"
#include "support/echo_servers.hpp"
#include "support/relay_node.hpp"

namespace crv::faults {

using namespace std::chrono_literals;
using agent::testing::await_future;
using agent::testing::EngineHarness;
using agent::testing::eventually;

inline agent::RemoteTunnel tunnel(std::string id, std::string proto, std::uint16_t port,
                                  std::string home = "n1") {
  agent::RemoteTunnel t;
  t.ID = std::move(id);
  t.Proto = std::move(proto);
  t.LocalHost = "127.0.0.1";
  t.LocalPort = port;
  t.HomeNode = std::move(home);
  t.Status = "active";
  return t;
}

class World {
 public:
  explicit World(test::RelayNodeOptions node_opts = {}) : h(cp.base()) {
    node_.emplace(std::move(node_opts));
    cp.add_agent("agent-1", "key-1");
    add_public_ports();
    doc.RefreshSeconds = 3600;
    doc.Tunnels.set_present();
    doc.Tunnels.push_back(tunnel("t-tcp", "tcp", tcp_echo.port()));
    doc.Tunnels.push_back(tunnel("t-udp", "udp", udp_echo.port()));
    doc.Nodes = std::map<std::string, agent::NodeAddr>{{"n1", node().node_addr()}};
    options = h.options();
    options.timings.heartbeat_unit = 1s;
  }
  ~World() { stop(); }

  // Serves `doc`, creates the engine with `options` and runs its main loop; returns
  // the first control session.
  std::optional<test::ControlSession> start() {
    cp.set_config(doc);
    agent = h.make(options);
    if (!agent) return std::nullopt;
    ctx = Context::Background().WithCancel();
    run = h.spawn(agent->run(ctx));
    return node().await_session(0);
  }

  test::RelayNode& node() { return *node_; }

  // The node dies (every connection it holds goes) and a new one starts on the same
  // port with the same certificate, with fresh public ports.
  void restart_node() {
    test::RelayNodeOptions o;
    o.port = node_->port();
    o.cert = node_->cert();
    node_.reset();
    node_.emplace(std::move(o));
    add_public_ports();
  }

  // Stops the engine; true when its main loop ended with the cancellation.
  bool stop() {
    if (!run.valid()) return true;
    ctx.cancel();
    auto r = await_future(run);
    run = {};
    return r && !r->has_value() && is(r->error(), ErrCanceled);
  }

  // One round trip of a TCP player through the relay and the echo server.
  bool tcp_player_served(std::uint16_t public_port = 0) {
    auto p = test::TestSocket::connect(public_port ? public_port : tcp_pub.tcp);
    if (!p) return false;
    const std::string msg = "player " + std::to_string(++players_);
    if (!p->write(msg)) return false;
    if (p->read(msg.size()) != msg) return false;
    p->shutdown_write();
    return p->read_to_eof().has_value();
  }

  std::int64_t active() const { return agent ? agent->active().load() : 0; }

  test::ControlPlane cp;
  test::TcpEchoServer tcp_echo;
  test::UdpEchoServer udp_echo;
  test::RelayNode::PublicPorts tcp_pub, udp_pub;
  agent::RemoteConfig doc;
  EngineHarness h;
  agent::Options options;
  std::shared_ptr<agent::Agent> agent;
  Context ctx;
  std::future<Status> run;

 private:
  void add_public_ports() {
    tcp_pub = node_->add_tunnel("t-tcp", "tcp");
    udp_pub = node_->add_tunnel("t-udp", "udp");
  }
  std::optional<test::RelayNode> node_;
  int players_ = 0;
};

}  // namespace crv::faults
