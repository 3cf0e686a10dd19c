// Default locations of the agent's files.
//
//   DefaultConfigPath()  the identity file when the user names none (every --config)
//   SystemConfigPath()   the identity file of an elevated process or the service
//   cachePath(config)    the configuration cache that belongs to an identity file
//
// Thread safety: all functions may be called from any thread; they read the
// environment (and, for DefaultConfigPath, the file system) at the call.
#pragma once

#include <string>
#include <string_view>

namespace crv::agent {

inline constexpr std::string_view kIdentityFileName = "agent.json";
inline constexpr std::string_view kCacheFileName = "agent-cache.json";
inline constexpr std::string_view kUserDirName = "corvane-relay";

// The first rule that applies:
//  1. CRV_RELAY_CONFIG when non-empty, unchanged (not made absolute here);
//  2. $CREDENTIALS_DIRECTORY/agent.json when that variable is non-empty and something
//     exists there (how the service receives its identity file);
//  3. SystemConfigPath() for an elevated process;
//  4. <per-user config dir>/corvane-relay/agent.json when that directory is known;
//  5. the relative "agent.json" (commands make it absolute against the current dir).
std::string DefaultConfigPath();

// /etc/corvane-relay/agent.json
std::string SystemConfigPath();

// $CRV_RELAY_CACHE_DIR/agent-cache.json when that variable is non-empty, otherwise
// agent-cache.json beside the identity file.
std::string cachePath(std::string_view configPath);

}  // namespace crv::agent
