// The systemd backend of the service layer: the unit file in the unit directory is the
// registration, systemctl (found on PATH, run by argument vector, never through a
// shell) does the rest.
//
// Thread safety: as manager.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "svc/manager.hpp"

namespace crv::svc {

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  // Empty: the protected program directory of this build.
  std::string program_dir;
  // Empty: sleep.
  std::function<void(Duration)> pause;
};

std::unique_ptr<System> systemd_system(SystemdOptions opts = {});

// What a finished program left: its exit status (or -signal) and its output.
struct ProgramOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it has no slash) with the remaining arguments,
// stdin from /dev/null, and collects its output. Fails only when it cannot be run.
Result<ProgramOutput> run_program(const std::vector<std::string>& argv);

// The first executable file named `name` in the directories of PATH.
Result<std::string> look_path(const std::string& name);

}  // namespace crv::svc
