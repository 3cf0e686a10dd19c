/*
 * Turns environment variables, process privilege and the per-user config directory into paths for
 * the agent's identity file and its cache; each call reads the environment again, so two calls can
 * answer differently.
 */
#include "agent/paths.hpp"

#include "base/path.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"

namespace crv::agent {

std::string DefaultConfigPath() {
  if (std::string p = platform::getenv("CRV_RELAY_CONFIG"); !p.empty()) return p;
  if (const std::string creds = platform::getenv("CREDENTIALS_DIRECTORY"); !creds.empty()) {
    std::string p = path::join(creds, kIdentityFileName);
    if (platform::path_exists(p)) return p;
  }
  // Checked before the per-user directory, so an elevated process always gets the system path even
  // when a user config directory is known.
  if (platform::is_elevated()) return SystemConfigPath();
  if (const auto dir = platform::user_config_dir()) return path::join(*dir, kUserDirName, kIdentityFileName);
  return std::string(kIdentityFileName);
}

std::string SystemConfigPath() { return path::join(platform::system_config_dir(), kIdentityFileName); }

std::string cachePath(std::string_view configPath) {
  if (const std::string dir = platform::getenv("CRV_RELAY_CACHE_DIR"); !dir.empty()) {
    return path::join(dir, kCacheFileName);
  }
  return path::join(path::dir(configPath), kCacheFileName);
}

}  // namespace crv::agent
