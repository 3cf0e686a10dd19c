/*
 * Builds the engine from the identity file and the cached configuration, and holds the state its
 * tasks share. The configuration is an atomically swapped, never-modified document; refresh
 * requests pass through a one-slot channel; each successful fetch replaces the fetched signal. New
 * is the only way to get an Agent, and it loads the cache before any task can run. dial reads the
 * current configuration and the per-node TLS cache, so a node's newest pins apply only while its
 * address is unchanged.
 */
#include "agent/agent.hpp"

#include <limits>

#include "agent/paths.hpp"
#include "secfs/secfs.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent {

Agent::Agent(asio::any_io_executor ex, Options opts, File file, Client client)
    : ex_(ex),
      opts_(std::move(opts)),
      log_(opts_.Logger),
      file_(std::move(file)),
      client_(std::move(client)),
      refresh_(ex, 1),
      fetched_(std::make_shared<Signal>()),
      rand_(std::random_device{}()) {}

Agent::~Agent() = default;

Result<std::shared_ptr<Agent>> Agent::New(asio::any_io_executor ex, Options opts) {
  if (!opts.Logger) opts.Logger = make_stderr_logger();

  auto file = LoadFile(opts.ConfigPath);
  if (!file) return fail(file.error());
  // An unclaimed file has no agent key, so the error stops here before a client is built.
  if (!file->Claimed()) {
    return fail(errorf("this agent is not claimed yet: run `corvane-relay-agent claim` (config {})", opts.ConfigPath));
  }

  Client client;
  client.Base = file->apiBase();
  client.AgentID = file->AgentID;
  client.AgentKey = file->AgentKey;
  client.Version = opts.Version;

  std::string cache = cachePath(opts.ConfigPath);
  // The constructor is private, so std::make_shared cannot reach it; a shared_ptr is still needed
  // for enable_shared_from_this.
  std::shared_ptr<Agent> a(new Agent(std::move(ex), std::move(opts), std::move(*file), std::move(client)));

  // A missing or unreadable cache is no error: the engine waits for its first fetch.
  if (auto bytes = secfs::ReadFile(cache)) {
    if (auto doc = decode_config(*bytes)) a->store_config(std::make_shared<const RemoteConfig>(std::move(*doc)));
  }
  return a;
}

std::shared_ptr<const RemoteConfig> Agent::config() const { return cfg_.load(std::memory_order_acquire); }

void Agent::store_config(std::shared_ptr<const RemoteConfig> doc) {
  // Release pairs with the acquire in config(): a reader that sees the new pointer also sees the
  // whole document it points to.
  cfg_.store(std::move(doc), std::memory_order_release);
}

void Agent::request_refresh() {
  // A full queue already holds a request that the main loop has not taken: this one
  // coalesces with it.
  (void)refresh_.try_send(asio::error_code{}, true);
}

bool Agent::take_refresh() {
  // Returns true only when a token was pending; the handler discards it.
  return refresh_.try_receive([](asio::error_code, bool) {});
}

std::shared_ptr<Signal> Agent::next_fetch() {
  std::lock_guard lock(fetch_mu_);
  return fetched_;
}

void Agent::mark_fetched() {
  std::shared_ptr<Signal> old;
  {
    std::lock_guard lock(fetch_mu_);
    // The swap happens under the lock and the close after it: a task that already took the old
    // signal is woken, and any later next_fetch gets the fresh one.
    old = std::exchange(fetched_, std::make_shared<Signal>());
  }
  old->close();
}

Duration Agent::jitter(Duration max) {
  // A zero or negative max returns zero without calling the hook.
  if (max <= Duration::zero()) return Duration::zero();
  if (opts_.jitter) return opts_.jitter(max);
  // The bounds are inclusive, so max itself can be drawn; the generator is shared, hence the lock.
  std::uniform_int_distribution<Duration::rep> dist(0, max.count());
  std::lock_guard lock(rand_mu_);
  return Duration(dist(rand_));
}

Result<tlspin::Settings> Agent::tls_settings(const std::string& node, const std::string& server_name,
                                             const std::vector<std::string>& pins) {
  std::lock_guard lock(tls_mu_);
  auto it = tls_.find(node);
  // A cached entry is reused only when both the server name and the pin list match. Otherwise a
  // new one is built and overwrites it, and a failed build leaves the old entry in place.
  if (it != tls_.end() && it->second.server_name == server_name && it->second.pins == pins) {
    return it->second.settings;
  }
  auto made = tlspin::ClientConfig(node, server_name, pins);
  if (!made) return fail(made.error());
  tls_[node] = TlsEntry{server_name, pins, *made};
  return made;
}

asio::awaitable<Result<NodeStream>> Agent::dial(Context ctx, std::string node, NodeAddr addr) {
  // The IPv4 address, when given, is used for connecting, while addr.Host is still passed as the
  // TLS server name.
  const std::string host = addr.IPv4.empty() ? addr.Host : addr.IPv4;
  // Checked before the narrowing cast, so a port of 70000 fails instead of wrapping to 4464.
  if (addr.Port < 0 || addr.Port > std::numeric_limits<std::uint16_t>::max()) {
    co_return fail(errorf("dial tcp {}: invalid port", addr.target()));
  }
  const auto port = static_cast<std::uint16_t>(addr.Port);
  if (opts_.Plaintext) {
    co_return co_await dial_node(ex_, host, port, std::nullopt, std::move(ctx), timings().node_dial);
  }

  // The newest pins for the same node at the same address; a node that moved keeps
  // its own until reconciliation replaces its supervisor.
  const std::vector<std::string>* pins = &addr.Pins;
  auto cfg = config();
  if (cfg) {
    auto it = cfg->Nodes.find(node);
    if (it != cfg->Nodes.end() && it->second.Host == addr.Host && it->second.Port == addr.Port &&
        it->second.IPv4 == addr.IPv4) {
      pins = &it->second.Pins;
    }
  }
  auto settings = tls_settings(node, addr.Host, *pins);
  if (!settings) co_return fail(settings.error());
  co_return co_await dial_node(ex_, host, port, std::move(*settings), std::move(ctx), timings().node_dial);
}

}  // namespace crv::agent
