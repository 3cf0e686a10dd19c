/*
 * POSIX lookups of configuration locations: the per-user directory from XDG_CONFIG_HOME or HOME, a
 * fixed system directory, and an existence test through stat.
 */
#include "platform/dirs.hpp"

#include <sys/stat.h>

#include "base/path.hpp"
#include "platform/process.hpp"

namespace crv::platform {

std::optional<std::string> user_config_dir() {
  const std::string xdg = getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and HOME is tried.
  if (path::is_abs(xdg)) return xdg;
  const std::string home = getenv("HOME");
  if (home.empty()) return std::nullopt;
  return path::join(home, ".config");
}

std::string system_config_dir() { return "/etc/corvane-relay"; }

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace crv::platform
