// `tunnel add` and `tunnel list` run as the built program against the test control
// plane: requests as it receives them, the printed texts and table to the byte, errors.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.hpp"
#include "support/control_plane.hpp"

namespace crv::e2e {
namespace {

using nlohmann::json;
using test::Answer;
using test::ControlPlane;

// A linked agent known to a fresh control plane.
struct Linked {
  Home home;
  ControlPlane cp;
  // Registers the agent with key_1 and writes a matching identity, so every request from these
  // tests authenticates unless a test relinks.
  Linked() {
    cp.add_agent("agt_1", "key_1", "box");
    home.link(cp.base(), "agt_1", "key_1", "box");
  }
  // Takes the arguments by value so it can wrap them. {"list", "--proto", "ignored"} becomes
  // `tunnel list --proto ignored --config <path>`, with the config flag always last.
  test::ProcessResult tunnel(std::vector<std::string> args) {
    args.insert(args.begin(), "tunnel");
    args.insert(args.end(), {"--config", home.config()});
    return agent_cmd(args, home.env());
  }
};

TEST(Tunnel, AddSendsTheFlagsAndPrintsWhatTheControlPlaneAnswered) {
  struct Case {
    std::vector<std::string> flags;
    json body;  // the request as the control plane reads it
  };
  const Case cases[] = {
      {{"add"}, {{"proto", "java"}, {"local_host", "127.0.0.1"}, {"local_port", 25565}, {"region", "auto"}}},
      {{"add", "--proto", "bedrock", "--name", "lobby", "--region", "lon"},
       {{"name", "lobby"}, {"proto", "bedrock"}, {"local_host", "127.0.0.1"}, {"local_port", 19132}, {"region", "lon"}}},
      {{"add", "--proto", "udp", "--port", "7777", "--host", "192.168.1.20", "--region="},
       {{"proto", "udp"}, {"local_host", "192.168.1.20"}, {"local_port", 7777}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.size());
    Linked l;
    auto r = l.tunnel(c.flags);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto sent = l.cp.requests("POST", "/agent/v1/tunnels");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body), c.body) << sent[0].body;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer key_1");
    EXPECT_EQ(sent[0].header("X-Agent-Id"), "agt_1");
    // The answer's values, not the flags: the control plane chose the region.
    const std::string proto = c.body["proto"];
    // The region the test control plane answers with: the requested one unless it is absent or
    // "auto", then "fra". So the cases expect fra, lon, fra. The address label is the name when
    // one was sent, otherwise the tunnel id.
    const std::string region = c.body.contains("region") && c.body["region"] != "auto" ? c.body["region"] : "fra";
    const std::string label = c.body.contains("name") ? "lobby" : "tun_1";
    EXPECT_EQ(r.out, fmt::format("Tunnel tun_1 created ({}, region {}). Players use: {}.play.test:40001\n"
                                 "The running agent picks it up within 30 s.\n",
                                 proto, region, label));
  }
}

TEST(Tunnel, AddFailures) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
    bool sent;  // whether a request reached the control plane
  };
  // The missing-port check runs locally, before any request. "Java" needs a port too, so the java
  // default applies only to the exact lowercase value. The last two cases reach the control plane,
  // and its 400 error prints as "message (code, HTTP 400)".
  const Case cases[] = {
      {{"add", "--proto", "udp"}, "--port is required for tcp and udp tunnels", false},
      {{"add", "--proto", "tcp"}, "--port is required for tcp and udp tunnels", false},
      {{"add", "--proto", "Java"}, "--port is required for tcp and udp tunnels", false},
      // Sent as typed; the control plane judges it.
      {{"add", "--proto", "quic", "--port", "1"}, "proto must be java, bedrock, tcp or udp (invalid_proto, HTTP 400)",
       true},
      {{"add", "--proto", "tcp", "--port", "-5"}, "local_port must be 1 to 65535 (invalid_port, HTTP 400)", true},
  };
  for (const auto& c : cases) {
    // Each case is labelled by its last flag: udp, tcp, Java, 1, -5.
    SCOPED_TRACE(c.flags.back());
    Linked l;
    auto r = l.tunnel(c.flags);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane-relay-agent: " + c.err + "\n");
    // The POST count shows whether the command got as far as the control plane.
    EXPECT_EQ(l.cp.count("POST", "/agent/v1/tunnels"), c.sent ? 1u : 0u);
  }
}

