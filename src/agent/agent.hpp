// The forwarding engine: one Agent per `run` of the program.
//
// The Agent holds what its tasks share: the options, the identity record, the
// control-plane client, the current configuration, the refresh queue, the fetched
// signal, the table of running node supervisors and the count of live player
// connections. Its tasks are coroutines on one executor:
//   run()          the main loop (fetch, cache, reconcile), in the caller's task;
//   run_node()     one node supervisor per wanted node, repeating session();
//   session()      one control connection to a node; it starts open() per player;
//   open()         (tcp_conn.hpp) serves one player: TCP splice or UDP channel.
//
// Thread safety: config(), request_refresh(), next_fetch(), mark_fetched(), active(),
// dial() and the accessors may be used from any task. run(), reconcile() and
// stop_all() belong to the main loop's task alone. The io_context is expected to be
// run by one thread; the shared state is nonetheless guarded so that a second
// thread would be safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "agent/client.hpp"
#include "agent/config.hpp"
#include "agent/identity.hpp"
#include "agent/node_stream.hpp"
#include "agent/signal.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "protocol/message.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent {

using namespace std::chrono_literals;

// Every duration of the engine, in one place so tests can shrink them. The defaults
// are the production values.
struct Timings {
  // Dialling a relay node: TCP connect and TLS handshake together.
  Duration node_dial = 10s;

  // Control session: the greeting (hello sent, welcome read) must finish within this.
  Duration hello_deadline = 15s;
  // Each control message written after the welcome, and each UDP frame.
  Duration write_deadline = 10s;
  // One unit of the welcome's "heartbeat_interval" (whole seconds on the wire).
  Duration heartbeat_unit = 1s;
  // A node silent for this many heartbeat intervals ends the session.
  int heartbeat_factor = 3;

  // Node supervisor.
  Duration backoff_initial = 1s;
  Duration backoff_max = 60s;
  Duration long_session = 30s;  // an established session lasting longer resets the back-off
  Duration pin_wait = 2min;     // longest wait for the next fetch after a pin failure

  // Main loop.
  Duration fetch_limit = 20s;
  Duration fetch_backoff_initial = 5s;
  Duration fetch_backoff_max = 2min;
  Duration unauthorized_wait = 5min;  // after the control plane answers 401
  Duration refresh_unit = 1s;         // one unit of "refresh_seconds"
  Duration refresh_default = 30s;     // when "refresh_seconds" is below 5

  // Data connections.
  Duration local_dial = 5s;    // dialling the local game server (TCP)
  Duration attach_wait = 10s;  // write attach, read the reply

  // UDP channel.
  Duration udp_sweep = 10s;  // sweep period; the first sweep one period after start
  Duration udp_idle = 60s;   // a flow idle longer than this is closed at a sweep
};

// Fetches the configuration document once, bounded by ctx.
using ConfigFetcher = std::function<asio::awaitable<Result<RemoteConfig>>(Context)>;

struct Options {
  // Path of the identity file; also locates the configuration cache.
  std::string ConfigPath;
  // The program version, sent in hello and logged at start.
  std::string Version;
  // Plain TCP to relay nodes, without TLS and pins (development only).
  bool Plaintext = false;
  // Where every engine log line goes; absent means the process-wide default logger.
  std::shared_ptr<crv::Logger> Logger;
  // Called by the main loop, in its task, after each successful fetch.
  std::function<void(const RemoteConfig&)> OnConfig;

  // Not set by the program: test hooks.
  Timings timings;
  // Replaces the control-plane client's Config call.
  ConfigFetcher fetch;
  // Draws a uniformly distributed duration in [0, max]; absent means a random source
  // seeded by the platform.
  std::function<Duration(Duration max)> jitter;
};

// One running node supervisor.
struct NodeConn {
  NodeAddr addr;                   // the address the supervisor was started with
  Context ctx;                     // its own context; cancel() stops it
  std::shared_ptr<Signal> done;    // closed when its task has ended
};

// How a control session ended.
struct SessionResult {
  bool established = false;  // the welcome was accepted
  Error err;                 // always set: why the session ended
};

