// The service command: installs and controls the system service.
#include "cli/commands.hpp"
#include "cli/common.hpp"

namespace crv::cli {

Status cmdService(Args args, std::ostream&) {
  if (args.empty()) return fail(Error::New("service needs one of: install, uninstall, start, stop, status"));
  auto [fs, config] = newFlags("service " + args[0]);
  if (auto st = fs.parse(args.subspan(1)); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  return fail(Error::New("service: not available yet"));
}

}  // namespace crv::cli
