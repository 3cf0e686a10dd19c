// Where this system keeps per-user and system-wide configuration.
//
// Thread safety: all functions may be called from any thread; they read the
// environment as it is at the call.
#pragma once

#include <optional>
#include <string>

namespace crv::platform {

// The per-user configuration directory: $XDG_CONFIG_HOME when it is set and
// absolute, otherwise $HOME/.config when HOME is set; nullopt when neither is.
std::optional<std::string> user_config_dir();

// The system-wide directory of the agent's configuration: /etc/corvane-relay.
std::string system_config_dir();

// Whether something exists at the path, following links (a dangling link, or a
// path that cannot be examined, counts as absent).
bool path_exists(const std::string& path);

}  // namespace crv::platform
