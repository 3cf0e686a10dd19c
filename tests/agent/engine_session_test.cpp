// One control session against the test relay node: the greeting, heartbeats, tunnel
// states, node errors, open requests and cancellation.
#include <gtest/gtest.h>

#include "agent/session.hpp"
#include "crv/build_info.hpp"
#include "engine_harness.hpp"
#include "support/relay_node.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineHarness;
using testing::await_future;

// Drives agent sessions against an in-process relay node and checks what each side sees: the hello
// and messages the node records, the agent's log lines, its pending refresh flag and the
// SessionResult the session future yields. Each test gets a fresh harness and agent in SetUp.
// start spawns agent->session on the harness with the fixture's cancellable context, and TearDown
// cancels that context so a session still running ends. A result reports whether a welcome arrived
// (established) and the error that ended the session, so the handshake and the running phase can
// be checked apart.
struct EngineSession : ::testing::Test {
  EngineHarness h;
  std::shared_ptr<Agent> agent;
  // Every session a test starts shares this context, so cancelling it ends them all; a test that
  // cancels part-way must assign a fresh one before starting another session.
  Context ctx = Context().WithCancel();

  void SetUp() override { agent = h.make(h.options()); }
  void TearDown() override { ctx.cancel(); }

  // The name given here is what tunnel log lines carry as node=, while the address comes from the
  // node itself; the connected line instead carries the name the node reports in its welcome.
  std::future<SessionResult> start(const test::RelayNode& n, const std::string& name = "node-a") {
    return h.spawn(agent->session(ctx, name, n.node_addr()));
  }
};

TEST_F(EngineSession, HelloCarriesTheAgentAndAWelcomeEstablishes) {
  test::RelayNodeOptions o;
  o.node_name = "fra-1";
  // One tunnel in the welcome is what makes the connected line report tunnels=1.
  o.welcome_tunnels = json::array({{{"tunnel_id", "t1"}, {"status", "online"}}});
  test::RelayNode node(o);
  auto fut = start(node);

  auto s = node.await_session();
  ASSERT_TRUE(s);
  json hello = s->hello();
  // The token, agent id and version come from the harness options; platform is built from the
  // build's os and arch joined by a slash.
  EXPECT_EQ(hello, (json{{"type", "hello"},
                         {"version", 2},
                         {"token", "key-1"},
                         {"agent_id", "agent-1"},
                         {"agent_version", "9.9.9-test"},
                         {"platform", std::string(build::os) + "/" + std::string(build::arch)}}));
  // The node's own name for itself is logged, not the configuration's.
  EXPECT_TRUE(h.log.await({"level=INFO", "msg=\"connected to relay node\" node=fra-1 tunnels=1"}));

  // Closing from the node's side still yields an error, yet established stays true: it records
  // that a welcome arrived, not how the session ended.
  s->close();
  auto r = await_future(fut);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->established);
  EXPECT_TRUE(r->err);
}

// Any reply to hello other than a welcome with version 2 fails before the session is established,
// including a welcome with no version; an error reply is reported as "node error <code>:
// <message>".
TEST_F(EngineSession, OnlyAVersionTwoWelcomeIsAccepted) {
  struct Case {
    json reply;
    std::string want;
  } cases[] = {
      {{{"type", "welcome"}, {"version", 1}}, "unexpected reply \"welcome\" to hello"},
      {{{"type", "welcome"}}, "unexpected reply \"welcome\" to hello"},
      {{{"type", "pong"}, {"version", 2}}, "unexpected reply \"pong\" to hello"},
      {{{"type", "error"}, {"code", "unknown_token"}, {"message", "who are you"}},
       "node error unknown_token: who are you"},
  };
  for (const auto& c : cases) {
    test::RelayNode node;
    // The handler's returned reply is sent in place of the node's usual welcome.
    node.set_hello_handler([&](const json&) { return std::optional<json>(c.reply); });
    auto fut = start(node);
    auto r = await_future(fut);
    ASSERT_TRUE(r) << c.reply.dump();
    EXPECT_FALSE(r->established) << c.reply.dump();
    EXPECT_EQ(r->err.message(), c.want);
  }
}

