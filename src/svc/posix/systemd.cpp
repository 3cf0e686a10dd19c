/*
 * Implements the service interfaces on systemd: a unit file named after the service, in the
 * configured unit directory, is the registration, and systemctl, run through run_program, reloads,
 * enables, disables, starts, stops and queries it. SystemdSystem hands out a SystemdManager bound
 * to that directory; the manager opens or creates SystemdService objects that hold only the unit
 * name and file path, and each of their actions runs systemctl again, so no state lives between
 * calls. Protected-storage calls go straight to secfs, and SystemdOptions lets the unit and
 * program directories and the pause be replaced.
 */
#include "svc/posix/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/process.hpp"
#include "secfs/secfs.hpp"
#include "svc/runtime.hpp"
#include "svc/systemd_unit.hpp"

namespace crv::svc {

namespace {

constexpr const char* kSystemctl = "systemctl";

// Strips only trailing newline, space and carriage return, e.g. "active\n" becomes "active";
// leading text is kept.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs systemctl with `args`; a non-zero exit becomes an error carrying its message.
Result<std::string> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), kSystemctl);
  auto out = run_program(args);
  if (!out) return fail(out.error());
  if (out->exit_code != 0) {
    std::string cmd;
    // The message names the full command, e.g. "systemctl enable <name>: exit status 1: <stderr>";
    // a negative code means the program died of that signal, and its stderr is then not reported.
    for (const std::string& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    std::string why = trim(out->err);
    if (out->exit_code < 0) return fail(errorf("{}: signal {}", cmd, -out->exit_code));
    if (why.empty()) return fail(errorf("{}: exit status {}", cmd, out->exit_code));
    return fail(errorf("{}: exit status {}: {}", cmd, out->exit_code, why));
  }
  return trim(std::move(out->out));
}

// The inputs are systemd's ActiveState words; "failed" counts as Stopped, and any word not listed,
// including empty output, becomes Unknown.
State state_of(std::string_view active) {
  if (active == "active" || active == "reloading") return State::Running;
  if (active == "activating") return State::StartPending;
  if (active == "deactivating") return State::StopPending;
  if (active == "inactive" || active == "failed") return State::Stopped;
  return State::Unknown;
}

class SystemdService final : public Service {
 public:
  SystemdService(std::string unit, std::string unit_path) : unit_(std::move(unit)), path_(std::move(unit_path)) {}

  crv::Status Start() override {
    // systemctl itself counts starting an active unit as success.
    if (auto r = systemctl({"start", unit_}); !r) return fail(r.error());
    return {};
  }

  crv::Status Stop() override {
    // systemctl stops a stopped unit silently; the agent's stop reports it instead.
    auto s = Query();
    if (!s) return fail(s.error());
    // Unknown and pending states still get the stop request; only Stopped is refused.
    if (*s == State::Stopped) return fail(errorf("{} is not running", unit_));
    // --no-block: the request is queued; nobody waits for the process to end.
    if (auto r = systemctl({"stop", "--no-block", unit_}); !r) return fail(r.error());
    return {};
  }

  crv::Status Delete() override {
    // Disabling runs while the unit file still exists; the file is then removed, an
    // already-missing file is accepted, and daemon-reload makes systemd drop the unit. Any failing
    // step returns at once and skips those after it.
    if (auto r = systemctl({"disable", unit_}); !r) return fail(r.error());
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(Error::FromErrno("remove", path_));
    if (auto r = systemctl({"daemon-reload"}); !r) return fail(r.error());
    return {};
  }

  Result<State> Query() override {
    auto r = systemctl({"show", "--property=ActiveState", "--value", unit_});
    if (!r) return fail(r.error());
    return state_of(*r);
  }

  // The unit carries its restart settings (Restart=on-failure, RestartSec=).
  crv::Status SetRecovery(const Registration&) override { return {}; }

 private:
  std::string unit_;
  std::string path_;
};

class SystemdManager final : public Manager {
 public:
  explicit SystemdManager(std::string unit_dir) : dir_(std::move(unit_dir)) {}

  // The unit file is the registration.
  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    std::string path = unit_path(name);
    struct stat st;
    // lstat looks at the path itself, so a unit file that is a link counts as installed even when
    // its target is gone; a missing file makes open() report the service as not installed.
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::FromErrno("lstat", path));
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(std::string(name), path));
  }

  Result<std::unique_ptr<Service>> Create(const Registration& reg) override {
    auto text = render_unit(reg);
    if (!text) return fail(text.error());
    std::string path = unit_path(reg.name);
    if (auto st = secfs::WriteFile(path, *text, 0644); !st) return fail(st.error());
    auto undo = [&](Error e) -> Result<std::unique_ptr<Service>> {
      // All or nothing: a unit that systemd did not take is removed again.
      ::unlink(path.c_str());
      (void)systemctl({"daemon-reload"});
      return fail(std::move(e));
    };
    // daemon-reload must come before enable so systemd knows the newly written unit.
    if (auto r = systemctl({"daemon-reload"}); !r) return undo(r.error());
    if (auto r = systemctl({"enable", reg.name}); !r) return undo(r.error());
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(reg.name, path));
  }

 private:
  std::string unit_path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string dir_;
};

class SystemdSystem final : public System {
 public:
  explicit SystemdSystem(SystemdOptions opts) : opts_(std::move(opts)) {}

  const Texts& texts() const override { return kSystemdTexts; }
  bool Elevated() override { return platform::is_elevated(); }

  Result<std::unique_ptr<Manager>> Connect() override {
    // No connection is kept; the check only makes sure systemctl can be found on PATH before any
    // command needs it.
    if (auto p = look_path(kSystemctl); !p) return fail(p.error());
    return std::unique_ptr<Manager>(std::make_unique<SystemdManager>(opts_.unit_dir));
  }

  void Pause(Duration d) override {
    if (opts_.pause) {
      opts_.pause(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  std::string ProgramDir() override { return opts_.program_dir.empty() ? secfs::ProgramDir() : opts_.program_dir; }
  crv::Status EnsureDir(const std::string& dir, bool strict) override { return secfs::EnsureDir(dir, strict); }
  crv::Status CopyFile(const std::string& src, const std::string& dst, unsigned mode) override {
    return secfs::CopyFile(src, dst, mode);
  }
  crv::Status CheckTrustedFile(const std::string& path) override { return secfs::CheckTrustedFile(path); }
  crv::Status CheckTrustedConfig(const std::string& path) override { return secfs::CheckTrustedConfig(path); }
  bool Exists(const std::string& path) override { return secfs::Exists(path); }

  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat sa, sb;
    // stat follows links; if either path is missing the answer is false, and install_binary then
    // copies.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

 private:
  SystemdOptions opts_;
};

// systemd runs the agent the way a console does (SIGTERM is its stop), so the
// process is never handed to a dispatcher.
class ConsoleDispatcher final : public Dispatcher {
 public:
  // Always false: a process systemd starts is treated like one started from a console.
  Result<bool> started_by_manager() override { return false; }
  crv::Status run(std::string_view, Handler&) override {
    return fail("this build has no service dispatcher: systemd runs the agent as a console program");
  }
};

}  // namespace

std::unique_ptr<System> systemd_system(SystemdOptions opts) { return std::make_unique<SystemdSystem>(std::move(opts)); }

std::unique_ptr<System> default_system() { return systemd_system(); }

std::unique_ptr<Dispatcher> platform_dispatcher() { return std::make_unique<ConsoleDispatcher>(); }

const Texts& platform_texts() { return kSystemdTexts; }

}  // namespace crv::svc
