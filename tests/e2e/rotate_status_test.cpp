// `rotate` and `status` run as the built program: the saved key, the four status lines,
// and the identity file left alone on every failure.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crv/build_info.hpp"
#include "e2e/e2e_fixture.hpp"
#include "support/control_plane.hpp"

namespace crv::e2e {
namespace {

using test::Answer;
using test::ControlPlane;

// The status line for an agent with no identity file yet; the first `status` run in the Status
// test expects it before any link.
const std::string kNotLinked = "linked: no (run `corvane-relay-agent claim`)\n";

// Happy path: exactly one rotate request, authenticated with the old key, and afterwards both the
// file and the control plane's record hold the key the test control plane handed out.
TEST(Rotate, SavesTheNewKeyAndKeepsTheRest) {
  Home home;
  ControlPlane cp;
  cp.add_agent("agt_1", "key_old", "box");
  home.link(cp.base(), "agt_1", "key_old", "box");
  auto r = agent_cmd({"rotate", "--config", home.config()}, home.env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Agent key rotated. Restart the service so it uses the new key: `corvane-relay-agent service start`.\n");
  auto sent = cp.requests("POST", "/agent/v1/rotate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer key_old");
  // The file is compared byte for byte, so key order, two-space indentation and the final newline
  // are part of what the save must keep; only agent_key changes.
  EXPECT_EQ(slurp(home.config()), "{\n  \"api\": \"" + cp.base() +
                                      "\",\n  \"agent_id\": \"agt_1\",\n  \"agent_key\": \"key_1_rotated\",\n"
                                      "  \"name\": \"box\"\n}\n");
  // Checked after the rewrite, so replacing the key must not widen the file's owner-only mode.
  EXPECT_EQ(mode_of(home.config()), 0600u);
  EXPECT_EQ(cp.key_of("agt_1"), "key_1_rotated");
}

TEST(Rotate, FailuresLeaveTheFileAsItWas) {
  // Not linked: refused before any request, with the absolute path.
  {
    Home home;
    ControlPlane cp;
    // An identity with an id and an API but an empty key already counts as not linked.
    home.link(cp.base(), "agt_1", "");
    auto r = agent_cmd({"rotate", "--config", home.config()}, home.env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "corvane-relay-agent: this agent is not linked yet: run `corvane-relay-agent claim` (config " +
                         home.config() + ")\n");
    EXPECT_EQ(cp.requests().size(), 0u);
  }
  // Each pair is the expected standard error and the scripted rotate answer. An error body prints
  // as "message (code, HTTP status)". A 200 with an empty key is refused. A non-error body on 502
  // reports only the status.
  const std::pair<std::string, Answer> answers[] = {
      {"corvane-relay-agent: unknown or revoked agent key (unauthorized, HTTP 401)\n",
       Answer::Error(401, "unauthorized", "unknown or revoked agent key")},
      {"corvane-relay-agent: control plane returned no key\n", Answer::Json(200, R"({"agent_key":""})")},
      {"corvane-relay-agent: control plane answered HTTP 502\n", Answer::Json(502, "bad gateway")},
  };
  for (const auto& [err, answer] : answers) {
    SCOPED_TRACE(err);
    Home home;
    ControlPlane cp;
    cp.add_agent("agt_1", "key_old");
    home.link(cp.base(), "agt_1", "key_old");
    // Snapshot taken before the request, so any partial or early write of the file would show in
    // the comparison below.
    const auto before = slurp(home.config());
    // Queues this answer for the next rotate POST only.
    cp.push("POST", "/agent/v1/rotate", answer);
    auto r = agent_cmd({"rotate", "--config", home.config()}, home.env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(slurp(home.config()), before);
  }
}

TEST(Status, FourLinesWhateverTheServiceLayerSays) {
  Home home;
  const std::string head = fmt::format("corvane-relay-agent {}\nconfig: {}\n", build::version, home.config());
  // No systemctl on PATH: the service line carries the error; the command still succeeds.
  const std::string no_manager =
      "service: open the service manager (is systemctl installed and on PATH?): exec: \"systemctl\": executable "
      "file not found in $PATH\n";
  // PATH points at the test's own directory, which holds no systemctl, so the lookup fails the
  // same way on any host.
  auto env = home.env();
  env.set("PATH", home.root().string());

  auto r = agent_cmd({"status", "--config", home.config()}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, head + kNotLinked + no_manager);

  home.link("https://api.example", "agt_9", "k");
  // An extra positional argument is tolerated: same output shape, exit status 0.
  r = agent_cmd({"status", "--config", home.config(), "leftover"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, head + "linked: yes, agent agt_9 (https://api.example)\n" + no_manager);

  // Relinking overwrites the file. An empty API prints as empty parentheses rather than failing.
  home.link("", "agt_9", "k");
  r = agent_cmd({"status", "--config", home.config()}, env);
  EXPECT_EQ(r.out, head + "linked: yes, agent agt_9 ()\n" + no_manager);

  // A file the program cannot read as an identity: the load error, nothing printed.
  std::ofstream(home.config(), std::ios::trunc) << "[]";
  // "[]" is valid JSON but not an identity, so loading fails. Nothing reaches stdout, not even the
  // version header, so the load happens before anything is printed.
  r = agent_cmd({"status", "--config", home.config()}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // A prefix check (rfind at 0): only the start of the parse error is pinned, not the parser's own
  // detail after the colon.
  EXPECT_EQ(r.err.rfind("corvane-relay-agent: parse " + home.config() + ": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace crv::e2e
