// Installing, removing, starting, stopping and querying the agent's system service.
//
// Each operation runs in the calling thread, opens what it needs, closes it again on
// every path and keeps no state between calls. The overloads without a System use
// this build's backend (default_system()).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "svc/manager.hpp"

namespace crv::svc {

// The pause between deleting an old registration and creating the new one: the old
// registration may linger until its process is gone.
inline constexpr std::chrono::seconds kReinstallPause{2};

// Copies the running program (`program`, links resolved) into the protected program
// directory, makes sure the identity file's location is protected, and registers the
// service to run the copy with `run --config <config_path> --service`. Replaces an
// existing registration. Needs root/Administrator.
crv::Status install(System& sys, const std::string& program, const std::string& config_path);
// Stops (without waiting) and deletes the registration; removes no file.
crv::Status uninstall(System& sys);
// Starts the service; one that already runs counts as started.
crv::Status start(System& sys);
// Asks the service to stop without waiting for it; fails when it is not running.
crv::Status stop(System& sys);
// The status line, e.g. "systemd service corvane-relay-agent.service: running".
Result<std::string> status(System& sys);

crv::Status install(const std::string& program, const std::string& config_path);
crv::Status uninstall();
crv::Status start();
crv::Status stop();
Result<std::string> status();

namespace detail {

// A manager connection and an open service; the service is closed first.
struct Opened {
  std::unique_ptr<Manager> manager;
  std::unique_ptr<Service> service;
};

Result<Opened> open(System& sys);
// Copies `src` to dir/name (0755) unless it already is that file; returns the target.
Result<std::string> install_binary(System& sys, const std::string& src, const std::string& dir,
                                   std::string_view name);
crv::Status prepare_config(System& sys, const std::string& config_path);
Registration registration(const Texts& texts, const std::string& program, const std::string& config_path);
std::string join(const std::string& dir, std::string_view name);

}  // namespace detail
}  // namespace crv::svc
