/*
 * Checks how the agent chooses its default config path and its cache path from the environment.
 * Four rules are covered: an explicit variable, a credentials directory holding agent.json, the
 * per-user config directory, and the system path that applies when running elevated. set_env
 * clears every variable these rules read before setting a case's own, so cases within one test do
 * not leak into each other. TempDir supplies a real directory for the rules that look at the
 * filesystem.
 */
#include "agent/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/dirs.hpp"
#include "platform/process.hpp"

namespace crv::agent {
namespace {

namespace fs = std::filesystem;

// Sets or removes the variables the default paths read. Each test runs in a process
// of its own under ctest, so changing the environment here touches no other test.
void set_env(const std::vector<std::pair<const char*, const char*>>& vars) {
  // Every variable the path rules read is cleared first, so only the ones a case lists are
  // visible.
  for (const char* name : {"CRV_RELAY_CONFIG", "CREDENTIALS_DIRECTORY", "XDG_CONFIG_HOME", "HOME", "CRV_RELAY_CACHE_DIR"}) {
    ::unsetenv(name);
  }
  // The overwrite flag 1 replaces any value set earlier in the same test.
  for (const auto& [k, v] : vars) ::setenv(k, v, 1);
}

class TempDir {
 public:
  // mkdtemp replaces the X's in place and creates the directory; tmpl.data() gives it a writable
  // buffer.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "crv-paths-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory together with anything a test created inside it.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the per-user rules give, or the system path when the test runs as root.
std::string user_or_system(const std::string& user_path) {
  return platform::is_elevated() ? "/etc/corvane-relay/agent.json" : user_path;
}

TEST(Paths, SystemConfigPath) { EXPECT_EQ(SystemConfigPath(), "/etc/corvane-relay/agent.json"); }

TEST(Paths, ExplicitConfigWinsUnchanged) {
  TempDir creds;
  std::ofstream(creds.path() + "/agent.json") << "{}";
  // The explicit variable wins even though a credentials file exists, and its relative path comes
  // back unresolved.
  set_env({{"CRV_RELAY_CONFIG", "rel/agent.json"}, {"CREDENTIALS_DIRECTORY", creds.path().c_str()}, {"HOME", "/home/u"}});
  EXPECT_EQ(DefaultConfigPath(), "rel/agent.json");
}

TEST(Paths, CredentialsDirectoryWhenTheFileExists) {
  TempDir creds;
  set_env({{"CREDENTIALS_DIRECTORY", creds.path().c_str()}, {"HOME", "/home/u"}});
  // Without agent.json there the rule is skipped.
  EXPECT_EQ(DefaultConfigPath(), user_or_system("/home/u/.config/corvane-relay/agent.json"));
  std::ofstream(creds.path() + "/agent.json") << "{}";
  EXPECT_EQ(DefaultConfigPath(), creds.path() + "/agent.json");
  // Any kind of entry counts.
  fs::remove(creds.path() + "/agent.json");
  fs::create_directory(creds.path() + "/agent.json");
  EXPECT_EQ(DefaultConfigPath(), creds.path() + "/agent.json");
}

TEST(Paths, PerUserDirectory) {
  // A trailing slash on XDG_CONFIG_HOME is dropped. A relative XDG_CONFIG_HOME is ignored in
  // favour of HOME, and with neither usable the bare file name remains.
  const std::vector<std::pair<std::vector<std::pair<const char*, const char*>>, std::string>> cases = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/corvane-relay/agent.json"},
      {{{"XDG_CONFIG_HOME", "/x/cfg/"}}, "/x/cfg/corvane-relay/agent.json"},
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.config/corvane-relay/agent.json"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/corvane-relay/agent.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "agent.json"},
      {{}, "agent.json"},
  };
  for (const auto& [vars, want] : cases) {
    set_env(vars);
    EXPECT_EQ(DefaultConfigPath(), user_or_system(want)) << want;
  }
}

TEST(Paths, UserConfigDir) {
  set_env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}});
  // XDG_CONFIG_HOME wins over HOME, HOME falls back to HOME/.config, and with neither set there is
  // no directory.
  EXPECT_EQ(platform::user_config_dir(), "/x");
  set_env({{"HOME", "/h"}});
  EXPECT_EQ(platform::user_config_dir(), "/h/.config");
  set_env({});
  EXPECT_EQ(platform::user_config_dir(), std::nullopt);
}

TEST(Paths, CachePath) {
  set_env({});
  // The cache file sits next to the config, with -cache added to the stem. Paths are normalised
  // lexically, so /a/b/../c becomes /a/c.
  EXPECT_EQ(cachePath("/etc/corvane-relay/agent.json"), "/etc/corvane-relay/agent-cache.json");
  EXPECT_EQ(cachePath("agent.json"), "agent-cache.json");
  EXPECT_EQ(cachePath("/a/b/../c/agent.json"), "/a/c/agent-cache.json");
  // CRV_RELAY_CACHE_DIR replaces the directory for absolute and relative config paths alike.
  set_env({{"CRV_RELAY_CACHE_DIR", "/var/cache/corvane-relay-agent"}});
  EXPECT_EQ(cachePath("/etc/corvane-relay/agent.json"), "/var/cache/corvane-relay-agent/agent-cache.json");
  EXPECT_EQ(cachePath("x/agent.json"), "/var/cache/corvane-relay-agent/agent-cache.json");
}

}  // namespace
}  // namespace crv::agent
