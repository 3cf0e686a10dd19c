// corvane-relay-sandbox: a local stand-in for the hosted relay service, for trying the
// agent on a machine with no account and no internet access.
//
// One process on loopback runs:
//  - a control plane: claims are approved at the first poll, tunnels are created on
//    request and the configuration document is served;
//  - a relay node (TLS with a certificate made at start-up, pinned by the served
//    configuration; or plain TCP with --plain) in relay mode: each created tunnel gets
//    a public port on 127.0.0.1 where players connect;
//  - with --echo, a local game-server stand-in (TCP and UDP echo).
//
// It prints what it does, one line per event, and stops on SIGINT or SIGTERM. It is a
// development tool: the agent never uses it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/config.hpp"
#include "support/control_plane.hpp"
#include "support/echo_servers.hpp"
#include "support/relay_node.hpp"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs(
      "Usage: corvane-relay-sandbox [--plain] [--echo]\n"
      "  --plain  relay node speaks plain TCP (agent needs CRV_RELAY_INSECURE_PLAINTEXT=1)\n"
      "  --echo   also run a local TCP and UDP echo server as a game-server stand-in\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--plain" || a == "-plain") {
      plain = true;
    } else if (a == "--echo" || a == "-echo") {
      echo = true;
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  crv::test::RelayNode relay({.tls = !plain, .server_name = "relay.sandbox", .node_name = "sandbox-node"});

  // What the node reports about the tunnels created so far: every new control session's
  // welcome lists them, and live sessions hear of a new one at once (a "tunnels" message),
  // as a hosted node does, so a running agent picks it up without waiting for its refresh.
  std::mutex tunnels_mu;
  nlohmann::json tunnel_states = nlohmann::json::array();
  relay.set_hello_handler([&](const nlohmann::json&) -> std::optional<nlohmann::json> {
    auto welcome = relay.default_welcome();
    std::lock_guard lock(tunnels_mu);
    welcome["tunnels"] = tunnel_states;
    return welcome;
  });

  crv::test::ControlPlaneOptions cp_opts;
  cp_opts.home_node = "sandbox-node";
  cp_opts.default_region = "local";
  // Each new tunnel gets a public port on the relay node; players reach it there.
  cp_opts.on_tunnel_created = [&](crv::agent::RemoteTunnel& t) {
    auto ports = relay.add_tunnel(t.ID, t.Proto);
    nlohmann::json state{{"tunnel_id", t.ID}, {"status", "online"}, {"message", ""}};
    {
      std::lock_guard lock(tunnels_mu);
      tunnel_states.push_back(state);
    }
    for (std::size_t i = 0, n = relay.session_count(); i < n; ++i) {
      if (auto s = relay.await_session(i, std::chrono::milliseconds(0)); s && !s->closed()) {
        s->send({{"type", "tunnels"}, {"tunnels", nlohmann::json::array({state})}});
      }
    }
    bool udp = t.Proto == "udp" || t.Proto == "bedrock";
    t.PublicPort = udp ? ports.udp : ports.tcp;
    t.Addresses = {{.Kind = "ip", .Address = fmt::format("127.0.0.1:{}", t.PublicPort), .Transport = udp ? "udp" : "tcp"}};
    say(fmt::format("tunnel {} created: {} players connect to 127.0.0.1:{} ({}), forwarded to {}:{}", t.ID, t.Proto,
                    t.PublicPort, udp ? "udp" : "tcp", t.LocalHost, t.LocalPort));
  };
  cp_opts.on_claim_approved = [](const std::string& agent_id, const std::string& name) {
    say(fmt::format("claim approved: agent {} ({})", agent_id, name.empty() ? "no name" : name));
  };
  crv::test::ControlPlane control(cp_opts);

  crv::agent::RemoteConfig cfg;
  cfg.RefreshSeconds = 5;
  cfg.Tunnels.set_present();
  cfg.Nodes = std::map<std::string, crv::agent::NodeAddr>{{"sandbox-node", relay.node_addr()}};
  control.set_config(cfg);

  std::unique_ptr<crv::test::TcpEchoServer> tcp_echo;
  std::unique_ptr<crv::test::UdpEchoServer> udp_echo;
  if (echo) {
    tcp_echo = std::make_unique<crv::test::TcpEchoServer>();
    udp_echo = std::make_unique<crv::test::UdpEchoServer>();
  }

  say(fmt::format("control plane: {}", control.base()));
  say(fmt::format("relay node: 127.0.0.1:{} ({}{})", relay.port(), plain ? "plain TCP" : "TLS, pin ",
                  plain ? "" : relay.pin()));
  if (echo) {
    say(fmt::format("local echo server: tcp 127.0.0.1:{} udp 127.0.0.1:{}", tcp_echo->port(), udp_echo->port()));
  }
  say("ready (stop with Ctrl+C)");

  int sig = 0;
  sigwait(&stop_signals, &sig);
  auto stats = relay.stats();
  say(fmt::format("stopping on signal {}: {} player connections relayed, {} datagrams in, {} out", sig,
                  stats.spliced, stats.udp_in, stats.udp_out));
  return 0;
}
