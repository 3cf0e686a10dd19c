// The rotate command: replaces this agent's key.
#include "cli/commands.hpp"
#include "cli/common.hpp"

namespace crv::cli {

Status cmdRotate(Args args, std::ostream&) {
  auto [fs, config] = newFlags("rotate");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  return fail(Error::New("rotate: not available yet"));
}

}  // namespace crv::cli
