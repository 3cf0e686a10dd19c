// The main loop through the real control-plane client against the test control plane
// and a test relay node.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine_harness.hpp"
#include "support/control_plane.hpp"
#include "support/relay_node.hpp"

namespace crv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineHarness;
using testing::await_future;
using testing::eventually;

TEST(EngineControlPlane, FetchesServeTheNodeAndARejectedKeyPausesItUntilTheNextGoodFetch) {
  test::ControlPlane cp;
  cp.add_agent("agent-1", "key-1");
  test::RelayNode node;
  RemoteConfig doc;
  RemoteTunnel t;
  t.ID = "t1";
  t.Proto = "tcp";
  t.LocalHost = "127.0.0.1";
  t.LocalPort = 7;
  t.HomeNode = "node-a";
  t.Status = "active";
  doc.Tunnels = {t};
  doc.Nodes = {{"node-a", node.node_addr()}};
  // A refresh period of an hour keeps timed fetches out of the test, so fetches after the first
  // come only from request_refresh.
  doc.RefreshSeconds = 3600;
  cp.set_config(doc);

  // The API base is given with a trailing slash; the requests below are still expected at the path
  // /agent/v1/config.
  EngineHarness h(cp.base() + "/");
  auto agent = h.make(h.options());
  ASSERT_TRUE(agent);
  Context ctx = Context().WithCancel();
  auto run = h.spawn(agent->run(ctx));

  auto s1 = node.await_session();
  ASSERT_TRUE(s1);
  // The first fetch must carry the key and agent id from the identity file the harness wrote.
  auto reqs = cp.requests("GET", "/agent/v1/config");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(reqs[0].header("X-Agent-Id"), "agent-1");
  // The cache file appears on the engine's thread, so it is polled; once there, its decoded
  // document must equal the agent's current configuration.
  ASSERT_TRUE(eventually([&] { return std::ifstream(h.cache_path()).good(); }));
  {
    std::ifstream in(h.cache_path());
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto cached = decode_config(bytes.str());
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *agent->config());
  }

  // One 401 answer is queued; the error log must carry the server's message, code and HTTP status,
  // and the live session must close.
  cp.push("GET", "/agent/v1/config", test::Answer::Error(401, "revoked", "key revoked"));
  agent->request_refresh();
  ASSERT_TRUE(h.log.await({"level=ERROR", "rejected this agent's key", "err=\"key revoked (revoked, HTTP 401)\""}));
  EXPECT_TRUE(s1->await_closed());
  EXPECT_TRUE(agent->running_nodes().empty());

  agent->request_refresh();  // the next answer is the document again
  ASSERT_TRUE(node.await_session(1));
  EXPECT_EQ(agent->running_nodes().size(), 1u);

  // Canceling ends run() with an ErrCanceled error, and the session opened after the second fetch
  // must close as well.
  ctx.cancel();
  auto r = await_future(run);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(is(r->error(), ErrCanceled));
  EXPECT_TRUE(agent->running_nodes().empty());
  EXPECT_TRUE(node.await_session(1)->await_closed());
}

}  // namespace
}  // namespace crv::agent
