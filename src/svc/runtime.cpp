#include "svc/runtime.hpp"

#include <memory>
#include <thread>

namespace crv::svc {

namespace {
constexpr std::uint32_t kErrorServiceSpecificError = 1066;
}

ServiceStatus stopped_report(ExitCode e) {
  ServiceStatus s{.state = State::Stopped};
  if (e.service_specific) {
    s.win32_exit_code = kErrorServiceSpecificError;
    s.service_exit_code = e.code;
  } else {
    s.win32_exit_code = e.code;
  }
  return s;
}

ExitCode Handler::execute(const std::vector<std::string>& /*args*/, Queue<ChangeRequest>& requests,
                          Queue<ServiceStatus>& reports) {
  reports.push({.state = State::StartPending});

  // The agent's thread may outlive this call (an agent that ignores the stop is
  // abandoned after the grace), so what it touches is shared, and the result queue
  // takes its one value without blocking whoever is (or is no longer) listening.
  Context stop = Context::Background().WithCancel();
  auto result = std::make_shared<Queue<crv::Status>>();
  std::thread([fn = fn_, stop, result] { result->push(fn(stop)); }).detach();

  reports.push({.state = State::Running, .accepts = kAcceptStop | kAcceptShutdown});

  Waker waker;
  Watch<ChangeRequest> watch_requests(requests, waker);
  Watch<crv::Status> watch_result(*result, waker);
  for (;;) {
    if (auto r = requests.try_pop()) {
      switch (r->control) {
        case Control::Stop:
        case Control::Shutdown:
          reports.push({.state = State::StopPending});
          stop.cancel();
          // Whatever the agent says now does not change a requested stop.
          (void)result->pop_until(Clock::now() + grace_);
          return {false, 0};
        case Control::Interrogate:
          reports.push(r->current);
          break;
        default:
          break;
      }
      continue;
    }
    if (auto done = result->try_pop()) {
      if (!*done) return {true, 1};
      return {false, 0};
    }
    waker.wait();
  }
}

Result<bool> run_service(AgentFunc fn, Dispatcher& d, std::string_view name, Duration stop_grace) {
  auto started = d.started_by_manager();
  if (!started) return fail(started.error());
  if (!*started) return false;
  Handler h(std::move(fn), stop_grace);
  if (auto st = d.run(name, h); !st) return fail(st.error());
  return true;
}

Result<bool> run_service(AgentFunc fn) {
  auto d = platform_dispatcher();
  return run_service(std::move(fn), *d, platform_texts().service_name);
}

}  // namespace crv::svc
