// The tunnel command: adds and lists tunnels through the control plane.
#include "cli/commands.hpp"
#include "cli/common.hpp"

namespace crv::cli {

Status cmdTunnel(Args args, std::ostream&) {
  const std::string action = args.empty() ? std::string() : args[0];
  auto [fs, config] = newFlags("tunnel " + action);
  if (auto st = fs.parse(args.empty() ? args : args.subspan(1)); !st) return st;
  return fail(Error::New("tunnel: not available yet"));
}

}  // namespace crv::cli