TEST_F(EngineSession, PingIsAnsweredWithItsTimestampOrWithout) {
  test::RelayNode node;
  auto fut = start(node);
  auto s = node.await_session();
  ASSERT_TRUE(s);
  // The ts value is echoed back unchanged in the pong.
  s->send({{"type", "ping"}, {"ts", 1734250000123}});
  auto pong = s->await_type("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (json{{"type", "pong"}, {"ts", 1734250000123}}));

  s->send({{"type", "ping"}});
  // A ping without ts is answered by a pong with no ts member at all, not a zero or null one.
  auto pong2 = s->await_message([](const json& m) { return m.value("type", "") == "pong"; }, 10s, 1);
  ASSERT_TRUE(pong2);
  EXPECT_EQ(*pong2, (json{{"type", "pong"}}));
  // Unknown types, a second welcome and a pong are signs of life only.
  s->send({{"type", "welcome"}, {"version", 2}});
  s->send({{"type", "pong"}});
  s->send({{"type", "whatever"}});
  s->send({{"type", "ping"}, {"ts", 7}});
  // The pong for ts 7 can only come after the three earlier messages were read, so its arrival,
  // with the future still pending, shows none of them ended the session.
  ASSERT_TRUE(s->await_message([](const json& m) { return m.value("ts", 0) == 7; }));
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
}

TEST_F(EngineSession, TunnelStatesAreLoggedAndAskForARefresh) {
  // A configuration that knows t1 but not t2.
  auto cfg = std::make_shared<RemoteConfig>();
  RemoteTunnel t1;
  t1.ID = "t1";
  t1.Proto = "java";
  t1.Addresses = {Address{"domain", "a.example:25565", "tcp"}, Address{"ip", "192.0.2.1:40000", "tcp"}};
  // The agent's configuration knows t1's proto and addresses, so its log line lists them in order;
  // t2 is absent and is logged with an empty proto and [].
  cfg->Tunnels = {t1};
  agent->store_config(cfg);

  test::RelayNode node;
  auto fut = start(node, "node-a");
  auto s = node.await_session();
  ASSERT_TRUE(s);
  // No refresh is pending before the tunnels message, so a later true from take_refresh can only
  // come from that message.
  EXPECT_FALSE(agent->take_refresh());
  // The third entry repeats t1 with status "Online": status is matched exactly, so the capitalised
  // form logs a warning with the message as detail, and each entry is logged on its own even when
  // an id repeats.
  s->send({{"type", "tunnels"},
           {"tunnels",
            json::array({{{"tunnel_id", "t1"}, {"status", "online"}},
                         {{"tunnel_id", "t2"}, {"status", "online"}},
                         {{"tunnel_id", "t1"}, {"status", "Online"}, {"message", "port in use"}}})}});
  // Waiting for the warning, the last entry, means the two info lines before it are already
  // written and can be checked with find.
  ASSERT_TRUE(h.log.await({"msg=\"tunnel not online\""}));
  EXPECT_TRUE(h.log.find({"level=INFO", "msg=\"tunnel online\" node=node-a tunnel=t1 proto=java "
                                        "addresses=\"[a.example:25565 192.0.2.1:40000]\""}));
  EXPECT_TRUE(h.log.find({"level=INFO", "msg=\"tunnel online\" node=node-a tunnel=t2 proto=\"\" addresses=[]"}));
  EXPECT_TRUE(h.log.find(
      {"level=WARN", "msg=\"tunnel not online\" node=node-a tunnel=t1 status=Online detail=\"port in use\""}));
  ASSERT_TRUE(testing::eventually([&] { return agent->take_refresh(); }));

  // An empty list logs nothing and still asks for a refresh.
  const auto before = h.log.lines().size();
  s->send({{"type", "tunnels"}, {"tunnels", json::array()}});
  // Waiting for the refresh shows the empty list was handled before the line count is compared.
  ASSERT_TRUE(testing::eventually([&] { return agent->take_refresh(); }));
  EXPECT_EQ(h.log.lines().size(), before);
}

TEST_F(EngineSession, ASilentNodeEndsTheSessionAfterThreeHeartbeats) {
  test::RelayNodeOptions o;
  o.heartbeat_interval = 0;  // taken as 1: 3 x 20 ms in these timings
  test::RelayNode node(o);
  auto fut = start(node);
  auto r = await_future(fut);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->established);
  // After the welcome the node sends nothing, so the agent's read deadline expires and the session
  // ends as established with an i/o timeout error.
  EXPECT_NE(r->err.message().find("i/o timeout"), std::string::npos) << r->err.message();
  auto s = node.await_session();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->await_closed());
}

