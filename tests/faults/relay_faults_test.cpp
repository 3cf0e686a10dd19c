// A relay node misbehaving: closing connections at the worst moments, sending
// garbage, stalling its handshake. The agent must end what broke, keep what did not,
// and come back.
#include <gtest/gtest.h>

#include "faults/fault_world.hpp"

namespace crv::faults {
namespace {

using nlohmann::json;

// The node closes the control connection: the agent reconnects, and a player spliced
// before (whose connection outlives the session) goes on.
TEST(RelayFaults, ControlConnectionClosedByTheNode) {
  World w;
  auto s0 = w.start();
  ASSERT_TRUE(s0);
  auto player = test::TestSocket::connect(w.tcp_pub.tcp);
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->write("before"));
  ASSERT_EQ(player->read(6), "before");

  s0->close();
  ASSERT_TRUE(w.h.log.await({"level=WARN", "msg=\"node session ended; reconnecting\"", "node=n1"}));
  auto s1 = w.node().await_session(1);
  ASSERT_TRUE(s1);

  ASSERT_TRUE(player->write("after"));
  EXPECT_EQ(player->read(5), "after");
  EXPECT_TRUE(w.tcp_player_served());  // announced on the new session
  player->shutdown_write();
  EXPECT_TRUE(player->read_to_eof());
  EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
  EXPECT_TRUE(w.stop());
}

// What the node sends on the control connection after the welcome, and whether the
// session survives it. A session that ends is followed by a new one.
TEST(RelayFaults, BadControlInput) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"not JSON", "this is not json\n", true},
      {"a JSON value that is not an object", "[1,2,3]\n", true},
      {"binary junk", std::string("\x00\xff\x01{\x80\n", 6), true},
      {"a line over 4096 bytes", std::string(5000, 'x') + "\n", true},
      {"an object line over 4096 bytes", R"({"type":"ping","ts":")" + std::string(5000, '1') + "\"}\n", true},
      {"a field of the wrong type", R"({"type":"ping","ts":"soon"})" "\n", true},
      {"an unknown message type", R"({"type":"surprise","x":1})" "\n", false},
      {"a second welcome", R"({"type":"welcome","version":2})" "\n", false},
      {"an object without a type", "{}\n", true},
      {"null", "null\n", true},
      {"an empty line", "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto s0 = w.start();
    ASSERT_TRUE(s0);
    s0->send_raw(c.bytes);
    if (c.ends) {
      EXPECT_TRUE(s0->await_closed());
      ASSERT_TRUE(w.node().await_session(1));
      EXPECT_TRUE(w.h.log.await({"msg=\"node session ended; reconnecting\""}));
    } else {
      // Still alive: a ping right after is answered on the same session.
      s0->send(json{{"type", "ping"}, {"ts", 77}});
      auto pong = s0->await_type("pong");
      ASSERT_TRUE(pong);
      EXPECT_EQ((*pong)["ts"], 77);
      EXPECT_EQ(w.node().session_count(), 1u);
    }
    EXPECT_TRUE(w.tcp_player_served());
    EXPECT_TRUE(w.stop());
  }
}

// Garbage before the welcome: the greeting fails and the supervisor tries again.
TEST(RelayFaults, GarbageInsteadOfAWelcome) {
  World w;
  std::atomic<int> hellos{0};
  w.node().set_hello_handler([&](const json&) -> std::optional<json> {
    if (hellos++ == 0) return json{{"type", "welcome"}, {"version", "two"}};  // wrong type of field
    return std::nullopt;  // fall back to silence: the second attempt is answered below
  });
  w.options.timings.hello_deadline = 300ms;
  ASSERT_TRUE(w.start());
  // The first attempt fails to decode, the second waits out the greeting limit.
  ASSERT_TRUE(w.h.log.await({"msg=\"node session ended; reconnecting\""}, 2));
  w.node().set_hello_handler([&](const json&) -> std::optional<json> { return w.node().default_welcome(); });
  ASSERT_TRUE(w.h.log.await({"msg=\"connected to relay node\""}));
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_TRUE(w.stop());
}

// The node accepts TCP but never starts TLS: the dial limit ends each attempt and the
// supervisor keeps trying; once a node answers again the tunnel is served.
TEST(RelayFaults, StalledTlsHandshakeHitsTheDialLimit) {
  World w;
  test::TcpListener stalled;  // connections complete in the backlog, nothing is ever said
  w.doc.Nodes = std::map<std::string, agent::NodeAddr>{
      {"n1", agent::NodeAddr{.Host = w.node().server_name(), .Port = stalled.port(), .IPv4 = "127.0.0.1",
                             .Pins = {w.node().pin()}}}};
  w.options.timings.node_dial = 200ms;
  w.cp.set_config(w.doc);
  w.agent = w.h.make(w.options);
  ASSERT_TRUE(w.agent);
  w.ctx = Context::Background().WithCancel();
  w.run = w.h.spawn(w.agent->run(w.ctx));
  ASSERT_TRUE(w.h.log.await({"level=WARN", "msg=\"node session ended; reconnecting\"", "node=n1"}, 2));
  EXPECT_EQ(w.node().session_count(), 0u);

  // The control plane moves the node to its real port.
  w.doc.Nodes = std::map<std::string, agent::NodeAddr>{{"n1", w.node().node_addr()}};
  w.cp.set_config(w.doc);
  w.agent->request_refresh();
  ASSERT_TRUE(w.node().await_session(0));
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_TRUE(w.stop());
}

