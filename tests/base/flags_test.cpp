/*
 * Checks FlagSet, a command-line flag parser whose add_* calls return references that receive
 * parsed values and whose printing goes to an output callback. A table drives parse over argument
 * lists, then compares either the resulting values or the error text plus the usage listing
 * printed. Further tests cover help requests, a caller-defined h flag, bound variables and
 * was_set, moving the set, the usage layout, and the parse_bool and parse_int helpers.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace crv {
namespace {

using namespace std::chrono_literals;

// A set like a command's: text, boolean, integer and duration flags.
struct Fixture {
  // Collects everything the set prints; a successful parse must leave it empty.
  std::string out;
  FlagSet fs{"claim", [this](std::string_view t) { out += t; }};
  // Each reference below is bound once at construction and read after parse.
  std::string& config = fs.add_string("config", "/etc/x/agent.json", "path of agent.json");
  std::string& name = fs.add_string("name", "", "agent name shown in the dashboard");
  bool& force = fs.add_bool("force", false, "claim again even if this agent is already claimed");
  std::int64_t& port = fs.add_int("port", 0, "local port");
  Duration& timeout = fs.add_duration("timeout", 15min, "how long to wait for approval");
};

// Flags are listed sorted by name. A default shows only when it is not the zero value, so false,
// the empty string and 0 print none, while 15min prints as 15m0s.
const std::string kUsage =
    "Usage of claim:\n"
    "  -config string\n"
    "    \tpath of agent.json (default \"/etc/x/agent.json\")\n"
    "  -force\n"
    "    \tclaim again even if this agent is already claimed\n"
    "  -name string\n"
    "    \tagent name shown in the dashboard\n"
    "  -port int\n"
    "    \tlocal port\n"
    "  -timeout duration\n"
    "    \thow long to wait for approval (default 15m0s)\n";

// Defaults match the Fixture's, so each case names only the fields it changes.
struct Want {
  std::string config = "/etc/x/agent.json";
  std::string name;
  bool force = false;
  std::int64_t port = 0;
  Duration timeout = 15min;
  std::vector<std::string> rest;
};

struct Case {
  std::vector<std::string> args;
  std::string error;  // empty: success
  Want want;
};

// One or two leading dashes mean the same thing. A non-boolean flag takes the next argument even
// if it starts with a dash, but a boolean takes a value only after "=". Parsing stops at the first
// non-flag or a lone "-", and a "--" stops it too and is itself consumed. Integers accept base
// prefixes, a leading 0 meaning octal (010 is 8), and single underscores between digits.
std::vector<Case> cases() {
  // Errors name the flag with one dash, whatever the input used, and three dashes or an empty name
  // are bad syntax. The last case shows that flags parsed before a failure keep their values,
  // which Table checks through want.force.
  return {
      {{}, "", {}},
      {{"--config", "a.json"}, "", {.config = "a.json"}},
      {{"-config", "a.json"}, "", {.config = "a.json"}},
      {{"--config=a=b.json"}, "", {.config = "a=b.json"}},
      {{"-config="}, "", {.config = ""}},
      {{"--config", "-x"}, "", {.config = "-x"}},  // a value may look like a flag
      {{"--force"}, "", {.force = true}},
      {{"-force=false"}, "", {.force = false}},
      {{"--force=T"}, "", {.force = true}},
      {{"--force=0"}, "", {.force = false}},
      {{"--force", "false"}, "", {.force = true, .rest = {"false"}}},  // no value after a blank
      {{"--port", "25565"}, "", {.port = 25565}},
      {{"--port=-1"}, "", {.port = -1}},
      {{"--port=0x1F"}, "", {.port = 31}},
      {{"--port=010"}, "", {.port = 8}},
      {{"--port=1_000"}, "", {.port = 1000}},
      {{"--timeout", "90s"}, "", {.timeout = 90s}},
      {{"--timeout=1h30m"}, "", {.timeout = 90min}},
      {{"pos", "--force"}, "", {.rest = {"pos", "--force"}}},
      {{"--force", "--", "--name", "x"}, "", {.force = true, .rest = {"--name", "x"}}},
      {{"-", "--force"}, "", {.rest = {"-", "--force"}}},
      {{"--name", "n", "tail", "-x"}, "", {.name = "n", .rest = {"tail", "-x"}}},
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", {}},
      {{"---x"}, "bad flag syntax: ---x", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--config"}, "flag needs an argument: -config", {}},
      {{"--timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error", {}},
      {{"--timeout=1.5"}, "invalid value \"1.5\" for flag -timeout: parse error", {}},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error", {}},
      {{"--port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range", {}},
      {{"--port=1__0"}, "invalid value \"1__0\" for flag -port: parse error", {}},
      {{"--port="}, "invalid value \"\" for flag -port: parse error", {}},
      {{"--force=yes"}, "invalid boolean value \"yes\" for -force: parse error", {}},
      {{"--force", "-x"}, "flag provided but not defined: -x", {.force = true}},
  };
}

// Bracketing each argument keeps empty or blank-containing arguments visible in the trace, for
// example [-config=].
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

// On failure the set prints the error line and then the usage, and the error is never ErrHelp.
TEST(Flags, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(join(c.args));
    Fixture f;
    auto st = f.fs.parse(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(f.out, "");
      EXPECT_EQ(f.config, c.want.config);
      EXPECT_EQ(f.name, c.want.name);
      EXPECT_EQ(f.force, c.want.force);
      EXPECT_EQ(f.port, c.want.port);
      EXPECT_EQ(f.timeout, c.want.timeout);
      EXPECT_EQ(f.fs.args(), c.want.rest);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(is(st.error(), ErrHelp));
      // The message line, then the usage listing.
      EXPECT_EQ(f.out, c.error + "\n" + kUsage);
      EXPECT_EQ(f.force, c.want.force);
    }
  }
}

// Help is recognised after other flags and with a value. The output is the usage alone, without an
// error line.
TEST(Flags, HelpPrintsOnlyUsage) {
  for (const std::string h : {"-h", "-help", "--h", "--help", "--help=1"}) {
    Fixture f;
    auto st = f.fs.parse(std::vector<std::string>{"--force", h, "--name", "x"});
    ASSERT_FALSE(st.has_value()) << h;
    EXPECT_TRUE(is(st.error(), ErrHelp));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_EQ(f.out, kUsage) << h;
  }
}

// -h means help only when the caller has not defined a flag named h; once defined, it parses like
// any boolean and prints nothing.
TEST(Flags, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::string out;
  FlagSet fs("x", [&](std::string_view t) { out += t; });
  bool& h = fs.add_bool("h", false, "show");
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-h"}).has_value());
  EXPECT_TRUE(h);
  EXPECT_EQ(out, "");
}

// string_var writes the default into the bound variable at registration, replacing its earlier
// value. was_set is true only for flags named on the command line, and an unknown name simply
// gives false.
TEST(Flags, WasSetAndBoundVariables) {
  Fixture f;
  std::string api = "ignored";
  f.fs.string_var(api, "api", "https://a.example", "control plane URL");
  EXPECT_EQ(api, "https://a.example");
  ASSERT_TRUE(f.fs.parse(std::vector<std::string>{"--api=https://b.example", "--force"}).has_value());
  EXPECT_EQ(api, "https://b.example");
  EXPECT_TRUE(f.fs.was_set("api"));
  EXPECT_TRUE(f.fs.was_set("force"));
  EXPECT_FALSE(f.fs.was_set("config"));
  EXPECT_FALSE(f.fs.was_set("nope"));
}

// A reference taken before the set is moved must still receive the values parsed by the moved-to
// set.
TEST(Flags, ReferencesSurviveMove) {
  FlagSet fs("m", [](std::string_view) {});
  std::string& config = fs.add_string("config", "d", "path");
  FlagSet moved = std::move(fs);
  ASSERT_TRUE(moved.parse(std::vector<std::string>{"--config", "z"}).has_value());
  EXPECT_EQ(config, "z");
}

// Only a one-letter boolean with no default prints its usage on the name line after a tab, which
// is why -n int and -on go to the next line. A backquoted word becomes the value name and loses
// its quotes, and a newline in the usage continues at the same indent. String defaults print
// quoted and escaped, and a zero duration shows no default.
TEST(Flags, UsageListingForms) {
  std::string out;
  FlagSet fs("tunnel add", [&](std::string_view t) { out += t; });
  fs.add_bool("v", false, "verbose");
  fs.add_bool("on", true, "enabled");
  fs.add_int("n", 3, "count");
  fs.add_int("port", 0, "local port (default: 25565 for java)");
  fs.add_string("host", "127.0.0.1", "local `address` to dial");
  fs.add_string("q", "a\"b", "two\nlines");
  fs.add_duration("wait", Duration(0), "wait");
  fs.usage();
  EXPECT_EQ(out,
            "Usage of tunnel add:\n"
            "  -host address\n"
            "    \tlocal address to dial (default \"127.0.0.1\")\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -on\n"
            "    \tenabled (default true)\n"
            "  -port int\n"
            "    \tlocal port (default: 25565 for java)\n"
            "  -q string\n"
            "    \ttwo\n"
            "    \tlines (default \"a\\\"b\")\n"
            "  -v\tverbose\n"
            "  -wait duration\n"
            "    \twait\n");
}

// Only these exact spellings count; other mixed case, other words and surrounding blanks give
// nullopt.
TEST(Flags, ParseBoolSet) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parse_bool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(parse_bool(bad), std::nullopt) << bad;
}

// The prefixes 0b, 0o and 0x work in either case, and an underscore may follow a prefix but may
// not start or end the number. "08" fails because a leading 0 means octal.
TEST(Flags, ParseInt) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"0b101", 5},
      {"0o17", 15},
      {"0X1f", 31},
      {"0x_1f", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1e3", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse_int(text);
    if (want) {
      ASSERT_TRUE(v.has_value()) << text;
      EXPECT_EQ(*v, *want) << text;
    } else {
      EXPECT_FALSE(v.has_value()) << text;
    }
  }
}

}  // namespace
}  // namespace crv