// After a welcome, bye ends the session as "node is restarting: <message>" and an error ends it in
// the same format used before the welcome; in both cases the agent closes the connection.
TEST_F(EngineSession, ByeAndErrorEndAnEstablishedSession) {
  struct Case {
    json msg;
    std::string want;
  } cases[] = {
      {{{"type", "bye"}, {"message", "deploying v2"}}, "node is restarting: deploying v2"},
      {{{"type", "error"}, {"code", "wrong_node"}, {"message", "tunnel moved"}}, "node error wrong_node: tunnel moved"},
  };
  for (const auto& c : cases) {
    test::RelayNode node;
    auto fut = start(node);
    auto s = node.await_session();
    ASSERT_TRUE(s);
    s->send(c.msg);
    auto r = await_future(fut);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->established);
    EXPECT_EQ(r->err.message(), c.want);
    EXPECT_TRUE(s->await_closed());
  }
}

TEST_F(EngineSession, CancellationEndsTheSessionInEitherPhase) {
  {
    test::RelayNode node;
    // Returning nullopt leaves the agent waiting for a welcome, so the cancel lands in the
    // handshake phase and the result is not established.
    node.set_hello_handler([](const json&) { return std::nullopt; });  // never welcomes
    auto fut = start(node);
    ASSERT_TRUE(node.await_session());
    ctx.cancel();
    auto r = await_future(fut);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->established);
  }
  {
    // The fixture's context was cancelled above and stays cancelled, so it is replaced before the
    // second phase.
    ctx = Context().WithCancel();
    test::RelayNode node;
    auto fut = start(node);
    auto s = node.await_session();
    ASSERT_TRUE(s);
    // Waiting for the connected line makes sure the cancel arrives after the welcome, in the
    // running phase.
    ASSERT_TRUE(h.log.await({"connected to relay node"}));
    ctx.cancel();
    auto r = await_future(fut);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->established);
    EXPECT_TRUE(s->await_closed());
  }
}

TEST_F(EngineSession, AnOpenForAnUnknownTunnelIsRejectedThroughTheWriter) {
  test::RelayNode node;
  auto fut = start(node);
  auto s = node.await_session();
  ASSERT_TRUE(s);
  // Several opens at once: each reject is one whole line, and one refresh is pending.
  for (int i = 0; i < 20; ++i) {
    // Every open names a tunnel id the agent has no configuration for, so each is answered with a
    // reject carrying the same conn_id.
    s->send({{"type", "open"}, {"tunnel_id", "nope"}, {"conn_id", "c" + std::to_string(i)}, {"proto", "tcp"}});
  }
  // The pong to this ping shows the session kept reading and answering after the burst of opens.
  s->send({{"type", "ping"}, {"ts", 99}});
  for (int i = 0; i < 20; ++i) {
    auto rej = s->await_message([&](const json& m) { return m.value("conn_id", "") == "c" + std::to_string(i); });
    ASSERT_TRUE(rej) << i;
    EXPECT_EQ(*rej, (json{{"type", "reject"}, {"conn_id", "c" + std::to_string(i)},
                          {"message", "tunnel unknown to the agent"}}));
  }
  ASSERT_TRUE(s->await_message([](const json& m) { return m.value("ts", 0) == 99; }));
  // No received message carries _raw, which backs the rule that every reject arrived as one whole
  // line.
  for (const auto& m : s->received()) EXPECT_FALSE(m.contains("_raw")) << m.dump();
  // Twenty unknown opens leave a single pending refresh: take_refresh returns true once and then
  // false.
  EXPECT_TRUE(agent->take_refresh());
  EXPECT_FALSE(agent->take_refresh());
}

