// `claim` run as the built program against the test control plane: what it prints to
// the byte, what it sends, what it leaves on disk, and how it fails.
#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crv/build_info.hpp"
#include "e2e/e2e_fixture.hpp"
#include "platform/process.hpp"
#include "support/control_plane.hpp"

namespace crv::e2e {
namespace {

using test::Answer;
using test::ControlPlane;
using test::ControlPlaneOptions;

// The "os/arch" string the agent sends in the claim body and the User-Agent header.
const std::string kPlatform = fmt::format("{}/{}", build::os, build::arch);

// The text printed when a claim starts. n is the code number the test control plane hands out, 1
// for a first claim. minutes is the expiry as the agent rounds it.
std::string intro(const ControlPlane& cp, int n, int minutes) {
  return fmt::format(
      "\n  Link this computer to your Corvane Relay account:\n\n    {}/claim/CODE-{}\n\n"
      "  Code: CODE-{} (check that the dashboard shows the same code)\n\n"
      "  Waiting for approval (expires in {} min)...\n",
      cp.base(), n, n, minutes);
}

// The success text. The dashboard hint uses the build's default API base, not the base that was
// claimed against.
std::string linked(const std::string& id, const std::string& path) {
  return fmt::format("  Linked as agent {}. Credentials saved to {}.\n  Add tunnels on {}/dashboard or with "
                     "`corvane-relay-agent tunnel add`.\n",
                     id, path, build::default_api);
}

TEST(Claim, LinksSavesTheFileAndSaysWhereToGoNext) {
  Home home;
  ControlPlane cp;
  auto env = home.env();
  // A variable pointing at a closed port shows the --api flag takes precedence. The trailing "//"
  // on the flag checks that slashes are trimmed.
  env.set("CRV_RELAY_API", "http://127.0.0.1:1");  // the flag wins over the variable
  auto r = agent_cmd({"claim", "--api", cp.base() + "//", "--config", home.config(), "--name", "Den PC"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, intro(cp, 1, 10) + linked("agt_2", home.config()));

  // Trailing slashes are gone from the requests and from the saved base.
  EXPECT_EQ(slurp(home.config()), "{\n  \"api\": \"" + cp.base() + "\",\n  \"agent_id\": \"agt_2\",\n"
                                  "  \"agent_key\": \"key_2_secret-1\",\n  \"name\": \"Den PC\"\n}\n");
  // The file holds the agent key, so it must be readable and writable by the owner only.
  EXPECT_EQ(mode_of(home.config()), 0600u);
  auto starts = cp.requests("POST", "/agent/v1/claims");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].target, "/agent/v1/claims");
  EXPECT_EQ(starts[0].body, fmt::format(R"({{"name":"Den PC","platform":"{}","version":"{}"}})", kPlatform,
                                        build::version));
  EXPECT_EQ(starts[0].header("User-Agent"), fmt::format("corvane-relay-agent/{} ({})", build::version, kPlatform));
  // The claim start carries no Authorization header.
  EXPECT_FALSE(starts[0].header("Authorization"));
  auto polls = cp.requests("POST", "/agent/v1/claims/exchange");
  ASSERT_EQ(polls.size(), 1u);
  // One exchange poll, carrying the secret returned at the start, is enough with default options.
  EXPECT_EQ(polls[0].body, R"({"secret":"secret-1"})");
}

TEST(Claim, MinutesAreWholeAndAtLeastOne) {
  // expires_in seconds map to whole minutes rounded down, with a floor of one. 600 gives 10, 3599
  // gives 59, and 119, 59 and 0 each give 1.
  const std::pair<std::int64_t, int> rows[] = {{600, 10}, {119, 1}, {59, 1}, {0, 1}, {3599, 59}};
  for (auto [expires_in, minutes] : rows) {
    Home home;
    ControlPlane cp({.claim_expires_in = expires_in});
    auto r = agent_cmd({"claim", "--api", cp.base(), "--config", home.config(), "--name", "x"}, home.env());
    SCOPED_TRACE(expires_in);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, intro(cp, 1, minutes) + linked("agt_2", home.config()));
  }
}

