// The node supervisor against the test relay node: back-off, refresh requests on stale
// configuration, the pin-failure wait, and cancellation.
#include <gtest/gtest.h>

#include "agent/session.hpp"
#include "engine_harness.hpp"
#include "support/relay_node.hpp"

namespace crv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineHarness;
using testing::await_future;
using testing::eventually;

// Runs agent->run_node, the loop that keeps reconnecting one node's session, against a relay node
// whose hello handler forces a chosen kind of failure, and reads the outcome from the log, the
// refresh flag and the jitter requests. Each test builds its own harness and agent, so option
// overrides such as jitter and timings apply only to that test. Each test cancels the context and
// awaits the future, so no loop outlives the test.
TEST(EngineSupervisor, ACancelledContextRunsNoSession) {
  EngineHarness h;
  auto agent = h.make(h.options());
  test::RelayNode node;
  Context ctx = Context().WithCancel();
  ctx.cancel();
  auto fut = h.spawn(agent->run_node(ctx, "node-a", node.node_addr()));
  ASSERT_TRUE(await_future(fut));
  // A context that is already cancelled makes run_node return without dialing the node or writing
  // a log line.
  EXPECT_EQ(node.session_count(), 0u);
  EXPECT_TRUE(h.log.lines().empty());
}

TEST(EngineSupervisor, StaleConfigErrorsAskForARefreshAndBackOffDoubling) {
  EngineHarness h;
  Options o = h.options();
  std::mutex mu;
  std::vector<Duration> jitter_asks;
  o.jitter = [&](Duration max) {
    std::lock_guard lock(mu);
    jitter_asks.push_back(max);
    // Returning zero jitter keeps each logged retry_in at the exact doubled value.
    return Duration::zero();
  };
  auto agent = h.make(o);
  test::RelayNode node;
  // A wrong_node error in reply to every hello makes each attempt fail in the same way.
  node.set_hello_handler([](const json&) {
    return std::optional<json>(json{{"type", "error"}, {"code", "wrong_node"}, {"message", "moved"}});
  });
  Context ctx = Context().WithCancel();
  auto fut = h.spawn(agent->run_node(ctx, "node-a", node.node_addr()));

  // Initial back-off 5 ms, doubled before the first wait: 10, 20, 40, then the 40 ms cap.
  ASSERT_TRUE(h.log.await({"retry_in=40ms"}, 2));
  ctx.cancel();
  ASSERT_TRUE(await_future(fut));
  // A wrong_node error counts as stale configuration, so a refresh is left pending.
  EXPECT_TRUE(agent->take_refresh());
  auto first = h.log.find({"level=WARN"});
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("msg=\"node session ended; reconnecting\" node=node-a err=\"node error wrong_node: moved\" "
                        "retry_in=10ms"),
            std::string::npos)
      << *first;
  // Exactly one 20 ms line shows each wait doubles once rather than repeating a value.
  EXPECT_EQ(h.log.count({"retry_in=20ms"}), 1u);
  std::lock_guard lock(mu);
  ASSERT_GE(jitter_asks.size(), 3u);
  // The jitter hook is asked for at most a quarter of the wait about to start: 10 ms / 4 on the
  // first retry, then 20 ms / 4.
  EXPECT_EQ(jitter_asks[0], Duration(10ms) / 4);
  EXPECT_EQ(jitter_asks[1], Duration(20ms) / 4);
}

TEST(EngineSupervisor, OtherNodeErrorsDoNotAskForARefresh) {
  EngineHarness h;
  auto agent = h.make(h.options());
  test::RelayNode node;
  node.set_hello_handler([](const json&) {
    return std::optional<json>(json{{"type", "error"}, {"code", "busy"}, {"message", "later"}});
  });
  Context ctx = Context().WithCancel();
  auto fut = h.spawn(agent->run_node(ctx, "node-a", node.node_addr()));
  ASSERT_TRUE(h.log.await({"node error busy: later"}, 2));
  ctx.cancel();
  ASSERT_TRUE(await_future(fut));
  // A busy error, unlike wrong_node, leaves no refresh pending.
  EXPECT_FALSE(agent->take_refresh());
}

TEST(EngineSupervisor, APinFailureRefetchesAndWaitsForTheNextFetch) {
  EngineHarness h;
  auto agent = h.make(h.options());  // pin wait: 10 s
  test::RelayNode node;
  NodeAddr a = node.node_addr();
  a.Pins = {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  Context ctx = Context().WithCancel();
  auto fut = h.spawn(agent->run_node(ctx, "node-a", a));

  // A pin failure is logged at error level, with the host and the pin actually received, instead
  // of as an ordinary reconnect warning.
  ASSERT_TRUE(h.log.await({"level=ERROR",
                           "msg=\"relay node refused: TLS pin check failed; refetching the config before retrying\" "
                           "node=node-a err=\"TLS pin mismatch for relay.test: got " +
                               node.pin()}));
  ASSERT_TRUE(eventually([&] { return agent->take_refresh(); }));
  // Waiting for the fetch: no "reconnecting" line yet, however long this takes.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.log.count({"node session ended; reconnecting"}), 0u);

  // The next successful fetch, with the right pin for the same address, ends the wait;
  // the ordinary back-off follows, then a session that succeeds.
  auto cfg = std::make_shared<RemoteConfig>();
  cfg->Nodes = {{"node-a", node.node_addr()}};
  agent->store_config(cfg);
  // Storing a configuration with the right pin and then marking the fetch as done stands for the
  // successful fetch the loop is waiting on.
  agent->mark_fetched();
  // After the wait the ordinary back-off starts from its first 10 ms step, and the warning still
  // names the pin mismatch as the cause.
  ASSERT_TRUE(h.log.await({"level=WARN", "node session ended; reconnecting", "TLS pin mismatch", "retry_in=10ms"}));
  ASSERT_TRUE(node.await_session());
  ASSERT_TRUE(h.log.await({"connected to relay node"}));
  ctx.cancel();
  ASSERT_TRUE(await_future(fut));
}

TEST(EngineSupervisor, CancellationDuringTheWaitsEndsAtOnceWithoutAnotherLine) {
  for (bool pin_wait : {false, true}) {
    EngineHarness h;
    Options o = h.options();
    // Waits of ten minutes or more mean the future can only finish this quickly if cancellation
    // cuts the wait short.
    o.timings.backoff_initial = 10min;
    o.timings.backoff_max = 20min;
    auto agent = h.make(o);
    test::RelayNode node;
    NodeAddr a = node.node_addr();
    if (pin_wait) {
      a.Pins.clear();  // NoPinsError
    } else {
      // A bye in reply to hello takes the ordinary back-off path, logged at warning level; a
      // missing pin takes the pin wait, logged at error level.
      node.set_hello_handler([](const json&) { return std::optional<json>(json{{"type", "bye"}}); });
    }
    Context ctx = Context().WithCancel();
    auto fut = h.spawn(agent->run_node(ctx, "node-a", a));
    ASSERT_TRUE(h.log.await({pin_wait ? "level=ERROR" : "level=WARN"}));
    const auto lines = h.log.lines().size();
    ctx.cancel();
    ASSERT_TRUE(await_future(fut)) << pin_wait;
    // An unchanged line count shows cancellation ended the wait without logging another line.
    EXPECT_EQ(h.log.lines().size(), lines) << pin_wait;
  }
}

}  // namespace
}  // namespace crv::agent