TEST_F(EngineSession, AWrongPinFailsTheDialWithAMismatch) {
  test::RelayNode node;
  NodeAddr a = node.node_addr();
  a.Pins = {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  auto fut = h.spawn(agent->session(ctx, "node-a", a));
  auto r = await_future(fut);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->established);
  // The mismatch error names the host the agent verified, the node's server name, and the pin it
  // actually got from the node.
  const auto* mm = r->err.as<tlspin::MismatchError>();
  ASSERT_NE(mm, nullptr) << r->err.message();
  EXPECT_EQ(mm->host, node.server_name());
  EXPECT_EQ(mm->got, node.pin());

  // With no pins at all the dial fails with NoPinsError, whose message names the node.
  a.Pins.clear();
  auto fut2 = h.spawn(agent->session(ctx, "node-a", a));
  auto r2 = await_future(fut2);
  ASSERT_TRUE(r2);
  ASSERT_NE(r2->err.as<tlspin::NoPinsError>(), nullptr) << r2->err.message();
  EXPECT_EQ(r2->err.message(), "node node-a has no TLS pin from the control plane");
}

TEST_F(EngineSession, DialUsesTheNewestPinsOnlyForTheSameAddress) {
  test::RelayNode node;
  NodeAddr stale = node.node_addr();
  stale.Pins = {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  auto cfg = std::make_shared<RemoteConfig>();
  // The stored entry for node-a has the same address as the stale one, so dial uses the
  // configuration's pins instead of the stale list and succeeds.
  cfg->Nodes = {{"node-a", node.node_addr()}};  // same address, the right pin
  agent->store_config(cfg);

  auto ok = h.spawn(agent->dial(ctx, "node-a", stale));
  auto r = await_future(ok);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_value()) << r->error().message();
  if (r->has_value()) {
    h.call([&] {  // the stream belongs to the engine's thread
      NodeStream s = std::move(**r);
      s.close();
    });
  }

  // The configuration's entry has another port: the pins of the given address count.
  auto moved = std::make_shared<RemoteConfig>(*cfg);
  // Changing only the port is enough for the entries to count as different addresses, so the stale
  // pins are used and the dial fails with a mismatch.
  moved->Nodes["node-a"].Port += 1;
  agent->store_config(moved);
  auto bad = h.spawn(agent->dial(ctx, "node-a", stale));
  auto r2 = await_future(bad);
  ASSERT_TRUE(r2);
  ASSERT_FALSE(r2->has_value());
  EXPECT_NE(r2->error().as<tlspin::MismatchError>(), nullptr) << r2->error().message();
}

TEST(EngineSessionPlain, PlaintextDialsWithoutPins) {
  EngineHarness h;
  Options o = h.options();
  // Plaintext on the agent, together with a node without TLS, lets a session run with an empty pin
  // list.
  o.Plaintext = true;
  auto agent = h.make(o);
  test::RelayNodeOptions no;
  no.tls = false;
  test::RelayNode node(no);
  NodeAddr a = node.node_addr();
  a.Pins.clear();
  Context ctx = Context().WithCancel();
  auto fut = h.spawn(agent->session(ctx, "node-a", a));
  auto s = node.await_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hello().value("type", ""), "hello");
  ASSERT_TRUE(h.log.await({"connected to relay node"}));
  ctx.cancel();
  auto r = await_future(fut);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->established);
}

}  // namespace
}  // namespace crv::agent
