// The service command: installs and controls the agent's system service.
#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "cli/common.hpp"
#include "platform/process.hpp"
#include "svc/control.hpp"

namespace crv::cli {

namespace {
// The running program's path with every link resolved.
Result<std::string> program_path() {
  auto exe = platform::executable_path();
  if (!exe) return exe;
  // With a null buffer realpath allocates the result with malloc, hence the copy and free; a
  // failure reports errno with the unresolved path.
  char* real = ::realpath(exe->c_str(), nullptr);
  if (real == nullptr) return fail(Error::FromErrno("realpath", *exe));
  std::string resolved(real);
  std::free(real);
  return resolved;
}
}  // namespace

Status cmdService(Args args, std::ostream& out) {
  if (args.empty()) return fail(Error::New("service needs one of: install, uninstall, start, stop, status"));
  const std::string& action = args.front();
  // The action word names the flag set, and only the words after it are parsed as flags.
  auto [fs, config] = newFlags("service " + action);
  if (auto st = fs.parse(args.subspan(1)); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  // The program path is resolved before the action is examined, so a failure here stops every
  // action, status included.
  auto program = program_path();
  if (!program) return fail(program.error());

  if (action == "install") {
    if (auto st = svc::install(*program, *path); !st) return st;
    out << "Service installed. Start it with `corvane-relay-agent service start`.\n";
  } else if (action == "uninstall") {
    if (auto st = svc::uninstall(); !st) return st;
    // uninstall leaves the identity file in place; the message tells where it is.
    out << "Service removed. Your config is kept at " << *path << "\n";
  } else if (action == "start") {
    if (auto st = svc::start(); !st) return st;
    out << "Service started.\n";
  } else if (action == "stop") {
    if (auto st = svc::stop(); !st) return st;
    out << "Service stopped.\n";
  } else if (action == "status") {
    auto line = svc::status();
    if (!line) return fail(line.error());
    out << *line << "\n";
  } else {
    // An unknown action is reported only after its flags and paths were parsed successfully.
    return fail(errorf("unknown service action {}", quote(action)));
  }
  return {};
}

}  // namespace crv::cli