// A scripted open for a TCP tunnel whose local server the test drives; returns the
// node's side of the data connection and the local server's side of the connection.
struct Spliced {
  test::DataConn data;
  test::TestSocket local;
};
std::optional<Spliced> splice_one(World& w, test::ControlSession& s, test::TcpListener& local,
                                  const std::string& conn) {
  s.send(json{{"type", "open"}, {"tunnel_id", "t-local"}, {"conn_id", conn}, {"proto", "tcp"}});
  auto l = local.accept();
  if (!l) return std::nullopt;
  auto d = w.node().await_data(conn);
  if (!d) return std::nullopt;
  return Spliced{*d, std::move(*l)};
}

// The node drops a data connection in the middle of a splice, with a TLS close-notify
// or with none: the local server sees its connection end, and `active` returns to 0.
TEST(RelayFaults, DataConnectionDroppedMidSplice) {
  World w;
  test::TcpListener local;
  w.doc.Tunnels.push_back(tunnel("t-local", "tcp", local.port()));
  auto s = w.start();
  ASSERT_TRUE(s);
  for (bool orderly : {true, false}) {
    SCOPED_TRACE(orderly);
    auto sp = splice_one(w, *s, local, orderly ? "c-orderly" : "c-abrupt");
    ASSERT_TRUE(sp);
    sp->data.write("to the server");
    EXPECT_EQ(sp->local.read(13), "to the server");
    ASSERT_TRUE(sp->local.write("to the player"));
    EXPECT_EQ(sp->data.read(13), "to the player");
    EXPECT_EQ(w.active(), 1);
    if (orderly) {
      sp->data.close_write();
    } else {
      sp->data.close();  // no close-notify: the agent reads a truncated stream
    }
    EXPECT_TRUE(sp->local.await_eof());  // the end is passed on to the local server
    sp->local.close();                   // which ends its side, as game servers do
    EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
  }
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_TRUE(w.stop());
}

// Frames a node might break a UDP channel with. Each ends that channel (its flows
// closed, `active` back to 0); the next channel works.
TEST(RelayFaults, BadFramesEndTheUdpChannel) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto header = [](std::uint8_t kind, std::uint32_t flow, std::uint16_t len) {
    return std::string{static_cast<char>(kind), static_cast<char>(flow >> 24), static_cast<char>(flow >> 16),
                       static_cast<char>(flow >> 8), static_cast<char>(flow), static_cast<char>(len >> 8),
                       static_cast<char>(len)};
  };
  const std::vector<Case> cases = {
      {"unknown kind 3", header(3, 1, 0)},
      {"unknown kind 0", header(0, 1, 2) + "ab"},
      {"length over 8192", header(1, 1, 8193) + std::string(8193, 'x')},
      {"a header cut short", header(1, 1, 4).substr(0, 3)},
      {"a payload cut short", header(1, 1, 100) + std::string(10, 'y')},
  };
  World w;
  auto s = w.start();
  ASSERT_TRUE(s);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conn = "u" + std::to_string(n++);
    s->send(json{{"type", "open"}, {"tunnel_id", "t-udp"}, {"conn_id", conn}, {"proto", "udp"}});
    auto d = w.node().await_data(conn);
    ASSERT_TRUE(d);
    d->send_frame(1, 5, "live flow");
    auto back = d->read_frame();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload, "live flow");
    EXPECT_EQ(w.active(), 1);
    d->write(c.bytes);
    if (std::string_view(c.name).find("cut short") != std::string_view::npos) d->close_write();
    EXPECT_TRUE(d->await_eof());  // the agent closed the channel
    EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
    d->close();
  }
  test::UdpClient player;
  player.send_to(w.udp_pub.udp, "still served");
  EXPECT_EQ(player.recv(), "still served");
  EXPECT_TRUE(w.stop());
}

// The node goes away mid-attach and mid-splice at once: the node process dies. The
// agent's players end, `active` returns to 0, and a node that comes back on the same
// port with the same certificate is served again.
TEST(RelayFaults, NodeRestartsOnItsAddress) {
  World w;
  auto s = w.start();
  ASSERT_TRUE(s);
  auto player = test::TestSocket::connect(w.tcp_pub.tcp);
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->write("x"));
  ASSERT_EQ(player->read(1), "x");
  EXPECT_EQ(w.active(), 1);

  w.restart_node();
  EXPECT_TRUE(player->await_eof());
  EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
  ASSERT_TRUE(w.node().await_session(0, 20s));
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_TRUE(w.stop());
}

}  // namespace
}  // namespace crv::faults
