// A relay node for tests, benchmarks and the sandbox: one listening port on 127.0.0.1
// (port 0), TLS with a certificate made at start-up (and its pin) or plain TCP. Like a
// real node it takes control sessions and data connections on that one port and tells
// them apart by the first line: "hello" opens a control session, "attach" a data
// connection.
//
// Two ways to use it, freely mixed:
//  - scripted: a test awaits control sessions and data connections, sends lines and
//    frames itself, and awaits what the agent sent (every line is recorded);
//  - relay mode: add_tunnel() opens public TCP/UDP ports like a node's. A player that
//    connects to the public TCP port makes the node send "open" on the newest control
//    session and, once the agent attaches, splices the player to that data connection.
//    Datagrams on the public UDP port travel as frames over the tunnel's one UDP data
//    connection, one flow per player address, and frames back go to the player.
//
// The node speaks the wire format with its own small code (JSON lines through
// nlohmann::json, frames by hand), independent of the agent's codec, so a fault there
// cannot hide itself in both ends.
//
// Thread safety: the node runs its own I/O thread. Every public member of RelayNode,
// ControlSession and DataConn may be called from any thread; the await_* members block
// the calling thread up to their timeout. Handles must not be used after their
// RelayNode is destroyed. Destroying the node closes every connection it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/config.hpp"
#include "support/tls_certs.hpp"

namespace crv::test {

using std::chrono::milliseconds;
inline constexpr milliseconds kAwait{10000};

// One control session as the node sees it.
class ControlSession {
 public:
  struct Impl;
  explicit ControlSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The first line the agent sent (its hello).
  nlohmann::json hello() const;
  // Sends one message as one line (compact JSON and "\n").
  void send(const nlohmann::json& msg) const;
  // Sends bytes as they are (broken lines, several lines in one write...).
  void send_raw(std::string bytes) const;
  // Every message the agent sent after its hello, in order. A line that is not JSON
  // is recorded as {"_raw": "<line>"}.
  std::vector<nlohmann::json> received() const;
  // Waits for a message sent after hello, at index >= from, that satisfies pred.
  std::optional<nlohmann::json> await_message(const std::function<bool(const nlohmann::json&)>& pred,
                                              milliseconds timeout = kAwait, std::size_t from = 0) const;
  std::optional<nlohmann::json> await_type(const std::string& type, milliseconds timeout = kAwait,
                                           std::size_t from = 0) const;
  // Waits until the agent closed its side (end of stream or error on reading).
  bool await_closed(milliseconds timeout = kAwait) const;
  bool closed() const;
  // Closes the connection from the node's side.
  void close() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// One data connection, after the node answered the attach. In relay mode the node
// splices it itself; otherwise the test drives it through this handle.
class DataConn {
 public:
  struct Impl;
  explicit DataConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The attach line as received.
  nlohmann::json attach() const;
  // Queues bytes for writing (writes keep their order).
  void write(std::string bytes) const;
  // Sends end of stream after the queued writes (TLS close-notify, or TCP shutdown),
  // and keeps reading.
  void close_write() const;
  void close() const;

  // Reads exactly n bytes; fewer when the stream ended or the timeout passed.
  std::string read(std::size_t n, milliseconds timeout = kAwait) const;
  // Waits for end of stream and returns everything not read yet; nullopt on timeout.
  std::optional<std::string> read_to_eof(milliseconds timeout = kAwait) const;
  // True once the agent ended its direction (EOF or error) and every byte is read.
  bool await_eof(milliseconds timeout = kAwait) const;

  struct Frame {
    std::uint8_t kind = 0;
    std::uint32_t flow = 0;
    std::string payload;
  };
  // Writes one frame (7-byte header and payload).
  void send_frame(std::uint8_t kind, std::uint32_t flow, std::string_view payload) const;
  // Reads the next frame from what the agent sent; nullopt on timeout or end of stream.
  std::optional<Frame> read_frame(milliseconds timeout = kAwait) const;

