// The status command: version, identity file, link and service state.
#include <fmt/format.h>

#include "agent/identity.hpp"
#include "cli/commands.hpp"
#include "cli/common.hpp"
#include "cli/service_status.hpp"
#include "crv/build_info.hpp"

namespace crv::cli {

Status cmdStatus(Args args, std::ostream& out) {
  auto [fs, config] = newFlags("status");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  auto file = agent::LoadFile(*path);
  if (!file) return fail(file.error());

  out << fmt::format("corvane-relay-agent {}\nconfig: {}\n", build::version, *path);
  if (file->Claimed()) {
    out << fmt::format("linked: yes, agent {} ({})\n", file->AgentID, file->API);
  } else {
    out << "linked: no (run `corvane-relay-agent claim`)\n";
  }
  // A failed service query does not fail the command.
  if (auto line = service_status_line()) {
    out << *line << "\n";
  } else {
    out << "service: " << line.error().message() << "\n";
  }
  return {};
}

}  // namespace crv::cli
