// The tunnel command: creates a tunnel or lists the agent's tunnels.
#include <chrono>

#include <fmt/format.h>

#include "agent/config.hpp"
#include "base/quote.hpp"
#include "cli/async.hpp"
#include "cli/claimed_client.hpp"
#include "cli/commands.hpp"
#include "cli/common.hpp"
#include "cli/table.hpp"
#include "crv/build_info.hpp"

namespace crv::cli {

namespace {

// Default local ports for java and bedrock, used when --port is left at 0.
constexpr std::int64_t kJavaPort = 25565;
constexpr std::int64_t kBedrockPort = 19132;
// Deadline for the single control-plane call each action makes.
constexpr auto kCallLimit = std::chrono::seconds(30);

// The parsed tunnel flags: cmdTunnel binds each field to a flag, and add_tunnel takes its own
// copy.
struct TunnelFlags {
  std::string proto, host, name, region;
  std::int64_t port = 0;
};

asio::awaitable<Status> add_tunnel(const agent::Client& client, Context ctx, TunnelFlags f, std::ostream& out) {
  std::int64_t port = f.port;
  // Port 0 means unset: java and bedrock get their default, while any other protocol, tcp, udp or
  // an unrecognised word, is refused before the control plane is contacted.
  if (port == 0) {
    if (f.proto == "java") {
      port = kJavaPort;
    } else if (f.proto == "bedrock") {
      port = kBedrockPort;
    } else {
      co_return fail(Error::New("--port is required for tcp and udp tunnels"));
    }
  }
  // Protocol, host and region go through unchecked; the printed ID, protocol, region and addresses
  // come from the control plane's answer, not from the flags.
  auto t = co_await client.AddTunnel(ctx, f.name, f.proto, f.host, port, f.region);
  if (!t) co_return fail(t.error());
  out << fmt::format("Tunnel {} created ({}, region {}). Players use: {}\nThe running agent picks it up within 30 s.\n",
                     t->ID, t->Proto, t->Region, agent::AddressList(t->Addresses));
  co_return Status{};
}

// Fetches the agent's config and writes one tab-separated row per tunnel; alignment happens only
// at flush, whose stream failure becomes the result.
asio::awaitable<Status> list_tunnels(const agent::Client& client, Context ctx, std::ostream& out) {
  auto cfg = co_await client.Config(ctx);
  if (!cfg) co_return fail(cfg.error());
  TableWriter table(out);
  table.write("ID\tPROTO\tLOCAL\tREGION\tSTATUS\tADDRESSES\n");
  for (const auto& t : cfg->Tunnels) {
    // A non-empty PausedReason is appended in parentheses after the status.
    std::string status = t.PausedReason.empty() ? t.Status : fmt::format("{} ({})", t.Status, t.PausedReason);
    table.write(fmt::format("{}\t{}\t{}:{}\t{}\t{}\t{}\n", t.ID, t.Proto, t.LocalHost, t.LocalPort, t.Region, status,
                            agent::AddressList(t.Addresses)));
  }
  co_return table.flush();
}

}  // namespace

Status cmdTunnel(Args args, std::ostream& out) {
  if (args.empty()) return fail(Error::New("tunnel needs one of: add, list"));
  const std::string& action = args.front();
  // Flags are parsed after the action word, so an unknown action still parses its flags and loads
  // the identity file before failing.
  auto [fs, config] = newFlags("tunnel " + action);
  TunnelFlags f;
  fs.string_var(f.proto, "proto", "java", "java, bedrock, tcp or udp");
  fs.int_var(f.port, "port", 0, "local port (default: 25565 for java, 19132 for bedrock)");
  fs.string_var(f.host, "host", "127.0.0.1", "local host");
  fs.string_var(f.name, "name", "",
                fmt::format("subdomain label: name.{} (the same label also works under name.{} on paid plans)",
                            build::public_domain, build::paid_domain));
  fs.string_var(f.region, "region", "auto", "auto, sgp, lon, fra or blr");
  if (auto st = fs.parse(args.subspan(1)); !st) return st;

  // The path is used as typed: the messages show it the way the user wrote it.
  auto linked = claimedClient(*config);
  if (!linked) return fail(linked.error());
  const agent::Client& client = linked->second;

  asio::io_context io;
  // One deadline covers the whole call; both actions share this event loop and context.
  Context ctx = Context::Background().WithTimeout(io.get_executor(), kCallLimit);
  if (action == "add") {
    return run_until_done<Status>(io, [&] { return add_tunnel(client, ctx, f, out); });
  }
  if (action == "list") {
    return run_until_done<Status>(io, [&] { return list_tunnels(client, ctx, out); });
  }
  return fail(errorf("unknown tunnel action {}", quote(action)));
}

}  // namespace crv::cli
