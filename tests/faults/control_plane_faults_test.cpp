// A control plane misbehaving: down, slow, failing, talking nonsense, answering far too
// much, or rejecting the key. The agent backs off and keeps the tunnels it serves; a
// rejected key stops the supervisors until the next good fetch.
#include <fstream>

#include <gtest/gtest.h>

#include "faults/fault_world.hpp"

namespace crv::faults {
namespace {

using test::Answer;

TEST(ControlPlaneFaults, FailingFetchesBackOffAndKeepTheTunnels) {
  // A valid document of 5 MiB: the client stops reading at 4 MiB.
  std::string big = R"({"refresh_seconds":3600,"padding":")" + std::string(5 << 20, 'p') + "\"}";
  struct Case {
    const char* name;
    Answer answer;
    bool one_request_per_fetch = true;  // a redirect makes several
  };
  const std::vector<Case> cases = {
      {"500 with an error body", Answer::Error(500, "boom", "internal trouble")},
      {"503 without a body", Answer{.status = 503}},
      {"garbage", Answer::Json(200, "<html>this is not json")},
      {"a document of the wrong shape", Answer::Json(200, R"({"tunnels":"none","nodes":[1]})")},
      {"5 MiB", Answer::Json(200, big)},
      {"an answer cut off", Answer{.status = 200, .body = R"({"refresh_seconds":60,"tunnels":[]})", .cut_after = 9}},
      {"slower than the fetch limit", Answer{.status = 200, .body = "{}", .delay = 2s}},
      {"a redirect loop", Answer::Redirect(302, "/agent/v1/config"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::atomic<int> good{0};
    w.options.OnConfig = [&](const agent::RemoteConfig&) { ++good; };
    w.options.timings.fetch_limit = 300ms;
    auto s0 = w.start();
    ASSERT_TRUE(s0);
    ASSERT_TRUE(eventually([&] { return good == 1; }));
    const auto before = w.cp.count("GET", "/agent/v1/config");

    w.cp.script("GET", "/agent/v1/config", c.answer);
    w.agent->request_refresh();
    ASSERT_TRUE(w.h.log.await({"level=WARN", "msg=\"config fetch failed; keeping current tunnels\""}, 4, 20s));
    EXPECT_FALSE(s0->closed());
    EXPECT_EQ(w.node().session_count(), 1u);
    EXPECT_TRUE(w.tcp_player_served());
    EXPECT_EQ(good, 1);

    // Each wait is at least the back-off: 10, 20, 40, 40 ms in these timings.
    auto reqs = w.cp.requests("GET", "/agent/v1/config");
    ASSERT_GE(reqs.size(), before + 4);
    const std::vector<std::chrono::milliseconds> floor = {10ms, 20ms, 40ms};
    for (std::size_t i = 0; c.one_request_per_fetch && i < floor.size(); ++i) {
      const auto gap = reqs[before + i + 1].at - reqs[before + i].at;
      EXPECT_GE(gap, floor[i]) << "wait " << i;
    }

    // The control plane recovers: the next fetch succeeds and nothing restarted.
    w.cp.clear_scripts();
    ASSERT_TRUE(eventually([&] { return good >= 2; }));
    EXPECT_EQ(w.node().session_count(), 1u);
    EXPECT_TRUE(w.tcp_player_served());
    EXPECT_TRUE(w.stop());
  }
}

// Down from the start: the cached configuration serves the tunnels meanwhile.
TEST(ControlPlaneFaults, DownAtStartTheCacheServes) {
  World w;
  test::RefusingPort down;
  w.h.write_identity("http://127.0.0.1:" + std::to_string(down.port()));
  {
    std::ofstream(w.h.cache_path()) << agent::encode_config(w.doc);
  }
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(w.h.log.await({"level=WARN", "msg=\"config fetch failed; keeping current tunnels\""}, 3));
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_EQ(w.cp.count("GET", "/agent/v1/config"), 0u);
  EXPECT_TRUE(w.stop());
}

// A rejected key stops every supervisor but cuts no spliced player; the next good
// fetch brings the supervisors back.
TEST(ControlPlaneFaults, RejectedKeyStopsSupervisorsUntilTheNextGoodFetch) {
  World w;
  auto s0 = w.start();
  ASSERT_TRUE(s0);
  auto player = test::TestSocket::connect(w.tcp_pub.tcp);
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->write("one"));
  ASSERT_EQ(player->read(3), "one");

  w.cp.push("GET", "/agent/v1/config", Answer::Error(401, "revoked", "key revoked"));
  w.agent->request_refresh();
  ASSERT_TRUE(w.h.log.await({"level=ERROR", "rejected this agent's key"}));
  EXPECT_TRUE(s0->await_closed());
  EXPECT_TRUE(w.agent->running_nodes().empty());
  ASSERT_TRUE(player->write("two"));  // the spliced player is not cut
  EXPECT_EQ(player->read(3), "two");

  w.agent->request_refresh();  // cuts the long wait short; the next answer is good
  ASSERT_TRUE(w.node().await_session(1));
  EXPECT_EQ(w.agent->running_nodes().size(), 1u);
  EXPECT_TRUE(w.tcp_player_served());
  player->shutdown_write();
  EXPECT_TRUE(player->read_to_eof());
  EXPECT_TRUE(eventually([&] { return w.active() == 0; }));
  EXPECT_TRUE(w.stop());
}

}  // namespace
}  // namespace crv::faults
