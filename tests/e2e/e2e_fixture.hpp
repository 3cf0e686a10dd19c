// What the end-to-end tests of the commands share: a fresh home for the identity file
// (a protected directory named corvane-relay, as the program demands of it when run as
// root), the built binary run with a bare environment, and file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/identity.hpp"
#include "support/process.hpp"

namespace crv::e2e {

namespace fs = std::filesystem;

// A fresh temporary directory with a protected identity-file directory inside; removed
// with everything in it when the test ends.
class Home {
 public:
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "crv-e2e.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
    fs::create_directory(dir());
    fs::permissions(dir(), fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const fs::path& root() const { return root_; }
  fs::path dir() const { return root_ / "corvane-relay"; }
  std::string config() const { return (dir() / "agent.json").string(); }
  std::string cache() const { return (root_ / "agent-cache.json").string(); }

  // Writes the identity file through the program's own guarded save.
  void link(const std::string& api, const std::string& id, const std::string& key, const std::string& name = "") const {
    agent::File f{.API = api, .AgentID = id, .AgentKey = key, .Name = name};
    if (auto st = f.Save(config()); !st) ADD_FAILURE() << "save: " << st.error().message();
  }

  // A bare environment: nothing of the test's own, the cache beside the test's files,
  // and tools (systemctl) looked up nowhere unless the test adds a PATH.
  test::Env env() const {
    test::Env e;
    e.inherit = false;
    e.set("CRV_RELAY_CACHE_DIR", root_.string());
    return e;
  }

 private:
  fs::path root_;
};

inline std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the built program with these arguments.
inline test::ProcessResult agent_cmd(const std::vector<std::string>& args, const test::Env& env,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<std::string> argv{CRV_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, env, {}, timeout);
}

}  // namespace crv::e2e
