// The claim command: links this computer to an account.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/identity.hpp"
#include "cli/async.hpp"
#include "cli/commands.hpp"
#include "cli/common.hpp"
#include "crv/build_info.hpp"
#include "platform/process.hpp"
#include "secfs/secfs.hpp"

namespace crv::cli {

namespace {
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

Status cmdClaim(Args args, std::ostream& out) {
  using namespace std::chrono_literals;
  auto [fs, config] = newFlags("claim");
  // A non-empty CRV_RELAY_API replaces the built-in API as the flag's default; an explicit --api
  // still overrides both.
  std::string api_default = platform::getenv("CRV_RELAY_API");
  if (api_default.empty()) api_default = std::string(build::default_api);
  std::string& api = fs.add_string("api", api_default, "control plane URL");
  // A failed host-name lookup leaves the default name empty instead of failing the command.
  std::string& name = fs.add_string("name", platform::hostname().value_or(""), "agent name shown in the dashboard");
  Duration& timeout = fs.add_duration("timeout", 15min, "how long to wait for approval");
  bool& force = fs.add_bool("force", false, "claim again even if this agent is already claimed");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());

  agent::File existing;
  // An identity file rejected only for an insecure path counts as absent so the claim can replace
  // it; any other load error stops the command before the control plane is contacted.
  if (auto loaded = agent::LoadFile(*path)) {
    existing = std::move(*loaded);
  } else if (is(loaded.error(), secfs::ErrInsecurePath)) {
    out << fmt::format("Ignoring the existing {} ({}); it will be replaced securely.\n", *path, loaded.error());
  } else {
    return fail(loaded.error());
  }
  // This early return reports success, so re-running claim on a linked agent is harmless without
  // --force.
  if (existing.Claimed() && !force) {
    out << fmt::format("This agent is already linked (agent {}, config {}). Use --force to link it again.\n",
                       existing.AgentID, *path);
    return {};
  }

  agent::Client client;
  client.Base = trim_slashes(api);
  client.Version = std::string(build::version);

  asio::io_context io;
  // A signal cancels `interrupted`, and `ctx` derives from it with the approval timeout, so either
  // one ends StartClaim or WaitClaim.
  Context interrupted = Context::Background().WithCancel();
  SignalCanceller on_signal(io, interrupted);
  Context ctx = interrupted.WithTimeout(io.get_executor(), timeout);

  return run_until_done<Status>(io, [&]() -> asio::awaitable<Status> {
    auto claim = co_await client.StartClaim(ctx, name);
    if (!claim) co_return fail(errorf("start claim: {}", claim.error()));
    // Whole minutes, never below 1: an ExpiresIn of 90 prints 1, and 30 also prints 1 instead of
    // 0.
    std::int64_t minutes = std::max<std::int64_t>(claim->ExpiresIn / 60, 1);
    out << fmt::format(
        "\n  Link this computer to your Corvane Relay account:\n\n    {}\n\n  Code: {} (check that the dashboard "
        "shows the same code)\n\n  Waiting for approval (expires in {} min)...\n",
        claim->ClaimURL, claim->Code, minutes);
    // Flushed before the long wait so the link and code show while WaitClaim blocks.
    out.flush();
    auto linked = co_await client.WaitClaim(ctx, *claim);
    if (!linked) co_return fail(linked.error());
    // The record keeps the trimmed base, so later clients built from it use the same URL the claim
    // used.
    agent::File file{.API = client.Base, .AgentID = linked->AgentID, .AgentKey = linked->AgentKey, .Name = name};
    if (auto saved = file.Save(*path); !saved) co_return fail(errorf("save {}: {}", *path, saved.error()));
    out << fmt::format("  Linked as agent {}. Credentials saved to {}.\n  Add tunnels on {}/dashboard or with "
                       "`corvane-relay-agent tunnel add`.\n",
                       linked->AgentID, *path, build::default_api);
    co_return Status{};
  });
}

}  // namespace crv::cli
