// The rotate command: replaces the agent's key.
#include <chrono>

#include "cli/async.hpp"
#include "cli/claimed_client.hpp"
#include "cli/commands.hpp"
#include "cli/common.hpp"

namespace crv::cli {

Status cmdRotate(Args args, std::ostream& out) {
  auto [fs, config] = newFlags("rotate");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  auto linked = claimedClient(*path);
  if (!linked) return fail(linked.error());
  auto& [file, client] = *linked;

  asio::io_context io;
  Context ctx = Context::Background().WithTimeout(io.get_executor(), std::chrono::seconds(30));
  auto key = run_until_done<Result<std::string>>(io, [&] { return client.Rotate(ctx); });
  if (!key) return fail(key.error());

  file.AgentKey = std::move(*key);
  if (auto saved = file.Save(*path); !saved) {
    // The cause's text only: the control plane now holds a key that no file has.
    return fail(errorf("the key was rotated but could not be saved ({}); run `claim --force` to relink",
                       saved.error().message()));
  }
  out << "Agent key rotated. Restart the service so it uses the new key: `corvane-relay-agent service start`.\n";
  return {};
}

}  // namespace crv::cli
