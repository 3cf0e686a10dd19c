// The status command: shows the account link, tunnels and service state.
#include "cli/commands.hpp"
#include "cli/common.hpp"

namespace crv::cli {

Status cmdStatus(Args args, std::ostream&) {
  auto [fs, config] = newFlags("status");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  return fail(Error::New("status: not available yet"));
}

}  // namespace crv::cli