TEST(Tunnel, ListIsAnAlignedTable) {
  Linked l;
  auto r = l.tunnel({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With no tunnels the header stands alone. Each column is as wide as its header and separated by
  // two spaces.
  EXPECT_EQ(r.out, "ID  PROTO  LOCAL  REGION  STATUS  ADDRESSES\n");

  agent::RemoteConfig cfg;
  cfg.Tunnels.set_present();
  // Columns widen to their longest cell, for example ID to the 16 characters of tun_bedrock_long.
  // Addresses are joined with ", ". An IPv6 host is printed unbracketed as host:port.
  cfg.Tunnels.push_back({.ID = "tun_a", .Proto = "java", .LocalHost = "127.0.0.1", .LocalPort = 25565,
                         .Region = "fra", .Status = "active",
                         .Addresses = {{.Kind = "domain", .Address = "a.play.test:25565", .Transport = "tcp"},
                                       {.Kind = "ip", .Address = "203.0.113.5:40001", .Transport = "tcp"}}});
  // A paused tunnel shows its reason in parentheses in STATUS. With no addresses the line still
  // ends in the two-space separator.
  cfg.Tunnels.push_back({.ID = "tun_bedrock_long", .Proto = "bedrock", .LocalHost = "::1", .LocalPort = 19132,
                         .Region = "sgp", .Status = "paused", .PausedReason = "over quota"});
  l.cp.set_config(cfg);
  // list ignores a --proto flag instead of refusing it.
  r = l.tunnel({"list", "--proto", "ignored"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID                PROTO    LOCAL            REGION  STATUS               ADDRESSES\n"
            "tun_a             java     127.0.0.1:25565  fra     active               a.play.test:25565, "
            "203.0.113.5:40001\n"
            "tun_bedrock_long  bedrock  ::1:19132        sgp     paused (over quota)  \n");
}

TEST(Tunnel, RefusalsAndWrongUse) {
  // A revoked key: the control plane's error, nothing printed.
  {
    Linked l;
    // The relinked key is unknown to the control plane, so both actions fail with its 401 error.
    l.home.link(l.cp.base(), "agt_1", "stale");
    for (const char* action : {"add", "list"}) {
      auto r = l.tunnel({action});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "corvane-relay-agent: unknown or revoked agent key (unauthorized, HTTP 401)\n");
    }
  }
  // Garbage instead of a configuration document.
  {
    Linked l;
    // list reads tunnels from the configuration fetch, so a truncated document there fails with a
    // "decode <path>: " prefix.
    l.cp.push("GET", "/agent/v1/config", Answer::Json(200, "[1,2"));
    auto r = l.tunnel({"list"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("corvane-relay-agent: decode /agent/v1/config: ", 0), 0u) << r.err;
  }
  Linked l;
  auto r = agent_cmd({"tunnel"}, l.home.env());
  EXPECT_EQ(r.err, "corvane-relay-agent: tunnel needs one of: add, list\n");
  r = l.tunnel({"remove"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "corvane-relay-agent: unknown tunnel action \"remove\"\n");
  // Neither usage error sent any request.
  EXPECT_EQ(l.cp.requests().size(), 0u);

  // Unlinked: that error comes first, with the path as typed (relative here).
  Home bare;
  // Run from the empty home with a relative path: the not-linked error comes before the unknown
  // action "remove", and the path is printed exactly as typed.
  auto child = test::Child::start({CRV_AGENT_BINARY, "tunnel", "remove", "--config", "corvane-relay/agent.json"},
                                  {.env = bare.env(), .cwd = bare.root().string()});
  ASSERT_TRUE(child);
  r = child->wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "corvane-relay-agent: this agent is not linked yet: run `corvane-relay-agent claim` (config "
            "corvane-relay/agent.json)\n");
}

}  // namespace
}  // namespace crv::e2e
