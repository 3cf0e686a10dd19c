/*
 * Drives service install, removal, start, stop and status against the System, Manager and Service
 * interfaces, so each platform backend and test fake runs the same steps. Every operation connects
 * and opens the service afresh, and the owning pointers close both when the call returns. install
 * is the long path: elevation check, removal of any old registration, copy and trust check of the
 * program, preparation of the identity file's directory, then creation and recovery settings.
 */
#include "svc/control.hpp"

#include "crv/build_info.hpp"
#include "secfs/secfs.hpp"

namespace crv::svc {

const Error ErrAlreadyRunning = Error::New("the service is already running");

// Only five states have a word; Unknown, ContinuePending and PausePending fall to the empty
// default, so status() then ends in ": ".
std::string_view status_word(State s) {
  switch (s) {
    case State::Stopped: return "stopped";
    case State::StartPending: return "starting";
    case State::StopPending: return "stopping";
    case State::Running: return "running";
    case State::Paused: return "paused";
    default: return "";
  }
}

namespace detail {

// Adds exactly one separator: ("/opt/x/", "a") and ("/opt/x", "a") both give "/opt/x/a", and an
// empty dir gives "a" alone.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The restart delays cover the first (5 s), second (30 s) and later (60 s) failures, and 86400 s
// starts the failure count again after one day.
Registration registration(const Texts& texts, const std::string& program, const std::string& config_path) {
  using std::chrono::seconds;
  return Registration{
      .name = std::string(texts.service_name),
      .display_name = std::string(kDisplayName),
      .description = service_description(build::default_api),
      .program = program,
      .config_path = config_path,
      .args = {"run", "--config", config_path, "--service"},
      .restart_delays = {seconds(5), seconds(30), seconds(60)},
      .failure_reset_period = seconds(86400),
  };
}

// The manager is connected before the service is opened; Opened declares service after manager, so
// its destruction closes the service first, as Manager requires.
Result<Opened> open(System& sys) {
  const Texts& t = sys.texts();
  Opened o;
  auto m = sys.Connect();
  if (!m) return fail(errorf("open the service manager ({}): {}", t.manager_hint, m.error()));
  o.manager = std::move(*m);
  auto s = o.manager->Open(t.service_name);
  if (!s) return fail(errorf("service {} is not installed: {}", t.service_name, s.error()));
  o.service = std::move(*s);
  return o;
}

Result<std::string> install_binary(System& sys, const std::string& src, const std::string& dir,
                                   std::string_view name) {
  if (auto st = sys.EnsureDir(dir, true); !st) return fail(st.error());
  std::string target = join(dir, name);
  // Running the installed copy itself: nothing to copy, but it is still checked.
  if (!sys.SameFile(src, target)) {
    if (auto st = sys.CopyFile(src, target, 0755); !st) return fail(errorf("install {}: {}", target, st.error()));
  }
  // A failing check returns its error and leaves the copied file where it is.
  if (auto st = sys.CheckTrustedFile(target); !st) return fail(st.error());
  return target;
}

crv::Status prepare_config(System& sys, const std::string& config_path) {
  // Normally the identity file does not exist yet: create (or adopt) its directory.
  if (!sys.Exists(config_path)) return sys.EnsureDir(secfs::Dir(config_path), false);
  return sys.CheckTrustedConfig(config_path);
}

}  // namespace detail

crv::Status install(System& sys, const std::string& program, const std::string& config_path) {
  const Texts& t = sys.texts();
  if (!sys.Elevated()) {
    return fail("installing a system service needs root/Administrator: re-run with sudo (or an elevated PowerShell)");
  }
  auto connected = sys.Connect();
  if (!connected) {
    return fail(errorf("open the service manager ({}): {}", t.install_manager_hint, connected.error()));
  }
  std::unique_ptr<Manager> manager = std::move(*connected);

  // A reinstall always replaces the registration. The outcomes are ignored: whatever
  // is left over makes the create below fail with its own error.
  if (auto old = manager->Open(t.service_name)) {
    std::unique_ptr<Service> svc = std::move(*old);
    (void)svc->Stop();
    (void)svc->Delete();
    // Closing the old handle here keeps it from outliving its deleted registration during the
    // pause and the create below.
    svc.reset();
    sys.Pause(kReinstallPause);
  }

  auto installed = detail::install_binary(sys, program, sys.ProgramDir(), t.program_name);
  if (!installed) return fail(installed.error());

  if (auto st = detail::prepare_config(sys, config_path); !st) {
    return fail(errorf("{} ({})", st.error(), t.config_hint));
  }

  Registration reg = detail::registration(t, *installed, config_path);
  auto created = manager->Create(reg);
  if (!created) return fail(errorf("create service: {}", created.error()));
  std::unique_ptr<Service> svc = std::move(*created);
  // SetRecovery's status is the install result; a failure there leaves the created registration in
  // place.
  return svc->SetRecovery(reg);
}

crv::Status uninstall(System& sys) {
  auto o = detail::open(sys);
  if (!o) return fail(o.error());
  (void)o->service->Stop();
  return o->service->Delete();
}

crv::Status start(System& sys) {
  auto o = detail::open(sys);
  if (!o) return fail(o.error());
  auto st = o->service->Start();
  // Only an error wrapping ErrAlreadyRunning is turned into success; any other failure is returned
  // as it is.
  if (!st && !is(st.error(), ErrAlreadyRunning)) return st;
  return {};
}

crv::Status stop(System& sys) {
  auto o = detail::open(sys);
  if (!o) return fail(o.error());
  return o->service->Stop();
}

Result<std::string> status(System& sys) {
  auto o = detail::open(sys);
  if (!o) return fail(o.error());
  auto state = o->service->Query();
  if (!state) return fail(state.error());
  const Texts& t = sys.texts();
  return fmt::format("{} {}: {}", t.status_kind, t.service_name, status_word(*state));
}

// Each overload builds a fresh default backend for this one call and destroys it when the call
// returns.
crv::Status install(const std::string& program, const std::string& config_path) {
  return install(*default_system(), program, config_path);
}
crv::Status uninstall() { return uninstall(*default_system()); }
crv::Status start() { return start(*default_system()); }
crv::Status stop() { return stop(*default_system()); }
Result<std::string> status() { return status(*default_system()); }

}  // namespace crv::svc
