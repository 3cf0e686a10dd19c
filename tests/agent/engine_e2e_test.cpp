// The whole engine against the test relay node in relay mode: players connect to the
// node's public ports, the node announces them on the agent's control session, and
// the agent (TLS, checked by the node's pin) joins them to local echo servers.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "engine_harness.hpp"
#include "support/echo_servers.hpp"
#include "support/relay_node.hpp"

namespace crv::agent::testing {
namespace {

RemoteTunnel local_tunnel(std::string id, std::string proto, std::uint16_t port) {
  RemoteTunnel t;
  t.ID = std::move(id);
  t.Proto = std::move(proto);
  t.LocalHost = "127.0.0.1";
  t.LocalPort = port;
  t.HomeNode = "n1";
  t.Status = "active";
  return t;
}

TEST(EngineE2E, PlayersReachLocalServersThroughTheRelay) {
  test::RelayNode node;  // TLS
  const auto tcp_public = node.add_tunnel("t-tcp", "tcp");
  const auto udp_public = node.add_tunnel("t-udp", "udp");
  test::TcpEchoServer tcp_echo;
  test::UdpEchoServer udp_echo;

  RemoteConfig doc;
  doc.Tunnels = {local_tunnel("t-tcp", "tcp", tcp_echo.port()), local_tunnel("t-udp", "udp", udp_echo.port())};
  NodeAddr n1;
  n1.Host = node.server_name();
  n1.IPv4 = "127.0.0.1";
  n1.Port = node.port();
  n1.Pins = {node.pin()};
  doc.Nodes = {{"n1", n1}};
  doc.RefreshSeconds = 3600;

  EngineHarness h;
  Options o = h.options();
  o.fetch = [doc](Context) -> asio::awaitable<Result<RemoteConfig>> { co_return doc; };
  auto agent = h.make(std::move(o));
  ASSERT_TRUE(agent);
  Context ctx = Context::Background().WithCancel();
  auto run = h.spawn(agent->run(ctx));

  auto session = node.await_session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->hello()["token"], "key-1");
  EXPECT_EQ(session->hello()["agent_id"], "agent-1");
  EXPECT_TRUE(h.log.await({"msg=\"connected to relay node\""}));

  // A TCP player, with a half-close at the end: the echo server's answer still comes
  // back after the player ended its side.
  {
    auto player = test::TestSocket::connect(tcp_public.tcp);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->write("ping over tls"));
    EXPECT_EQ(player->read(13), "ping over tls");
    std::string big(200 * 1024, 'q');
    ASSERT_TRUE(player->write(big));
    player->shutdown_write();
    EXPECT_EQ(player->read_to_eof(), big);
  }

  // Two UDP players: each gets its own answers.
  test::UdpClient a, b;
  a.send_to(udp_public.udp, "from a");
  EXPECT_EQ(a.recv(), "from a");
  b.send_to(udp_public.udp, "from b");
  EXPECT_EQ(b.recv(), "from b");
  a.send_to(udp_public.udp, "again a");
  EXPECT_EQ(a.recv(), "again a");
  EXPECT_EQ(udp_echo.peers().size(), 2u);

  EXPECT_EQ(node.stats().spliced, 1u);
  EXPECT_TRUE(node.rejects().empty());
  ASSERT_EQ(node.attaches().size(), 2u);
  for (const auto& at : node.attaches()) {
    EXPECT_EQ(at["token"], "key-1");
    EXPECT_EQ(at["version"], 2);
  }

  ctx.cancel();
  EXPECT_TRUE(await_future(run));
}

}  // namespace
}  // namespace crv::agent::testing
