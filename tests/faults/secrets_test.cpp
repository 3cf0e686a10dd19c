// The agent key goes to the control plane that issued it and to relay nodes in hello
// and attach, and nowhere else: not into a log line, an error text, the process's
// argument list or environment, a file other than the identity file, or a request to
// another host after a redirect. The program's own output is printed here so that the
// scan of the test logs (scripts/scan-secrets.sh) sees it too.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "e2e/e2e_fixture.hpp"
#include "support/control_plane.hpp"
#include "support/echo_servers.hpp"
#include "support/relay_node.hpp"

namespace crv::faults {
namespace {

using namespace std::chrono_literals;
using e2e::Home;
using nlohmann::json;
using test::Answer;
using test::Stream;

constexpr const char* kKey = "key_secret_5e03b8d1";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool request_mentions(const test::RecordedRequest& r, const std::string& needle) {
  if (r.target.find(needle) != std::string::npos || r.body.find(needle) != std::string::npos) return true;
  for (const auto& [k, v] : r.headers)
    if (k.find(needle) != std::string::npos || v.find(needle) != std::string::npos) return true;
  return false;
}

void print_output(const char* what, const test::ProcessResult& r) {
  std::printf("---- %s: exit %d\n%s%s", what, r.exit_code, r.out.c_str(), r.err.c_str());
}

TEST(Secrets, TheKeyStaysWhereItBelongsThroughFailuresAndARedirect) {
  Home home;
  test::ControlPlane cp, other;
  test::RelayNode node;
  test::TcpEchoServer echo;
  const auto pub = node.add_tunnel("tun_1", "tcp").tcp;
  cp.add_agent("agt_1", kKey, "box");
  home.link(cp.base(), "agt_1", kKey, "box");
  agent::RemoteConfig cfg;
  cfg.RefreshSeconds = 3600;
  cfg.Tunnels.set_present();
  cfg.Tunnels.push_back({.ID = "tun_1", .Proto = "tcp", .LocalHost = "127.0.0.1", .LocalPort = echo.port(),
                         .HomeNode = "n1", .Status = "active"});
  cfg.Nodes = std::map<std::string, agent::NodeAddr>{{"n1", node.node_addr()}};
  cp.set_config(cfg);

  // The first fetch is sent on to another host, which serves the document.
  other.script("GET", "/agent/v1/config", Answer::Json(200, agent::encode_config(cfg)));
  cp.push("GET", "/agent/v1/config",
          Answer::Redirect(307, "http://localhost:" + std::to_string(other.port()) + "/agent/v1/config"));
  // The node refuses the first player's attach.
  node.set_attach_reply({.kind = test::AttachReply::Kind::Refuse, .code = "denied", .message = "not now"});

  auto env = home.env();
  env.set("CRV_RELAY_LOG_LEVEL", "debug");
  auto child = test::Child::start({CRV_AGENT_BINARY, "run", "--config", home.config()}, {.env = env});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->wait_for(Stream::Err, "msg=\"connected to relay node\"", 15s)) << child->err();
  auto player = test::TestSocket::connect(pub);
  ASSERT_TRUE(player);
  ASSERT_TRUE(child->wait_for(Stream::Err, "msg=\"attach failed\"", 15s));

  // A node error, then a rejected key.
  auto s = node.await_session(0);
  ASSERT_TRUE(s);
  cp.push("GET", "/agent/v1/config", Answer::Error(401, "revoked", "key revoked"));
  s->send(json{{"type", "tunnels"}, {"tunnels", json::array({{{"tunnel_id", "tun_1"}, {"status", "error"},
                                                               {"message", "port taken"}}})}});
  ASSERT_TRUE(child->wait_for(Stream::Err, "rejected this agent's key", 15s)) << child->err();

  // What the running process shows of itself.
  const std::string proc = "/proc/" + std::to_string(child->pid());
  EXPECT_EQ(read_all(proc + "/cmdline").find(kKey), std::string::npos);
  EXPECT_EQ(read_all(proc + "/environ").find(kKey), std::string::npos);

  child->signal(SIGTERM);
  auto r = child->wait(15s);
  print_output("run", r);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);

  // The node got it in hello and attach, as it must; the issuing control plane in the
  // Authorization header; the other host never.
  EXPECT_EQ(s->hello()["token"], kKey);
  ASSERT_FALSE(other.requests().empty());
  for (const auto& req : other.requests()) {
    EXPECT_FALSE(req.header("Authorization")) << req.target;
    EXPECT_FALSE(request_mentions(req, kKey)) << req.target;
  }
  for (const auto& req : cp.requests()) {
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(req.target.find(kKey), std::string::npos);
    EXPECT_EQ(req.body.find(kKey), std::string::npos);
  }

  // Files: only the identity file holds the key.
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.root())) {
    if (!e.is_regular_file()) continue;
    ++files;
    if (e.path() == home.config()) continue;
    EXPECT_EQ(read_all(e.path()).find(kKey), std::string::npos) << e.path();
  }
  EXPECT_GE(files, 2);  // the identity file and the cache
  EXPECT_EQ(e2e::mode_of(home.config()), 0600u);
}

// The commands that call the control plane with the key, failing and succeeding.
TEST(Secrets, CommandsNeverShowTheKey) {
  Home home;
  test::ControlPlane cp;
  cp.add_agent("agt_1", kKey, "box");
  home.link(cp.base(), "agt_1", kKey, "box");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::pair<std::string, Answer>> scripted;  // path and answer
  };
  const std::vector<Case> cases = {
      {"status", {"status"}, std::nullopt},
      {"tunnel list", {"tunnel", "list"}, std::nullopt},
      {"tunnel list, 500", {"tunnel", "list"}, std::pair{"/agent/v1/config", Answer::Error(500, "boom", "broken")}},
      {"tunnel list, garbage", {"tunnel", "list"}, std::pair{"/agent/v1/config", Answer::Json(200, "<html>")}},
      {"tunnel add, 401", {"tunnel", "add"}, std::pair{"/agent/v1/tunnels", Answer::Error(401, "revoked", "no")}},
      {"rotate, 500", {"rotate"}, std::pair{"/agent/v1/rotate", Answer::Error(500, "boom", "broken")}},
      {"claim without --force", {"claim"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scripted) cp.push(c.scripted->first == "/agent/v1/config" ? "GET" : "POST", c.scripted->first, c.scripted->second);
    auto args = c.args;
    args.insert(args.end(), {"--config", home.config()});
    auto r = e2e::agent_cmd(args, home.env());
    print_output(c.name, r);
    EXPECT_EQ(r.out.find(kKey), std::string::npos);
    EXPECT_EQ(r.err.find(kKey), std::string::npos);
  }
  EXPECT_EQ(e2e::mode_of(home.config()), 0600u);
}

}  // namespace
}  // namespace crv::faults