TEST(Claim, EmptyNameIsSentEmptyAndNotSaved) {
  Home home;
  ControlPlane cp;
  // "--name=" sets the name to empty, overriding the hostname default. The request carries "", and
  // the saved file has no name key at all.
  auto r = agent_cmd({"claim", "--api", cp.base(), "--config", home.config(), "--name="}, home.env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(cp.requests("POST", "/agent/v1/claims").at(0).body,
            fmt::format(R"({{"name":"","platform":"{}","version":"{}"}})", kPlatform, build::version));
  EXPECT_EQ(slurp(home.config()), "{\n  \"api\": \"" + cp.base() +
                                      "\",\n  \"agent_id\": \"agt_2\",\n  \"agent_key\": \"key_2_secret-1\"\n}\n");
}

TEST(Claim, AnAlreadyLinkedAgentNeedsForce) {
  Home home;
  ControlPlane cp;
  // This file has both an id and a key, which is what counts as already linked.
  home.link("https://old.example", "agt_old", "key_old", "old");
  const auto before = slurp(home.config());

  // Without --force the command only prints a notice and exits 0. It sends no request and leaves
  // the file byte for byte.
  auto r = agent_cmd({"claim", "--api", cp.base(), "--config", home.config()}, home.env());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, fmt::format("This agent is already linked (agent agt_old, config {}). Use --force to link it "
                               "again.\n",
                               home.config()));
  EXPECT_EQ(cp.requests().size(), 0u);
  EXPECT_EQ(slurp(home.config()), before);

  // With --force the full claim runs and the file gets the new id and key.
  r = agent_cmd({"claim", "--api", cp.base(), "--config", home.config(), "--force", "--name", "new"}, home.env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, intro(cp, 1, 10) + linked("agt_2", home.config()));
  auto now = agent::LoadFile(home.config());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->AgentID, "agt_2");
  EXPECT_EQ(now->AgentKey, "key_2_secret-1");

  // An identifier without a key is not linked: no --force needed.
  Home half;
  half.link("", "agt_half", "");
  r = agent_cmd({"claim", "--api", cp.base(), "--config", half.config(), "--name", "h"}, half.env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(agent::LoadFile(half.config())->AgentID, "agt_4");
}

