// The run command: forwards players until stopped.
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent/agent.hpp"
#include "base/log.hpp"
#include "cli/async.hpp"
#include "cli/commands.hpp"
#include "cli/common.hpp"
#include "cli/run_options.hpp"
#include "crv/build_info.hpp"
#include "platform/process.hpp"
#include "svc/runtime.hpp"

namespace crv::cli {

int logLevel() { return log_level_from_env(); }

agent::Options agentOptions(std::string configPath) {
  agent::Options opts;
  opts.Logger = std::make_shared<Logger>(logLevel());
  opts.ConfigPath = std::move(configPath);
  opts.Version = std::string(build::version);
  // Exactly "1": anything else ("true", " 1", "01") keeps TLS.
  if (platform::getenv("CRV_RELAY_INSECURE_PLAINTEXT") == "1") {
    opts.Plaintext = true;
    opts.Logger->warn("CRV_RELAY_INSECURE_PLAINTEXT=1: connecting to nodes WITHOUT TLS (local development only)");
  }
  return opts;
}

namespace {

// Cancels ctx when the stop context ends.
asio::awaitable<void> cancel_on_stop(Context stop, Context ctx) {
  co_await stop.wait();
  ctx.cancel();
}

}  // namespace

asio::awaitable<Status> runAgent(agent::Options opts, Context stop) {
  auto ex = co_await asio::this_coro::executor;
  auto created = agent::Agent::New(ex, std::move(opts));
  if (!created) co_return fail(created.error());
  std::shared_ptr<agent::Agent> engine = std::move(*created);
  Context ctx = Context::Background().WithCancel();
  asio::co_spawn(ex, cancel_on_stop(stop, ctx), asio::detached);
  Status st = co_await engine->run(ctx);
  ctx.cancel();  // ends the stop watcher when run returned by itself
  if (!st && !is(st.error(), ErrCanceled)) co_return st;
  co_return Status{};
}

Status cmdRun(Args args) {
  auto [fs, config] = newFlags("run");
  fs.add_bool("service", false, "started by the service manager (Windows)");
  if (auto st = fs.parse(args); !st) return st;
  auto path = absConfig(*config);
  if (!path) return fail(path.error());
  platform::ignore_broken_pipes();
  platform::ignore_file_size_limit_signal();
  platform::raise_open_files_limit();
  agent::Options opts = agentOptions(*path);

  // The agent function: its own event loop, stopped when `stop` ends.
  auto agent_fn = [&opts](Context stop) -> Status {
    asio::io_context io;
    return run_until_done<Status>(io, [&] { return runAgent(opts, stop); });
  };
  auto service = svc::run_service(agent_fn);
  if (!service) return fail(service.error());
  if (*service) return {};

  // Console path: the first SIGINT, SIGTERM or SIGHUP ends `stop`; the watcher shares
  // the agent's event loop.
  asio::io_context io;
  Context stop = Context::Background().WithCancel();
  Status result;
  {
    SignalCanceller on_signal(io, stop);
    result = run_until_done<Status>(io, [&] { return runAgent(opts, stop); });
  }  // signals get their default handling again only now, after the agent returned
  return result;
}

}  // namespace crv::cli
