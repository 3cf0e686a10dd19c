// What service installation and control need from the machine: the service manager
// (connect, open, create; start, stop, query, delete a service), the elevation state,
// a pause, and the protected-storage operations. The logic in control.hpp is written
// once against these interfaces; each platform supplies a backend (systemd on Linux,
// the service control manager on Windows) and tests supply in-memory fakes.
//
// Thread safety: a System, a Manager and a Service are used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "svc/texts.hpp"

namespace crv::svc {

// A service's current state, numbered as the Windows service control manager numbers
// them; other managers map their states onto these.
enum class State : std::uint32_t {
  Unknown = 0,
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "stopped", "starting", "stopping", "running", "paused", or "" for any other state.
std::string_view status_word(State s);

// Starting a service that already runs fails with an error that wraps this sentinel;
// start() counts it as success.
extern const Error ErrAlreadyRunning;

// Everything a backend needs to register the service. All values are fixed by the
// program except the two paths.
struct Registration {
  std::string name;          // the service's name (Texts::service_name)
  std::string display_name;  // "Corvane Relay Agent"
  std::string description;   // service_description(default API)
  std::string program;       // absolute path of the installed program copy
  std::string config_path;   // absolute path of the identity file
  // The service's arguments after the program: run --config <config_path> --service.
  // A backend that hands the identity file over by other means may point --config
  // elsewhere (systemd passes it as a credential).
  std::vector<std::string> args;
  // Restart delays after the first, second and later failures, and the time after
  // which the failure count starts again.
  std::vector<std::chrono::seconds> restart_delays;
  std::chrono::seconds failure_reset_period{0};
};

// An open service. Destroying it closes it.
class Service {
 public:
  virtual ~Service() = default;
  // Starts the service; a running one gives an error wrapping ErrAlreadyRunning.
  virtual crv::Status Start() = 0;
  // Asks the service to stop and returns without waiting for it; fails when the
  // service is not running or cannot take the request.
  virtual crv::Status Stop() = 0;
  // Removes the registration (it may take effect once the service has stopped).
  virtual crv::Status Delete() = 0;
  virtual Result<State> Query() = 0;
  // Restart on failure with the registration's delays and reset period.
  virtual crv::Status SetRecovery(const Registration& reg) = 0;
};

// A connection to the service manager. Destroying it closes it; a Service opened
// through it must be destroyed first.
class Manager {
 public:
  virtual ~Manager() = default;
  // Fails when no service of that name exists.
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // Registers the service completely or not at all.
  virtual Result<std::unique_ptr<Service>> Create(const Registration& reg) = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual const Texts& texts() const = 0;
  virtual bool Elevated() = 0;
  virtual Result<std::unique_ptr<Manager>> Connect() = 0;
  // The pause between removing an old registration and creating the new one.
  virtual void Pause(Duration d) = 0;

  // Protected storage (guarded writes, trust checks, protected directories).
  virtual std::string ProgramDir() = 0;
  virtual crv::Status EnsureDir(const std::string& dir, bool strict) = 0;
  virtual crv::Status CopyFile(const std::string& src, const std::string& dst, unsigned mode) = 0;
  virtual crv::Status CheckTrustedFile(const std::string& path) = 0;
  virtual crv::Status CheckTrustedConfig(const std::string& path) = 0;
  // Whether a status query of the path without following links succeeds.
  virtual bool Exists(const std::string& path) = 0;
  // True when both paths exist (links followed) and are the same file.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
};

// This build's backend, with its real paths.
std::unique_ptr<System> default_system();

}  // namespace crv::svc
