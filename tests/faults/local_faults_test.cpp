// Local game servers misbehaving (refusing, resetting, never reading) and a node
// flooding the agent with open requests. Each fault stays with its own player.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "faults/fault_world.hpp"

namespace crv::faults {
namespace {

using nlohmann::json;

struct LocalWorld : World {
  LocalWorld() {
    local_pub = node().add_tunnel("t-local", "tcp");
    doc.Tunnels.push_back(tunnel("t-local", "tcp", local.port()));
  }
  test::TcpListener local;
  test::RelayNode::PublicPorts local_pub;
};

TEST(LocalFaults, RefusingServerGetsARejectAndThePlayerIsClosed) {
  World w;
  test::RefusingPort refusing;
  auto pub = w.node().add_tunnel("t-off", "tcp");
  w.doc.Tunnels.push_back(tunnel("t-off", "tcp", refusing.port()));
  ASSERT_TRUE(w.start());
  auto player = test::TestSocket::connect(pub.tcp);
  ASSERT_TRUE(player);
  EXPECT_TRUE(player->await_eof());
  ASSERT_TRUE(eventually([&] { return w.node().rejects().size() == 1; }));
  EXPECT_EQ(w.node().rejects()[0]["message"], "local server offline");
  EXPECT_TRUE(w.h.log.await({"level=WARN", "msg=\"local server offline\"", "tunnel=t-off"}));
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
}

// The local server resets the connection: the player's connection ends, `active`
// returns to 0, other players are served.
TEST(LocalFaults, ResettingServerEndsOnlyItsPlayer) {
  LocalWorld w;
  ASSERT_TRUE(w.start());
  auto player = test::TestSocket::connect(w.local_pub.tcp);
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->write("hello server"));
  auto conn = w.local.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read(12), "hello server");
  conn->reset();
  EXPECT_TRUE(player->await_eof());
  player->close();
  EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_TRUE(w.stop());
}

// The local server accepts and never reads: the player's bytes back up to the player
// (nothing buffers without bound), other players are served meanwhile, and the
// connection ends once the server closes.
TEST(LocalFaults, ServerThatNeverReadsHoldsOnlyItsOwnPlayer) {
  LocalWorld w;
  ASSERT_TRUE(w.start());
  auto player = test::TestSocket::connect(w.local_pub.tcp);
  ASSERT_TRUE(player);
  auto conn = w.local.accept();
  ASSERT_TRUE(conn);

  // 64 MiB is more than every buffer on the way holds together; the write stops
  // short because the server reads nothing.
  const std::string flood(64 << 20, 'f');
  EXPECT_FALSE(player->write(flood, 3s));
  EXPECT_EQ(w.active(), 1);
  EXPECT_TRUE(w.tcp_player_served());  // others go on meanwhile

  conn->close();
  EXPECT_TRUE(player->await_eof());
  player->close();
  EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
  EXPECT_TRUE(w.stop());
}

// 10,000 open messages in one burst, half for a tunnel the agent does not know and
// half for one whose local server refuses: every one is answered with its reject, the
// control session stays alive and answers pings, and players are still served.
TEST(LocalFaults, TenThousandOpensInOneBurst) {
  World w;
  test::RefusingPort refusing;
  w.doc.Tunnels.push_back(tunnel("t-off", "tcp", refusing.port()));
  w.options.Logger = w.h.log.logger(LevelInfo);
  auto s = w.start();
  ASSERT_TRUE(s);

  constexpr int kOpens = 10000;
  std::string burst;
  for (int i = 0; i < kOpens; ++i) {
    burst += json{{"type", "open"}, {"tunnel_id", i % 2 ? "t-off" : "t-unknown"}, {"conn_id", "c" + std::to_string(i)},
                  {"proto", "tcp"}}
                 .dump() +
             "\n";
  }
  const auto t0 = std::chrono::steady_clock::now();
  s->send_raw(burst);
  std::size_t rejects = 0;
  for (int tries = 0; tries < 600 && rejects < kOpens; ++tries) {
    std::this_thread::sleep_for(50ms);
    rejects = w.node().rejects().size();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(rejects, static_cast<std::size_t>(kOpens));
  std::printf("10000 opens answered in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  std::size_t unknown = 0, offline = 0;
  for (const auto& r : w.node().rejects()) {
    const std::string m = r.value("message", "");
    unknown += m == "tunnel unknown to the agent";
    offline += m == "local server offline";
  }
  EXPECT_EQ(unknown, static_cast<std::size_t>(kOpens / 2));
  EXPECT_EQ(offline, static_cast<std::size_t>(kOpens / 2));
  EXPECT_EQ(w.h.log.count({"msg=\"local server offline\""}), static_cast<std::size_t>(kOpens / 2));

  s->send(json{{"type", "ping"}, {"ts", 1}});
  EXPECT_TRUE(s->await_type("pong"));
  EXPECT_FALSE(s->closed());
  EXPECT_EQ(w.node().session_count(), 1u);
  EXPECT_EQ(w.active(), 0);
  EXPECT_TRUE(w.tcp_player_served());
  std::printf("config fetches during the burst: %zu\n", w.cp.count("GET", "/agent/v1/config"));
  EXPECT_TRUE(w.stop());
}

}  // namespace
}  // namespace crv::faults
