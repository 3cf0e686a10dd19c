/*
 * Tests absConfig, which turns a config path into a cleaned absolute path. It resolves relative
 * paths against the working directory and prefers $PWD's spelling when that still names the same
 * directory. Also tests newFlags, which builds a named flag set whose -config flag defaults to
 * CRV_RELAY_CONFIG.
 */
#include "cli/common.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace crv::cli {
namespace {

namespace fs = std::filesystem;

TEST(Common, AbsConfig) {
  // PWD is cleared just below, so the expectations rest only on the process's current directory as
  // the filesystem reports it.
  const std::string cwd = fs::current_path().string();
  ::unsetenv("PWD");
  // Absolute inputs are only cleaned. Relative ones, including "" and ".", are joined to cwd and
  // then cleaned.
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/x/agent.json", "/etc/x/agent.json"},
      {"/etc//x/../y/./agent.json", "/etc/y/agent.json"},
      {"agent.json", cwd + "/agent.json"},
      {"./a/../b/agent.json", cwd + "/b/agent.json"},
      {".", cwd},
      {"", cwd},
  };
  for (const auto& [in, want] : cases) {
    auto got = absConfig(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

// A current directory reached through a symbolic link keeps the linked name, as the
// shell shows it in $PWD.
TEST(Common, AbsConfigKeepsTheNameInPwd) {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs this writable copy.
  std::string tmpl = (fs::temp_directory_path() / "crv-abs-XXXXXX").string();
  const fs::path base = ::mkdtemp(tmpl.data());
  fs::create_directory(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  const fs::path old = fs::current_path();
  fs::current_path(base / "link");
  ::setenv("PWD", (base / "link").c_str(), 1);
  auto got = absConfig("agent.json");
  ::setenv("PWD", "/nonexistent-elsewhere", 1);  // a stale PWD is ignored
  auto stale = absConfig("agent.json");
  // The working directory is restored and the tree removed before any ASSERT, since a failing
  // ASSERT returns early and would leave both behind.
  fs::current_path(old);
  fs::remove_all(base);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (base / "link" / "agent.json").string());
  ASSERT_TRUE(stale.has_value());
  // canonical on the parent covers a temporary directory that itself lies behind a symbolic link.
  EXPECT_EQ(*stale, (fs::canonical(base.parent_path()) / base.filename() / "real" / "agent.json").string());
}

TEST(Common, NewFlagsDefinesConfig) {
  ::setenv("CRV_RELAY_CONFIG", "/srv/agent.json", 1);
  // This fs is the flag set and shadows the filesystem alias. The default is captured when
  // newFlags runs, so unsetting the variable afterwards does not change it.
  auto [fs, config] = newFlags("status");
  ::unsetenv("CRV_RELAY_CONFIG");
  EXPECT_EQ(fs.name(), "status");
  EXPECT_EQ(*config, "/srv/agent.json");
  std::string out;
  fs.set_output([&](std::string_view t) { out += t; });
  // Parsing stops at the first non-flag argument, which stays in args().
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"-config", "/x.json", "left"}).has_value());
  EXPECT_EQ(*config, "/x.json");
  EXPECT_EQ(fs.args(), std::vector<std::string>{"left"});
  fs.usage();
  // The listing follows the flag package's layout exactly: name and type, then a tab-indented
  // description with the quoted default.
  EXPECT_EQ(out, "Usage of status:\n  -config string\n    \tpath of agent.json (default \"/srv/agent.json\")\n");
}

}  // namespace
}  // namespace crv::cli