 private:
  std::shared_ptr<Impl> impl_;
};

// How the node answers an attach.
struct AttachReply {
  enum class Kind {
    Attached,  // "attached", then `extra` in the same write
    Refuse,    // a line of type `type` with `code` and `message`
    Close,     // close the connection without an answer
    Silent,    // read on, never answer
  };
  Kind kind = Kind::Attached;
  std::string extra;
  std::string type = "error";
  std::string code;
  std::string message;
};

struct RelayNodeOptions {
  bool tls = true;
  // The name in the certificate (DNS SAN); the agent dials 127.0.0.1 with this as the
  // TLS server name (NodeAddr host, with ipv4 127.0.0.1).
  std::string server_name = "relay.test";
  // The "node" field of the default welcome.
  std::string node_name = "test-node";
  std::int64_t heartbeat_interval = 30;
  // Tunnel states in the default welcome: [{"tunnel_id":..,"status":..,"message":..}].
  nlohmann::json welcome_tunnels = nlohmann::json::array();
  // The listening port; 0 lets the system choose. A node restarted on the port of
  // its predecessor (with its certificate) looks to the agent like the same node
  // coming back.
  std::uint16_t port = 0;
  // The certificate to serve; absent: a self-signed one made at start-up.
  std::optional<CertKey> cert;
};

class RelayNode {
 public:
  explicit RelayNode(RelayNodeOptions opts = {});
  ~RelayNode();
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  const std::string& server_name() const;
  // "sha256/<base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo>";
  // empty in plain mode.
  const std::string& pin() const;
  // The PEM of the node's certificate (empty in plain mode).
  const std::string& cert_pem() const;
  // The certificate with its key (empty in plain mode), to restart a node as itself.
  const CertKey& cert() const;
  // The node as a configuration lists it: {"host","port","ipv4":"127.0.0.1","pins"}.
  nlohmann::json node_addr_json() const;
  // The same as the agent's record.
  agent::NodeAddr node_addr() const;

  // --- control sessions
  // Decides the answer to each hello: a message to send, or nullopt to stay silent.
  // The default answers a welcome built from the options.
  using HelloHandler = std::function<std::optional<nlohmann::json>(const nlohmann::json& hello)>;
  void set_hello_handler(HelloHandler h);
  nlohmann::json default_welcome() const;
  // The index-th control session (0 = first), once its hello arrived.
  std::optional<ControlSession> await_session(std::size_t index = 0, milliseconds timeout = kAwait) const;
  std::size_t session_count() const;

  // --- data connections
  using AttachHandler = std::function<AttachReply(const nlohmann::json& attach)>;
  // Decides the answer to every attach (relay-mode ones too). Default: attached.
  void set_attach_handler(AttachHandler h);
  void set_attach_reply(AttachReply r);
  // Every attach line received, in order.
  std::vector<nlohmann::json> attaches() const;
  // The data connection attached under conn_id, outside relay mode.
  std::optional<DataConn> await_data(const std::string& conn_id, milliseconds timeout = kAwait) const;
  // Waits until `n` attach lines have arrived (answered or not).
  bool await_attaches(std::size_t n, milliseconds timeout = kAwait) const;

  // --- relay mode
  struct PublicPorts {
    std::uint16_t tcp = 0;  // 0 for a UDP tunnel
    std::uint16_t udp = 0;  // 0 for a TCP tunnel
  };
  // Opens the public port of a tunnel: proto "udp" opens a UDP port, anything else a
  // TCP port. The open messages carry this proto.
  PublicPorts add_tunnel(const std::string& tunnel_id, const std::string& proto = "tcp");
  // Counters of relay mode (for tests and benchmarks).
  struct Stats {
    std::uint64_t opens = 0;          // open messages sent
    std::uint64_t rejects = 0;        // reject messages received
    std::uint64_t spliced = 0;        // player connections joined to a data connection
    std::uint64_t players_closed = 0; // player connections ended
    std::uint64_t udp_in = 0;         // datagrams from players put into frames
    std::uint64_t udp_out = 0;        // datagrams sent back to players
  };
  Stats stats() const;
  // Every reject seen on any control session, in order.
  std::vector<nlohmann::json> rejects() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace crv::test
