// Serving one "open" request of a relay node: find the tunnel, dial the local server
// (TCP), open a fresh data connection to the node and bind it to the player with
// "attach", then splice the two streams (TCP) or run the UDP channel (udp_channel.hpp).
//
//   open()        one open request, from the lookup to the end of the player connection
//   attach()      dial the node, send attach, wait for "attached" (10 s limit)
//   splice()      copy both ways with half-close, close both when both directions end
//   close_write() end one stream's sending direction (TCP shutdown / TLS close-notify)
//
// The data path takes what it needs from the engine through DataHost, so that it can be
// tested without a whole Agent; open(shared_ptr<Agent>, ...) adapts the Agent.
//
// Memory: an idle spliced connection holds no read buffer. Each direction waits until
// its source is readable, borrows a buffer (buffer_pool.hpp) for one read and its
// write, then gives it back; the data connection's 32 KiB line reader is freed once the
// bytes that came with "attached" have been passed on.
//
// Thread safety: everything here runs on the engine's executor, which one thread runs.
// DataHost's members may be called from any coroutine on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "agent/agent.hpp"
#include "agent/config.hpp"
#include "agent/node_stream.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "protocol/line_reader.hpp"
#include "protocol/message.hpp"

namespace crv::agent {

// What the data path takes from the engine.
class DataHost {
 public:
  virtual ~DataHost() = default;
  virtual asio::any_io_executor executor() const = 0;
  // The current configuration; may be null.
  virtual std::shared_ptr<const RemoteConfig> config() const = 0;
  virtual void request_refresh() = 0;
  virtual asio::awaitable<Result<NodeStream>> dial(Context ctx, std::string node, NodeAddr addr) = 0;
  // Live TCP player connections and UDP flows.
  virtual std::atomic<std::int64_t>& active() = 0;
  virtual Logger& log() const = 0;
  virtual const std::string& agent_id() const = 0;
  virtual const std::string& agent_key() const = 0;
  virtual const Timings& timings() const = 0;
};

// The DataHost of an Agent (data_host.cpp).
std::shared_ptr<DataHost> data_host(std::shared_ptr<Agent> agent);

// Reject texts.
inline constexpr const char* kRejectUnknownTunnel = "tunnel unknown to the agent";
inline constexpr const char* kRejectLocalOffline = "local server offline";

// Serves one open request; returns when the player connection is over. `ctx` is the
// node supervisor's: cancelling it ends a UDP channel, never a spliced TCP connection.
// `send` writes one message on the node's control connection (for reject).
asio::awaitable<void> open(std::shared_ptr<DataHost> host, Context ctx, std::string node, NodeAddr addr,
                           protocol::Message req, SendFn send);

// The same for an Agent (what a control session calls for each "open"; data_host.cpp).
asio::awaitable<void> open(std::shared_ptr<Agent> agent, Context ctx, std::string node, NodeAddr addr,
                           protocol::Message req, SendFn send);

// An attached data connection and its reader, which may hold the first bytes of the
// stream that followed "attached".
struct DataConn {
  NodeStream conn;
  protocol::LineReader reader{protocol::LineReader::DataCapacity};
};

// Dials the node, writes attach, and waits for "attached", all of it after the dial
// within timings().attach_wait. Any other reply fails with the node's error ("node
// error <code>: <message>"). On every failure the new connection is closed.
asio::awaitable<Result<DataConn>> attach(DataHost& host, Context ctx, const std::string& node,
                                         const std::string& conn_id, const NodeAddr& addr);

// Copies bytes both ways until both directions have ended: when one source ends (or a
// read or write fails), the other side's sending direction is closed and the opposite
// direction runs on. Then both connections are closed. Bytes already in `data.reader`
// reach the local connection first. Does not watch any context.
asio::awaitable<void> splice(asio::ip::tcp::socket local, DataConn data);

// Ends the sending direction; when that is not possible, closes the connection.
void close_write(asio::ip::tcp::socket& s);
asio::awaitable<void> close_write(NodeStream& s);

// "host:port", with the host in square brackets when it contains a colon.
std::string local_address(const std::string& host, std::int64_t port);

}  // namespace crv::agent
