// `run` as the built program against the test control plane and the test relay node:
// a player's bytes through the relay, the log on standard error, the cache file, the
// switches read from the environment, and the way it stops.
#include <csignal>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "e2e/e2e_fixture.hpp"
#include "support/control_plane.hpp"
#include "support/echo_servers.hpp"
#include "support/relay_node.hpp"

namespace crv::e2e {
namespace {

using namespace std::chrono_literals;
using test::Stream;

constexpr const char* kKey = "key_e2e_4f1d0c";

// A linked agent, a control plane serving one TCP tunnel on one relay node, and the
// local server behind it.
struct World {
  Home home;
  test::RelayNode node;
  test::ControlPlane cp;
  test::TcpEchoServer echo;
  std::uint16_t public_port = 0;

  explicit World(bool tls = true) : node({.tls = tls}) {
    public_port = node.add_tunnel("tun_1", "tcp").tcp;
    cp.add_agent("agt_1", kKey, "box");
    home.link(cp.base(), "agt_1", kKey, "box");
    agent::RemoteConfig cfg;
    cfg.RefreshSeconds = 3600;
    cfg.Tunnels.set_present();
    cfg.Tunnels.push_back({.ID = "tun_1", .Proto = "tcp", .LocalHost = "127.0.0.1", .LocalPort = echo.port(),
                           .Region = "fra", .HomeNode = "n1", .Status = "active"});
    cfg.Nodes = std::map<std::string, agent::NodeAddr>{{"n1", node.node_addr()}};
    cp.set_config(cfg);
  }

  Result<test::Child> start(test::Env env, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{CRV_AGENT_BINARY, "run", "--config", home.config()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::Child::start(argv, {.env = std::move(env)});
  }
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    auto nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(Run, ForwardsAPlayerAndStopsCleanlyOnASignal) {
  World w;
  auto child = w.start(w.home.env());
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->wait_for(Stream::Err, "msg=\"connected to relay node\"", 15s)) << child->err();

  auto player = test::TestSocket::connect(w.public_port);
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->write("hello through the relay"));
  EXPECT_EQ(player->read(23), "hello through the relay");

  // What the services saw: the key only where it belongs.
  auto fetches = w.cp.requests("GET", "/agent/v1/config");
  ASSERT_GE(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].header("Authorization"), fmt::format("Bearer {}", kKey));
  EXPECT_EQ(fetches[0].header("X-Agent-Id"), "agt_1");
  auto session = w.node.await_session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->hello()["token"], kKey);

  // The fetched configuration is cached where the environment says (written beside the
  // sessions' start, so it may land a moment after the first one connected).
  std::optional<std::string> cache;
  for (int i = 0; i < 500 && !(cache = slurp(w.home.cache())); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cache);
  auto cached = agent::decode_config(*cache);
  ASSERT_TRUE(cached) << *cache;
  ASSERT_EQ(cached->Tunnels.size(), 1u);
  EXPECT_EQ(cached->Tunnels[0].ID, "tun_1");

  // A second signal while the agent is stopping is absorbed: still a clean exit. The
  // child is held still while both are sent, so the second one surely arrives before
  // the agent could have finished stopping.
  child->signal(SIGSTOP);
  child->signal(SIGINT);
  child->signal(SIGTERM);
  child->signal(SIGCONT);
  auto r = child->wait(15s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  const std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|WARN|ERROR) msg=.*)");
  auto lines = lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find(fmt::format(
                " level=INFO msg=\"corvane relay agent starting\" agent=agt_1 api={} version=1.0.0", w.cp.base())),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
}

TEST(Run, EachStopSignalEndsItWithStatusZero) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    World w;
    auto child = w.start(w.home.env(), {"--service"});  // in a console, --service changes nothing
    ASSERT_TRUE(child);
    ASSERT_TRUE(w.node.await_session(0));
    child->signal(sig);
    auto r = child->wait(15s);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST(Run, TheLogThresholdComesFromTheEnvironment) {
  struct Case {
    const char* level;  // nullptr: unset
    bool debug, info;
  };
  const Case cases[] = {{nullptr, false, true}, {"debug", true, true}, {"DEBUG+4", false, true},
                        {"loud", false, true},  {"warn", false, false}, {"", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(unset)");
    World w;
    auto env = w.home.env();
    if (c.level) env.set("CRV_RELAY_LOG_LEVEL", c.level);
    auto child = w.start(env);
    ASSERT_TRUE(child);
    ASSERT_TRUE(w.node.await_session(0));
    if (c.info) {
      ASSERT_TRUE(child->wait_for(Stream::Err, "connected to relay node", 15s));
    }
    child->signal(SIGINT);
    auto r = child->wait(15s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("level=DEBUG msg=tunnels") != std::string::npos, c.debug) << r.err;
    EXPECT_EQ(r.err.find("level=INFO") != std::string::npos, c.info) << r.err;
    EXPECT_EQ(r.err.find("CRV_RELAY_LOG_LEVEL"), std::string::npos);
  }
}

TEST(Run, PlaintextOnlyWithExactlyOne) {
  const std::string warn =
      "level=WARN msg=\"CRV_RELAY_INSECURE_PLAINTEXT=1: connecting to nodes WITHOUT TLS (local development only)\"\n";
  {
    World w(/*tls=*/false);
    auto env = w.home.env();
    env.set("CRV_RELAY_INSECURE_PLAINTEXT", "1");
    auto child = w.start(env);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for(Stream::Err, "connected to relay node", 15s)) << child->err();
    auto player = test::TestSocket::connect(w.public_port);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->write("plain"));
    EXPECT_EQ(player->read(5), "plain");
    child->signal(SIGINT);
    auto r = child->wait(15s);
    EXPECT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE((lines[0] + "\n").find(warn), std::string::npos) << r.err;  // before the agent starts
  }
  for (const char* value : {"true", " 1", "01", "yes"}) {
    SCOPED_TRACE(value);
    World w(/*tls=*/true);
    auto env = w.home.env();
    env.set("CRV_RELAY_INSECURE_PLAINTEXT", value);
    auto child = w.start(env);
    ASSERT_TRUE(child);
    // TLS with the pin still works: the switch stayed off.
    ASSERT_TRUE(child->wait_for(Stream::Err, "connected to relay node", 15s)) << child->err();
    child->signal(SIGINT);
    auto r = child->wait(15s);
    EXPECT_EQ(r.err.find("INSECURE_PLAINTEXT"), std::string::npos);
  }
}

TEST(Run, FailsAtOnceWithoutALinkedIdentity) {
  Home home;
  auto r = agent_cmd({"run", "--config", home.config()}, home.env(), 15s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvane-relay-agent: this agent is not claimed yet: run `corvane-relay-agent claim` (config " +
                       home.config() + ")\n");

  std::ofstream(home.config()) << "{\"agent_id\": 5}";
  fs::permissions(home.config(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  r = agent_cmd({"run", "--config", home.config()}, home.env(), 15s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("corvane-relay-agent: parse " + home.config() + ": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace crv::e2e
