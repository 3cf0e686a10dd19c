// The main loop: cache at start, fetch outcomes, reconciliation against live relay
// nodes, a rejected key, and a clean stop.
#include <deque>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/client.hpp"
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

RemoteTunnel tunnel(std::string id, std::string home) {
  RemoteTunnel t;
  t.ID = std::move(id);
  t.Proto = "java";
  t.LocalHost = "127.0.0.1";
  t.LocalPort = 25565;
  t.HomeNode = std::move(home);
  t.Status = "active";
  return t;
}

// Answers the main loop's fetches from a queue the test fills; with nothing queued a
// fetch waits (until its context ends).
class ScriptedFetch {
 public:
  void push(Result<RemoteConfig> r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  ConfigFetcher fetcher() {
    return [this](Context ctx) { return fetch(std::move(ctx)); };
  }

 private:
  asio::awaitable<Result<RemoteConfig>> fetch(Context ctx) {
    {
      std::lock_guard lock(mu_);
      ++calls_;
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          auto r = std::move(queue_.front());
          queue_.pop_front();
          co_return r;
        }
      }
      if (co_await sleep_for(ctx, 2ms) == WaitEnd::canceled) co_return fail(errorf("reach test: {}", ctx.err()));
    }
  }

  mutable std::mutex mu_;
  std::deque<Result<RemoteConfig>> queue_;
  int calls_ = 0;
};

struct RunFixture {
  EngineHarness h;
  ScriptedFetch fetch;
  std::shared_ptr<Agent> agent;
  Context ctx = Context().WithCancel();
  std::future<Status> run;
  std::mutex mu;
  std::vector<RemoteConfig> seen;  // OnConfig

  void start(Options o) {
    o.fetch = fetch.fetcher();
    o.OnConfig = [this](const RemoteConfig& c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
    };
    agent = h.make(std::move(o));
    run = h.spawn(agent->run(ctx));
  }
  void start() { start(h.options()); }
  std::size_t configs_seen() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Stops the loop and checks that it returned the cancellation with nothing left.
  void stop() {
    ctx.cancel();
    auto r = await_future(run);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(is(r->error(), ErrCanceled)) << r->error().message();
    EXPECT_TRUE(agent->running_nodes().empty());
  }
};

TEST(EngineRun, TheCacheServesBeforeTheFirstFetchAndStopLeavesNothingRunning) {
  RunFixture f;
  test::RelayNode node;
  RemoteConfig cached;
  cached.Tunnels = {tunnel("t1", "node-a")};
  cached.Nodes = {{"node-a", node.node_addr()}};
  {
    std::ofstream(f.h.cache_path()) << encode_config(cached);
  }
  f.start();  // no fetch answers yet
  ASSERT_TRUE(f.h.log.await({"level=INFO", "msg=\"corvane relay agent starting\" agent=agent-1 "
                                           "api=http://127.0.0.1:9 version=9.9.9-test"}));
  auto s = node.await_session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.agent->config());
  EXPECT_EQ(*f.agent->config(), cached);
  ASSERT_TRUE(f.h.log.await({"connected to relay node"}));

  // The first fetch brings the same node: its supervisor is not restarted.
  f.fetch.push(cached);
  ASSERT_TRUE(eventually([&] { return f.configs_seen() == 1; }));
  EXPECT_EQ(node.session_count(), 1u);
  EXPECT_FALSE(s->closed());

  f.stop();
  EXPECT_TRUE(s->await_closed());
}

TEST(EngineRun, AFetchIsStoredCachedAndReconciledPinsAloneKeepAPortChangeReplaces) {
  RunFixture f;
  test::RelayNode a, b, b2;
  RemoteConfig c1;
  c1.Tunnels = {tunnel("ta", "node-a"), tunnel("tb", "node-b"), tunnel("tc", "node-a")};
  c1.Nodes = {{"node-a", a.node_addr()}, {"node-b", b.node_addr()}};
  c1.RefreshSeconds = 600;
  f.fetch.push(c1);
  f.start();

  auto sa = a.await_session();
  auto sb = b.await_session();
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(eventually([&] { return f.configs_seen() == 1; }));
  EXPECT_EQ(f.agent->running_nodes().size(), 2u);
  {
    std::ifstream in(f.h.cache_path());
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), encode_config(c1));
  }
  EXPECT_TRUE(f.h.log.await({"level=DEBUG", "msg=tunnels", "java ta -> 127.0.0.1:25565 (active) []"}));

  // Node a: another pin list, same address. Node b: same name and host, other port.
  RemoteConfig c2 = c1;
  c2.Nodes["node-a"].Pins.insert(c2.Nodes["node-a"].Pins.begin(), "sha256/BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=");
  c2.Nodes["node-b"] = b2.node_addr();
  f.fetch.push(c2);
  f.agent->request_refresh();  // cuts the 10-minute wait short

  ASSERT_TRUE(b2.await_session());
  EXPECT_TRUE(sb->await_closed());
  ASSERT_TRUE(eventually([&] { return f.configs_seen() == 2; }));
  EXPECT_EQ(*f.agent->config(), c2);
  EXPECT_FALSE(sa->closed());
  EXPECT_EQ(a.session_count(), 1u);
  auto running = f.agent->running_nodes();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running.at("node-b").Port, b2.node_addr().Port);
  // The kept supervisor's record is the address it started with; its dials take the
  // newest pins from the current configuration.
  EXPECT_EQ(running.at("node-a").Pins, c1.Nodes["node-a"].Pins);

  // A document without tunnels stops every supervisor and logs an empty list.
  RemoteConfig c3;
  f.fetch.push(c3);
  f.agent->request_refresh();
  EXPECT_TRUE(sa->await_closed());
  ASSERT_TRUE(eventually([&] { return f.agent->running_nodes().empty(); }));
  EXPECT_TRUE(f.h.log.await({"level=DEBUG", "msg=tunnels list=[]"}));
  f.stop();
}

