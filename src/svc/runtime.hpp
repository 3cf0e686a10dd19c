// Running the agent under the platform's service manager.
//
// run_service() asks whether the service manager started this process. If not, it
// returns false at once and the caller runs the agent in the console (on Linux this is
// always the case: systemd runs the console path and SIGTERM is the stop). If so, it
// hands the thread to the platform's dispatcher, which calls Handler::execute on a
// thread of its own; execute starts the agent on another thread, reports start pending
// and running, turns a stop or shutdown request into the stop signal and waits at most
// the stop grace for the agent before reporting the end.
//
// Thread safety: execute runs on the dispatcher's thread; the queues may be fed from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "svc/manager.hpp"
#include "svc/queue.hpp"

namespace crv::svc {

// Controls a running service accepts (bit values of the Windows service manager).
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// Change requests from the service manager.
enum class Control : std::uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
};

// A status report to the service manager.
struct ServiceStatus {
  State state = State::Unknown;
  std::uint32_t accepts = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A change request; `current` is the status last reported (what interrogate answers).
struct ChangeRequest {
  Control control;
  ServiceStatus current;
};

// The end of execute: (false, 0) after a normal end, (true, 1) when the agent failed
// on its own.
struct ExitCode {
  bool service_specific = false;
  std::uint32_t code = 0;
  bool operator==(const ExitCode&) const = default;
};

// The final report the dispatcher sends after execute has returned: stopped, with
// Win32 exit code 0, or ERROR_SERVICE_SPECIFIC_ERROR (1066) and the specific code.
ServiceStatus stopped_report(ExitCode e);

// Runs the agent until `stop` is cancelled; returns none after that stop (or after an
// end of its own without error), else the error. It runs on a thread of its own and
// may outlive execute when it ignores the stop.
using AgentFunc = std::function<crv::Status(Context stop)>;

inline constexpr std::chrono::seconds kStopGrace{15};

class Handler {
 public:
  explicit Handler(AgentFunc fn, Duration stop_grace = kStopGrace) : fn_(std::move(fn)), grace_(stop_grace) {}

  // `args` (the service's start arguments) are not used.
  ExitCode execute(const std::vector<std::string>& args, Queue<ChangeRequest>& requests,
                   Queue<ServiceStatus>& reports);

 private:
  AgentFunc fn_;
  Duration grace_;
};

// The platform's service dispatcher.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Whether the service manager started this process; an error when that cannot be
  // told.
  virtual Result<bool> started_by_manager() = 0;
  // Runs the dispatcher for service `name` with `h` and returns once the stopped
  // state has been reported.
  virtual crv::Status run(std::string_view name, Handler& h) = 0;
};

// true when the process ran as a service (which has ended now), false when the caller
// should run the agent in the console; an error ends the run command either way.
Result<bool> run_service(AgentFunc fn, Dispatcher& d, std::string_view name, Duration stop_grace = kStopGrace);
// With this build's dispatcher and service name.
Result<bool> run_service(AgentFunc fn);

// This build's dispatcher.
std::unique_ptr<Dispatcher> platform_dispatcher();

}  // namespace crv::svc
