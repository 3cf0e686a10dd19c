// The program's front door, run as the built binary: output, error lines and exit
// status to the byte.
#include "cli/entry.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/common.hpp"
#include "crv/build_info.hpp"
#include "platform/process.hpp"
#include "support/process.hpp"

namespace crv::cli {
namespace {

using test::Env;
using test::run_process;

// The default identity-file path in an environment without any of its variables.
std::string bare_default_path() {
  // An elevated process defaults to a fixed system path, others to a file in the current
  // directory, so expectations follow the privilege the tests run with.
  return platform::is_elevated() ? "/etc/corvane-relay/agent.json" : "agent.json";
}

// Nothing of the test's environment: the default path and the claim defaults
// then depend on nothing but the variables a case sets.
Env bare_env() {
  Env env;
  // With inheritance off, the child starts with an empty environment, so variables of the test
  // runner cannot change defaults.
  env.inherit = false;
  return env;
}

// The exact top-level help text. Only the default path varies, so the config-variable test can
// reuse it with its own path.
std::string usage(const std::string& default_path) {
  return "Usage: corvane-relay-agent <command> [flags]\n"
         "\n"
         "Commands:\n"
         "  claim       link this computer to your Corvane Relay account (prints a link and a code)\n"
         "  run         forward players to your local servers (the service runs this)\n"
         "  service     install | uninstall | start | stop | status\n"
         "  tunnel      add | list\n"
         "  rotate      replace this agent's key\n"
         "  status      show the agent's account link, tunnels and service state\n"
         "  version     print the version\n"
         "\n"
         "Common flags: --config PATH (default " +
         default_path + ")\n";
}

// Holds only for the default build, which CommandTable checks before using it.
const std::string kVersion = "corvane-relay-agent 1.0.0 (linux/amd64)\n";

// The caller passes the command name already quoted, in the escaped form quote produces.
std::string unknown(const std::string& quoted) {
  return "corvane-relay-agent: unknown command " + quoted + " (try `corvane-relay-agent help`)\n";
}

// One invocation: the arguments after the program path, the exit status, and stdout and stderr
// byte for byte.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(Entry, CommandTable) {
  // Another build skips instead of failing, since kVersion and the build checks are written for
  // these values.
  if (build::version != "1.0.0" || build::os != "linux" || build::arch != "amd64") {
    GTEST_SKIP() << "expectations are written for the default linux/amd64 build";
  }
  const std::string u = usage(bare_default_path());
  // Help and version are matched only in the exact spellings listed. Anything after them is
  // ignored, even unknown flags. "-help", "--h" and other casings are unknown commands with status
  // 1 and output only on stderr. The last rows show the name escaped in the error.
  const Case cases[] = {
      {{}, 0, u, ""},
      {{"help"}, 0, u, ""},
      {{"help", "claim"}, 0, u, ""},
      {{"-h"}, 0, u, ""},
      {{"--help", "--bogus"}, 0, u, ""},
      {{"version", "--config", "x"}, 0, kVersion, ""},
      {{"-v"}, 0, kVersion, ""},
      {{"--version"}, 0, kVersion, ""},
      {{"-help"}, 1, "", unknown("\"-help\"")},
      {{"--h"}, 1, "", unknown("\"--h\"")},
      {{"Help"}, 1, "", unknown("\"Help\"")},
      {{"Version"}, 1, "", unknown("\"Version\"")},
      {{"VERSION"}, 1, "", unknown("\"VERSION\"")},
      {{""}, 1, "", unknown("\"\"")},
      {{"a\"b\\c\td\xc2\xa0"}, 1, "", unknown(R"("a\"b\\c\td\u00a0")")},
      {{" x "}, 1, "", unknown("\" x \"")},
  };
  for (const auto& c : cases) {
    // CRV_AGENT_BINARY is the built program's path, passed as argv[0] before the case's arguments.
    std::vector<std::string> argv{CRV_AGENT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_process(argv, bare_env());
    // A case is named by its first argument; the empty case needs its own label.
    SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : "first argument [" + c.args[0] + "]");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Entry, ClaimHelpListsTheClaimFlags) {
  // Without a hostname the -name flag shows no default, which the expected text below reproduces.
  const std::string host = platform::hostname().value_or("");
  const auto r = run_process({CRV_AGENT_BINARY, "claim", "-h"}, bare_env());
  // A command's -h is treated as a flag error. The listing goes to stderr and the status is 1,
  // with the entry point's "help requested" line last. Flags appear in alphabetical order.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage of claim:\n"
                   "  -api string\n"
                   "    \tcontrol plane URL (default \"" + std::string(build::default_api) + "\")\n"
                   "  -config string\n"
                   "    \tpath of agent.json (default \"" + bare_default_path() + "\")\n"
                   "  -force\n"
                   "    \tclaim again even if this agent is already claimed\n"
                   "  -name string\n"
                   "    \tagent name shown in the dashboard" +
                       (host.empty() ? std::string() : " (default \"" + host + "\")") +
                       "\n"
                       "  -timeout duration\n"
                       "    \thow long to wait for approval (default 15m0s)\n"
                       "corvane-relay-agent: flag: help requested\n");
}

TEST(Entry, ConfigVariableIsTheDefaultEverywhere) {
  auto env = bare_env();
  // A relative path containing a space is shown verbatim, neither resolved nor quoted, in the
  // top-level usage.
  env.set("CRV_RELAY_CONFIG", "rel dir/agent.json");
  auto r = run_process({CRV_AGENT_BINARY}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, usage("rel dir/agent.json"));

  // A flag error: the parser's message and listing, then the entry point's line.
  r = run_process({CRV_AGENT_BINARY, "rotate", "--bogus"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "flag provided but not defined: -bogus\n"
            "Usage of rotate:\n"
            "  -config string\n"
            "    \tpath of agent.json (default \"rel dir/agent.json\")\n"
            "corvane-relay-agent: flag provided but not defined: -bogus\n");
}

TEST(Entry, FlagErrorsOfEachCommandEndInStatusOne) {
  // Each row pairs arguments with the parser's message. Subcommands such as service install and
  // tunnel add parse their own flags.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"run", "--config"}, "flag needs an argument: -config"},
      {{"status", "---x"}, "bad flag syntax: ---x"},
      {{"service", "install", "--nope"}, "flag provided but not defined: -nope"},
      {{"tunnel", "add", "--nope"}, "flag provided but not defined: -nope"},
      {{"claim", "--timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
  };
  for (const auto& [args, msg] : cases) {
    std::vector<std::string> argv{CRV_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv, bare_env());
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // stderr must start with the parser's message, contain the usage listing for that command, and
    // end with the same message behind the program prefix.
    EXPECT_EQ(r.err.substr(0, msg.size() + 1), msg + "\n");
    EXPECT_NE(r.err.find("\nUsage of " + args[0]), std::string::npos);
    const std::string last = "corvane-relay-agent: " + msg + "\n";
    // Without this, a short stderr would make the size subtraction wrap and substr throw.
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  }
}

// In process: run() writes only what it should to the writer.
TEST(Entry, RunInProcess) {
  std::ostringstream out;
  // An unknown command comes back as an error value that lacks the program prefix the binary's
  // stderr shows, and nothing is written to out.
  auto st = run(std::vector<std::string>{"frobnicate", "x"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown command \"frobnicate\" (try `corvane-relay-agent help`)");
  EXPECT_EQ(out.str(), "");

  std::ostringstream v;
  ASSERT_TRUE(run(std::vector<std::string>{"version"}, v).has_value());
  EXPECT_EQ(v.str(), version_line());
  // version_line is built from the build values, so this check holds on any build, unlike
  // kVersion.
  EXPECT_EQ(version_line(), fmt::format("corvane-relay-agent {} ({}/{})\n", build::version, build::os, build::arch));
}

}  // namespace
}  // namespace crv::cli