TEST(EngineRun, ARejectedKeyStopsTheSupervisorsUntilTheNextGoodFetch) {
  RunFixture f;
  test::RelayNode node;
  RemoteConfig c;
  c.Tunnels = {tunnel("t1", "node-a")};
  c.Nodes = {{"node-a", node.node_addr()}};
  f.fetch.push(c);
  f.start();
  auto s1 = node.await_session();
  ASSERT_TRUE(s1);

  f.fetch.push(fail(APIError{401, "revoked", "agent key revoked"}.ToError()));
  f.agent->request_refresh();
  ASSERT_TRUE(f.h.log.await({"level=ERROR",
                             "msg=\"the control plane rejected this agent's key (revoked or rotated elsewhere); run "
                             "`corvane-relay-agent claim` again\" err=\"agent key revoked (revoked, HTTP 401)\""}));
  EXPECT_TRUE(s1->await_closed());
  ASSERT_TRUE(eventually([&] { return f.agent->running_nodes().empty(); }));
  EXPECT_TRUE(f.agent->config());  // the document stays

  // The 5-minute wait is cut short by a refresh; the good fetch starts the node again.
  f.fetch.push(c);
  f.agent->request_refresh();
  ASSERT_TRUE(node.await_session(1));
  EXPECT_EQ(f.agent->running_nodes().size(), 1u);
  f.stop();
}

TEST(EngineRun, OtherFetchFailuresKeepTheCurrentTunnels) {
  RunFixture f;
  test::RelayNode node;
  RemoteConfig c;
  c.Tunnels = {tunnel("t1", "node-a"), tunnel("t2", "elsewhere")};
  c.Nodes = {{"node-a", node.node_addr()}};
  f.fetch.push(c);
  f.start();
  auto s = node.await_session();
  ASSERT_TRUE(s);
  EXPECT_TRUE(f.h.log.await({"level=WARN", "msg=\"tunnel's home node is not in the config\" tunnel=t2 node=elsewhere"}));

  // Three failures in a row, retried on the back-off alone (10, 20, 40 ms).
  for (int i = 0; i < 3; ++i) f.fetch.push(fail(APIError{503}.ToError()));
  f.agent->request_refresh();
  ASSERT_TRUE(f.h.log.await({"level=WARN", "msg=\"config fetch failed; keeping current tunnels\" "
                                           "err=\"control plane answered HTTP 503\""},
                            3));
  EXPECT_FALSE(s->closed());
  EXPECT_EQ(f.agent->running_nodes().size(), 1u);
  // The fourth fetch after the failures finds nothing queued and waits.
  ASSERT_TRUE(eventually([&] { return f.fetch.calls() >= 5; }));
  f.stop();
}

TEST(EngineRun, RefreshRequestsCoalesceIntoOneFetch) {
  RunFixture f;
  f.fetch.push(RemoteConfig{});
  f.start();
  ASSERT_TRUE(eventually([&] { return f.configs_seen() == 1; }));
  // A second fetch starts and waits for its answer; requests made meanwhile, before
  // the loop waits again, leave one token.
  f.agent->request_refresh();
  ASSERT_TRUE(eventually([&] { return f.fetch.calls() == 2; }));
  for (int i = 0; i < 10; ++i) f.agent->request_refresh();
  f.fetch.push(RemoteConfig{});
  ASSERT_TRUE(eventually([&] { return f.fetch.calls() == 3; }));
  f.fetch.push(RemoteConfig{});
  ASSERT_TRUE(eventually([&] { return f.configs_seen() == 3; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.fetch.calls(), 3);
  f.stop();
}

TEST(EngineRun, NewRefusesAnUnclaimedIdentityAndIgnoresABadCache) {
  EngineHarness h;
  h.write_identity("https://cp.example//", "agent-1", "");
  {
    std::ofstream(h.cache_path()) << "{not json";
  }
  auto bad = Agent::New(h.io().get_executor(), h.options());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "this agent is not claimed yet: run `corvane-relay-agent claim` (config " + h.config_path() + ")");

  h.write_identity("https://cp.example//");
  auto good = Agent::New(h.io().get_executor(), h.options());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->client().Base, "https://cp.example");
  EXPECT_EQ((*good)->agent_key(), "key-1");
  EXPECT_FALSE((*good)->config());
  EXPECT_TRUE(h.log.lines().empty());
}

}  // namespace
}  // namespace crv::agent