// The session writer handed to open(): writes one whole control message on the
// node's control connection, serialised with every other writer of that connection,
// within the write deadline. After the session has ended it fails with the
// connection's error.
using SendFn = std::function<asio::awaitable<Status>(protocol::Message)>;

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Loads the identity file at opts.ConfigPath and the configuration cache. Starts no
  // task and opens no connection. Every task of the engine runs on `ex`.
  static Result<std::shared_ptr<Agent>> New(asio::any_io_executor ex, Options opts);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // The main loop. Returns only when ctx is done, with ctx's error, after every node
  // supervisor has ended.
  asio::awaitable<Status> run(Context ctx);

  // ---- shared with the data path (tcp_conn, udp_channel) ----

  // The current configuration; may be null. A stored document is never changed.
  std::shared_ptr<const RemoteConfig> config() const;

  // Opens one connection to a relay node: TLS checked by the node's pins, or plain
  // TCP when Options::Plaintext. Pins come from the current configuration when it
  // lists the node under the same name, host, port and ipv4, else from `addr`.
  // Errors come back unchanged (a pin mismatch stays a MismatchError).
  asio::awaitable<Result<NodeStream>> dial(Context ctx, std::string node, NodeAddr addr);

  // Asks the main loop to fetch the configuration at once. Never blocks; requests
  // made before the main loop takes the pending one coalesce into one fetch.
  void request_refresh();
  // Takes a pending refresh request, if any, as the main loop would (for tests and
  // diagnostics; the main loop is the only other receiver).
  bool take_refresh();

  // The signal that the next successful fetch closes.
  std::shared_ptr<Signal> next_fetch();
  // Closes the current fetched signal and installs a fresh one.
  void mark_fetched();

  // Live TCP player connections and UDP flows. Changed by atomic addition only.
  std::atomic<std::int64_t>& active() { return active_; }

  crv::Logger& log() const { return *log_; }
  const std::shared_ptr<crv::Logger>& logger() const { return log_; }
  const Options& options() const { return opts_; }
  const Timings& timings() const { return opts_.timings; }
  asio::any_io_executor executor() const { return ex_; }
  const File& file() const { return file_; }
  const Client& client() const { return client_; }
  const std::string& agent_id() const { return file_.AgentID; }
  const std::string& agent_key() const { return client_.AgentKey; }

  // A uniformly distributed duration in [0, max].
  Duration jitter(Duration max);

  // ---- the control side; public so tests can drive each piece ----

  // One control session with a node (session.cpp).
  asio::awaitable<SessionResult> session(Context ctx, std::string node, NodeAddr addr);
  // Logs one tunnel state that a node reported (session.cpp).
  void log_tunnel_state(const std::string& node, const std::string& tunnel, const std::string& status,
                        const std::string& message) const;
  // The node supervisor: sessions with back-off until ctx is done (supervisor.cpp).
  asio::awaitable<void> run_node(Context ctx, std::string node, NodeAddr addr);
  // Brings the running supervisors in line with `doc`; ctx becomes their parent
  // (run.cpp). Main loop's task only.
  void reconcile(const Context& ctx, const RemoteConfig& doc);
  // Stops every supervisor and waits for each to end (run.cpp). Main loop's task only.
  asio::awaitable<void> stop_all();
  // Stores `doc` as the current configuration.
  void store_config(std::shared_ptr<const RemoteConfig> doc);
  // Names and addresses of the running supervisors (for tests and diagnostics).
  std::map<std::string, NodeAddr> running_nodes() const;

 private:
  Agent(asio::any_io_executor ex, Options opts, File file, Client client);
  asio::awaitable<Result<RemoteConfig>> fetch_config(Context ctx);
  void start_node(const Context& parent, const std::string& name, const NodeAddr& addr);
  // The node's TLS settings, built once per node name, server name and pin list.
  Result<tlspin::Settings> tls_settings(const std::string& node, const std::string& server_name,
                                        const std::vector<std::string>& pins);

  asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<crv::Logger> log_;
  File file_;
  Client client_;

  std::atomic<std::shared_ptr<const RemoteConfig>> cfg_;

  // Capacity one: a pending token absorbs further requests.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> refresh_;

  std::mutex fetch_mu_;
  std::shared_ptr<Signal> fetched_;

  mutable std::mutex mu_;
  std::map<std::string, NodeConn> nodes_;

  std::atomic<std::int64_t> active_{0};

  std::mutex rand_mu_;
  std::mt19937_64 rand_;

  // TLS client settings per node, reused by every dial while the node's server name
  // and pins stay the same: one SSL_CTX per node instead of one per data connection
  // (each costs about 13 KiB for as long as its connection lives, and a few
  // microseconds to build).
  struct TlsEntry {
    std::string server_name;
    std::vector<std::string> pins;
    tlspin::Settings settings;
  };
  std::mutex tls_mu_;
  std::map<std::string, TlsEntry> tls_;
};

}  // namespace crv::agent