// Every way a claim can end without a link: status 1, the entry point's line, and an
// existing identity file left exactly as it was.
TEST(Claim, FailuresLeaveTheIdentityFileAlone) {
  // One failure scenario. It holds control-plane options and an optional script that queues
  // answers before the run, plus extra flags and the expected stderr. exact is false when the tail
  // carries decode or network error text, so only the prefix is compared.
  struct Case {
    std::string name;
    ControlPlaneOptions opts;
    std::function<void(ControlPlane&)> script;
    std::vector<std::string> extra;
    std::string err_prefix;  // whole stderr when exact
    bool exact = true;
  };
  // The cases cover expiry and a refusal while polling, then the --timeout deadline. They also
  // cover a refused, garbled or incomplete start reply, and a zero timeout that fails before the
  // start request gets through.
  const Case cases[] = {
      {"expired", {.expire_after_polls = 1}, nullptr, {},
       "corvane-relay-agent: the claim code expired before it was approved; run claim again\n"},
      {"refused while waiting", {},
       [](ControlPlane& cp) {
         cp.push("POST", "/agent/v1/claims/exchange", Answer::Error(403, "claim_denied", "the owner said no"));
       },
       {}, "corvane-relay-agent: the owner said no (claim_denied, HTTP 403)\n"},
      {"time limit while waiting", {.approve_after_polls = 1000}, nullptr, {"--timeout", "300ms"},
       "corvane-relay-agent: context deadline exceeded\n"},
      {"refused at the start", {},
       [](ControlPlane& cp) { cp.push("POST", "/agent/v1/claims", Answer::Error(429, "slow_down", "too many")); },
       {}, "corvane-relay-agent: start claim: too many (slow_down, HTTP 429)\n"},
      {"garbage at the start", {},
       [](ControlPlane& cp) { cp.push("POST", "/agent/v1/claims", Answer::Json(201, "<html>")); }, {},
       "corvane-relay-agent: start claim: decode /agent/v1/claims: ", false},
      {"incomplete claim", {},
       [](ControlPlane& cp) { cp.push("POST", "/agent/v1/claims", Answer::Json(201, R"({"code":"C"})")); }, {},
       "corvane-relay-agent: start claim: control plane returned an incomplete claim\n"},
      {"no time at all", {}, nullptr, {"--timeout", "0s"}, "corvane-relay-agent: start claim: reach ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // The old file is linked, so --force, which every case passes, is needed for the claim to
    // proceed at all.
    home.link("https://old.example", "agt_old", "key_old");
    const auto before = slurp(home.config());
    ControlPlane cp(c.opts);
    if (c.script) c.script(cp);
    std::vector<std::string> args{"claim", "--force", "--api", cp.base(), "--config", home.config(), "--name", "n"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = agent_cmd(args, home.env());
    EXPECT_EQ(r.exit_code, 1);
    if (c.exact) {
      EXPECT_EQ(r.err, c.err_prefix);
    } else {
      EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
    }
    EXPECT_EQ(slurp(home.config()), before);
    // Nothing half-written beside it.
    std::size_t entries = 0;
    // Any file left beside the identity file would push the count past one.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.dir())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST(Claim, AControlPlaneThatIsDownFailsTheStart) {
  Home home;
  std::string base;
  {
    // The control plane is torn down at the end of this scope, leaving a base URL where nothing
    // listens.
    ControlPlane gone;
    base = gone.base();
  }
  auto r = agent_cmd({"claim", "--api", base, "--config", home.config(), "--name", "n"}, home.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "corvane-relay-agent: start claim: reach " + base + ": ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  // A failure before linking must not create the identity file.
  EXPECT_FALSE(fs::exists(home.config()));
}

TEST(Claim, AnInterruptWhileWaitingEndsWithContextCanceled) {
  // Each of these signals must cancel the wait the same way.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Home home;
    home.link("", "agt_old", "key_old");
    const auto before = slurp(home.config());
    ControlPlane cp({.approve_after_polls = 1000});
    auto child = test::Child::start(
        {CRV_AGENT_BINARY, "claim", "--force", "--api", cp.base(), "--config", home.config(), "--name", "n"},
        {.env = home.env()});
    ASSERT_TRUE(child) << child.error().message();
    // Signalling only after the waiting line means the claim has started and is polling. With 1000
    // polls required, approval never comes first.
    ASSERT_TRUE(child->wait_for(test::Stream::Out, "Waiting for approval", std::chrono::seconds(10)));
    child->signal(sig);
    auto r = child->wait(std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 1);
    // stderr must be exactly this line; the intro already on stdout is not checked.
    EXPECT_EQ(r.err, "corvane-relay-agent: context canceled\n");
    EXPECT_EQ(slurp(home.config()), before);
  }
}

TEST(Claim, BadIdentityFilesAreReportedOrReplaced) {
  Home home;
  ControlPlane cp;
  // Malformed: the load error, nothing sent, the file untouched.
  {
    // The temporary stream is flushed and closed at the end of the statement, before the
    // permissions change.
    std::ofstream(home.config()) << "{not json";
    // Owner-only permissions make the failure come from the content alone.
    fs::permissions(home.config(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    auto r = agent_cmd({"claim", "--api", cp.base(), "--config", home.config()}, home.env());
    EXPECT_EQ(r.exit_code, 1);
    const std::string prefix = "corvane-relay-agent: parse " + home.config() + ": ";
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_EQ(slurp(home.config()), "{not json");
    EXPECT_EQ(cp.requests().size(), 0u);
  }
  // Writable by others while elevated: not trusted, so it is replaced by the claim.
  if (!platform::is_elevated()) GTEST_SKIP() << "trust checks apply when elevated";
  home.link("", "agt_old", "key_old");
  // Adding write access for others makes the file untrusted on an elevated run. The claim then
  // proceeds without --force and replaces it.
  fs::permissions(home.config(), fs::perms::others_write, fs::perm_options::add);
  auto r = agent_cmd({"claim", "--api", cp.base(), "--config", home.config(), "--name", "n"}, home.env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string ignoring = "Ignoring the existing " + home.config() + " (";
  EXPECT_EQ(r.out.substr(0, ignoring.size()), ignoring) << r.out;
  EXPECT_NE(r.out.find("); it will be replaced securely.\n\n  Link this computer"), std::string::npos) << r.out;
  EXPECT_EQ(agent::LoadFile(home.config())->AgentID, "agt_2");
  // The replacement file is owner-only again.
  EXPECT_EQ(mode_of(home.config()), 0600u);
}

}  // namespace
}  // namespace crv::e2e
