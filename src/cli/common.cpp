#include "cli/common.hpp"

#include <filesystem>
#include <system_error>

#include "agent/paths.hpp"
#include "base/path.hpp"
#include "platform/process.hpp"

namespace crv::cli {

CommandFlags newFlags(std::string name) {
  FlagSet fs(std::move(name));
  std::string& config = fs.add_string("config", agent::DefaultConfigPath(), "path of agent.json");
  return CommandFlags{std::move(fs), &config};
}

namespace {

// The current directory. $PWD is preferred when it names the same directory, so a
// path reached through a symbolic link keeps the name the user sees.
Result<std::string> working_dir() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error::FromErrno("getwd", "", ec.value()));
  const std::string pwd = platform::getenv("PWD");
  if (path::is_abs(pwd)) {
    std::error_code eq_ec;
    if (std::filesystem::equivalent(pwd, cwd, eq_ec) && !eq_ec) return pwd;
  }
  return cwd.string();
}

}  // namespace

Result<std::string> absConfig(std::string_view p) {
  if (path::is_abs(p)) return path::clean(p);
  auto wd = working_dir();
  if (!wd) return fail(wd.error());
  return path::join(*wd, p);
}

}  // namespace crv::cli
