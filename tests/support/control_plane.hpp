// A control plane for tests and the local sandbox: an HTTP/1.1 server on loopback
// (port 0) that answers the agent's API.
//
// By default it behaves like the real service: a claim is approved after a number of
// polls (or expires), the configuration document is served to an agent with a valid
// key, tunnels are created on request and keys rotate. Scripted answers per method
// and path take precedence: a persistent one (script) or one-shot ones in order
// (push), each with a status, headers, body, a delay before answering, or a body cut
// off after some bytes. Every request is recorded with its method, target, headers
// (as received, in order) and body.
//
// It runs on a thread of its own, or on an io_context the caller runs. Every public
// member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "agent/config.hpp"

namespace crv::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;  // when its head had arrived

  // The first header of that name (letter case ignored), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Announce the whole body but close the connection after this many body bytes.
  std::optional<std::size_t> cut_after;

  static Answer Json(int status, std::string body);
  // {"error":{"code":code,"message":message}}
  static Answer Error(int status, std::string_view code, std::string_view message);
  static Answer Redirect(int status, std::string location);
};

struct ControlPlaneOptions {
  std::string host = "127.0.0.1";  // or "::1"
  // A claim is approved at this poll (1: the first poll already approves).
  int approve_after_polls = 1;
  // A claim expires (410) at this poll unless approved before; 0: never.
  int expire_after_polls = 0;
  std::int64_t claim_expires_in = 600;
  std::int64_t claim_interval = 0;
  // What new tunnels get.
  std::string home_node = "node-1";
  std::string default_region = "fra";
  // Called (on the server's thread, under its lock: keep it short and never call back
  // into the ControlPlane) with each new tunnel before it is stored and answered; it
  // may change the tunnel, e.g. give it a real public address.
  std::function<void(agent::RemoteTunnel&)> on_tunnel_created;
  // Called the same way when a claim is approved.
  std::function<void(const std::string& agent_id, const std::string& name)> on_claim_approved;
};

class ControlPlane {
 public:
  using Options = ControlPlaneOptions;


  explicit ControlPlane(Options opts = {});                     // on a thread of its own
  ControlPlane(asio::io_context& io, Options opts = {});        // on the caller's io_context
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // "http://127.0.0.1:<port>" (or "http://[::1]:<port>").
  std::string base() const;
  std::uint16_t port() const;

  // Scripted answers. push: one-shot, used in order before any persistent one.
  void script(std::string method, std::string path, Answer a);
  void push(std::string method, std::string path, Answer a);
  void clear_scripts();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Forgets the requests recorded so far (a long run keeps its memory flat).
  void clear_requests();

  // Default behaviour's state.
  void add_agent(std::string id, std::string key, std::string name = "");
  std::optional<std::string> key_of(const std::string& agent_id) const;
  void set_config(agent::RemoteConfig cfg);
  agent::RemoteConfig config() const;

  // Stops accepting and closes every connection. Called by the destructor.
  void stop();

  struct State;

 private:
  void start(asio::any_io_executor ex);
  std::shared_ptr<State> state_;
  std::unique_ptr<asio::io_context> own_io_;
  std::thread thread_;
};

}  // namespace crv::test
