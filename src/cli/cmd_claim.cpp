// The claim command: links this computer to an account.
#include <chrono>

#include "agent/paths.hpp"
#include "cli/commands.hpp"
#include "cli/common.hpp"
#include "crv/build_info.hpp"
#include "platform/process.hpp"

namespace crv::cli {

Status cmdClaim(Args args, std::ostream&) {
  using namespace std::chrono_literals;
  auto [fs, config] = newFlags("claim");
  std::string api_default = platform::getenv("CRV_RELAY_API");
  if (api_default.empty()) api_default = std::string(build::default_api);
  fs.add_string("api", api_default, "control plane URL");
  fs.add_string("name", platform::hostname().value_or(""), "agent name shown in the dashboard");
  fs.add_duration("timeout", 15min, "how long to wait for approval");
  fs.add_bool("force", false, "claim again even if this agent is already claimed");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  return fail(Error::New("claim: not available yet"));
}

}  // namespace crv::cli
