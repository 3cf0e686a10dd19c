// The UDP channel of a UDP tunnel: one attached data connection to a relay node
// carries the datagrams of many players in frames. Each flow number the node uses
// becomes a UDP socket of its own, connected to the tunnel's local server, so the
// local server sees each player as a different source port and its answers go back
// under the right flow number.
//
// Tasks: the caller's task runs the frame loop (the only reader of the data
// connection); one sweeper closes flows idle for longer than timings().udp_idle, every
// timings().udp_sweep; one reader per flow. Frames written to the node are serialised
// one at a time, each under timings().write_deadline; the flow table is guarded
// separately and never held across a wait (with one thread these are a write lock and
// plain data, with the same meaning).
//
// Flow clean-up: each flow entry carries a generation. Whoever takes a flow out of the
// table closes its socket and counts it off `active`, once; a flow reader or a sweep
// acting on a flow that has meanwhile been replaced under the same number (the node
// reused the number) finds another generation and leaves the new flow alone.
//
// A datagram of the local server longer than 8192 bytes is dropped whole, never sent
// cut short. The end of the channel closes every flow without close frames.
//
// Thread safety: runs on the engine's executor, which one thread runs.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/config.hpp"
#include "agent/tcp_conn.hpp"
#include "base/context.hpp"

namespace crv::agent {

// Largest number of flows per channel.
inline constexpr std::size_t kMaxFlows = 4096;

// Runs the channel over an attached data connection until the node ends it, breaks the
// frame format, a frame cannot be written, or `ctx` is cancelled. Owns `data` and
// closes it before returning. Reads ID, LocalHost and LocalPort of `tunnel`.
asio::awaitable<void> run_udp(std::shared_ptr<DataHost> host, Context ctx, DataConn data, RemoteTunnel tunnel);

}  // namespace crv::agent
