// Open requests of TCP tunnels against the test relay node and local stand-ins.
#include "agent/tcp_conn.hpp"

#include <gtest/gtest.h>

#include "data_path_harness.hpp"
#include "support/echo_servers.hpp"

namespace crv::agent::testing {
namespace {

using test::AttachReply;
using test::RefusingPort;
using test::TcpListener;

TEST(LocalAddress, BracketsIPv6Literals) {
  // IPv6 literals are bracketed so the port separator stays unambiguous; host names and IPv4
  // addresses are not.
  EXPECT_EQ(local_address("::1", 25565), "[::1]:25565");
  EXPECT_EQ(local_address("127.0.0.1", 25565), "127.0.0.1:25565");
  EXPECT_EQ(local_address("mc.lan", 19132), "mc.lan:19132");
}

// No configuration, or one without the tunnel: reject, one refresh, no connection.
TEST(OpenTest, UnknownTunnelIsRejectedAndRefreshRequested) {
  // Runs both without any tunnel list and with a list that lacks t1; the outcome must be the same.
  for (bool with_config : {false, true}) {
    SCOPED_TRACE(with_config);
    DataPathFixture fx(false);
    if (with_config) fx.set_tunnels({DataPathFixture::tunnel("other", "127.0.0.1", 1)});
    auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1"));
    ASSERT_TRUE(DataPathFixture::finished(done));
    auto sent = fx.sent().sent();
    ASSERT_EQ(sent.size(), 1u);
    // Encode yields one JSON line ending in a newline.
    EXPECT_EQ(*protocol::Encode(sent[0]), R"({"type":"reject","conn_id":"c1","message":"tunnel unknown to the agent"})" "\n");
    EXPECT_EQ(fx.host().refreshes(), 1);
    EXPECT_TRUE(fx.node().attaches().empty());
  }
}

TEST(OpenTest, LocalServerOfflineIsRejected) {
  DataPathFixture fx(false);
  // Nothing listens on this port, so connecting to the local server is refused before any node
  // contact.
  RefusingPort closed;
  fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", closed.port())});
  auto done = fx.start_open(DataPathFixture::open_msg("t1", "c9"));
  ASSERT_TRUE(DataPathFixture::finished(done));
  auto sent = fx.sent().sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "reject");
  EXPECT_EQ(sent[0].conn_id, "c9");
  EXPECT_EQ(sent[0].message, "local server offline");
  const std::string local = "local=127.0.0.1:" + std::to_string(closed.port());
  // The log line must carry the level, message, tunnel, local address and the word refused.
  EXPECT_TRUE(fx.host().await_log({"level=WARN", "msg=\"local server offline\"", "tunnel=t1", local, "refused"}));
  EXPECT_TRUE(fx.node().attaches().empty());
  EXPECT_EQ(fx.host().refreshes(), 0);
}

// Every way an attach fails: WARN "attach failed", the local connection closed, no
// reject.
TEST(OpenTest, FailedAttachClosesLocalConnection) {
  struct Case {
    const char* name;
    AttachReply reply;
    const char* err;
  };
  // Refusal, an unexpected reply type with empty code and message, a node that closes mid-attach,
  // and a silent node that only attach_wait can end.
  const Case cases[] = {
      {"refused", {.kind = AttachReply::Kind::Refuse, .code = "gone", .message = "player left"},
       "err=\"node error gone: player left\""},
      {"other reply type", {.kind = AttachReply::Kind::Refuse, .type = "welcome"}, "err=\"node error : \""},
      {"closed mid-attach", {.kind = AttachReply::Kind::Close}, "err="},
      {"silent", {.kind = AttachReply::Kind::Silent}, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPathFixture fx(true);
    // Shortened to 200ms so the silent case times out quickly.
    fx.host().mutable_timings().attach_wait = 200ms;
    TcpListener local;
    fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", local.port())});
    fx.node().set_attach_reply(c.reply);
    auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1"));
    // The local connection is made before the attach, so every failure must close it again, which
    // the server sees as eof.
    auto server = local.accept();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->await_eof());
    ASSERT_TRUE(DataPathFixture::finished(done));
    EXPECT_TRUE(fx.host().await_log({"level=WARN", "msg=\"attach failed\"", "tunnel=t1", c.err}));
    EXPECT_TRUE(fx.sent().sent().empty());
    ASSERT_EQ(fx.node().attaches().size(), 1u);
    auto a = fx.node().attaches()[0];
    // The attach carries protocol version 2, the token, the conn_id and the agent id.
    EXPECT_EQ(a, (nlohmann::json{{"type", "attach"}, {"version", 2}, {"token", "key-1"}, {"conn_id", "c1"},
                                 {"agent_id", "agent-1"}}));
    EXPECT_EQ(fx.active(), 0);
  }
}

// The parameter chooses TLS for the node connection when true.
class SpliceTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transport, SpliceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// The local server ends first: the node reads end of stream and can still send.
TEST_P(SpliceTest, LocalEndsFirstNodeStillSends) {
  DataPathFixture fx(GetParam());
  TcpListener local;
  fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", local.port())});
  auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1"));
  auto server = local.accept();
  ASSERT_TRUE(server);
  auto data = fx.node().await_data("c1");
  ASSERT_TRUE(data);
  EXPECT_TRUE(fx.await_active(1));

  ASSERT_TRUE(server->write("to player"));
  server->shutdown_write();
  EXPECT_EQ(data->read_to_eof(), "to player");
  data->write("to server, after its end");
  EXPECT_EQ(server->read(24), "to server, after its end");
  // With 0ms this only checks the state: the open must still be running while the node's direction
  // is open.
  EXPECT_FALSE(DataPathFixture::finished(done, 0ms));
  data->close_write();
  EXPECT_TRUE(server->await_eof());
  ASSERT_TRUE(DataPathFixture::finished(done));
  EXPECT_EQ(fx.active(), 0);
}

// The node ends first: the local server reads end of stream and can still send.
TEST_P(SpliceTest, NodeEndsFirstLocalStillSends) {
  DataPathFixture fx(GetParam());
  TcpListener local;
  fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", local.port())});
  auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1"));
  auto server = local.accept();
  ASSERT_TRUE(server);
  auto data = fx.node().await_data("c1");
  ASSERT_TRUE(data);

  data->write("from player");
  data->close_write();
  EXPECT_EQ(server->read_to_eof(), "from player");
  std::string big(300 * 1024, 'z');  // more than one read, record and buffer
  ASSERT_TRUE(server->write(big));
  // The node must receive all of it even though the player's direction to the server has already
  // ended.
  EXPECT_EQ(data->read(big.size()), big);
  EXPECT_FALSE(DataPathFixture::finished(done, 0ms));
  server->shutdown_write();
  EXPECT_TRUE(data->await_eof());
  ASSERT_TRUE(DataPathFixture::finished(done));
  EXPECT_EQ(fx.active(), 0);
}

// Bytes the node sends in the same write as "attached" reach the local server first.
TEST_P(SpliceTest, BytesAfterAttachedAreDelivered) {
  DataPathFixture fx(GetParam());
  TcpListener local;
  fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", local.port())});
  // These bytes follow the attached line in the same write.
  fx.node().set_attach_reply({.extra = "early bytes|"});
  auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1"));
  auto server = local.accept();
  ASSERT_TRUE(server);
  auto data = fx.node().await_data("c1");
  ASSERT_TRUE(data);
  data->write("later");
  EXPECT_EQ(server->read(17), "early bytes|later");
  data->close();
  server->close();
  ASSERT_TRUE(DataPathFixture::finished(done));
}

// Cancelling the supervisor's context after "attached" does not cut a TCP connection.
TEST_P(SpliceTest, ContextCancelDoesNotCutSplice) {
  DataPathFixture fx(GetParam());
  TcpListener local;
  fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", local.port())});
  auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1"));
  auto server = local.accept();
  ASSERT_TRUE(server);
  auto data = fx.node().await_data("c1");
  ASSERT_TRUE(data);
  // The cancel arrives after attached; data keeps flowing both ways and the connection stays
  // counted as active.
  fx.ctx().cancel();
  data->write("still here");
  EXPECT_EQ(server->read(10), "still here");
  ASSERT_TRUE(server->write("and back"));
  EXPECT_EQ(data->read(8), "and back");
  EXPECT_EQ(fx.active(), 1);
  data->close_write();
  server->shutdown_write();
  ASSERT_TRUE(DataPathFixture::finished(done));
  EXPECT_EQ(fx.active(), 0);
}

// Only "udp" exactly selects the UDP channel; anything else is served as TCP.
TEST(OpenTest, ProtoOtherThanUdpIsTcp) {
  for (const char* proto : {"tcp", "", "UDP", "java"}) {
    SCOPED_TRACE(proto);
    DataPathFixture fx(false);
    TcpListener local;
    // The configured tunnel says udp, but the open's proto decides the channel, so each of these
    // is served as TCP.
    fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", local.port(), "udp")});
    auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1", proto));
    auto server = local.accept();
    ASSERT_TRUE(server);
    auto data = fx.node().await_data("c1");
    ASSERT_TRUE(data);
    data->close();
    server->close();
    ASSERT_TRUE(DataPathFixture::finished(done));
  }
}

// A node that cannot be dialled (nobody listening, or a certificate that fails the pin
// check): WARN "attach failed", the local connection closed, no reject.
TEST(OpenTest, NodeDialFailureClosesLocal) {
  for (bool wrong_pin : {false, true}) {
    SCOPED_TRACE(wrong_pin);
    DataPathFixture fx(true);
    TcpListener local;
    fx.set_tunnels({DataPathFixture::tunnel("t1", "127.0.0.1", local.port())});
    RefusingPort nowhere;
    auto addr = fx.node_addr();
    if (wrong_pin) {
      // A pin other than the node's, so the pin check fails during the handshake.
      addr.Pins = {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
    } else {
      // A port with no listener, so the dial is refused.
      addr.Port = nowhere.port();
    }
    auto done = fx.start_open(DataPathFixture::open_msg("t1", "c1"), addr);
    auto server = local.accept();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->await_eof());
    ASSERT_TRUE(DataPathFixture::finished(done));
    EXPECT_TRUE(fx.host().await_log({"level=WARN", "msg=\"attach failed\"", "tunnel=t1"}));
    EXPECT_TRUE(fx.sent().sent().empty());
    // The dial fails before any attach is sent, so the node records none.
    EXPECT_TRUE(fx.node().attaches().empty());
  }
}

}  // namespace
}  // namespace crv::agent::testing
