// The run command: forwards players until stopped.
#include "cli/commands.hpp"
#include "cli/common.hpp"

namespace crv::cli {

Status cmdRun(Args args) {
  auto [fs, config] = newFlags("run");
  fs.add_bool("service", false, "started by the service manager (Windows)");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  return fail(Error::New("run: not available yet"));
}

}  // namespace crv::cli
