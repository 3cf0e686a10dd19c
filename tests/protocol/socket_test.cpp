// The codec over real loopback TCP sockets: lines and frames in both directions,
// the data stream behind "attached", and the peer's close.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "protocol/frame.hpp"
#include "protocol/message.hpp"
#include "support/mem_stream.hpp"

namespace crv::protocol {
namespace {

using asio::ip::tcp;

// Both ends of one loopback connection: agent is the side that connects and node the side that was
// accepted.
struct Pair {
  tcp::socket agent;
  tcp::socket node;
};

Pair connect_pair(asio::io_context& io) {
  // Port 0 lets the system choose a free port. An acceptor built from an endpoint is already
  // listening, so the blocking connect below completes from the backlog before accept is called,
  // and no second thread is needed.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket agent(io);
  agent.connect(acc.local_endpoint());
  tcp::socket node = acc.accept();
  return {std::move(agent), std::move(node)};
}

// The node side: answers attach with "attached" and two frames in one write, then reads
// the agent's frame and closes.
asio::awaitable<Status> node_side(tcp::socket& node) {
  // One reader serves both the line and the frames after it. A read may pull in frame bytes past
  // the end of the line, and those bytes live only in this reader's buffer.
  LineReader r(LineReader::DataCapacity);
  auto attach = co_await ReadMessage(node, r);
  if (!attach) co_return fail(attach.error());
  if (attach->type != "attach" || attach->conn_id != "c1") co_return fail("unexpected attach");
  std::string out = *Encode(Message{.type = "attached"});
  // Flow 258 does not fit in one byte, so a flow id cut to its low byte would read back as 2. The
  // close frame that follows carries no payload.
  const auto h1 = EncodeFrameHeader(KindData, 258, 3);
  out.append(h1.begin(), h1.end());
  out += "abc";
  const auto h2 = EncodeFrameHeader(KindClose, 258, 0);
  out.append(h2.begin(), h2.end());
  // The line and both frames go out in a single write, so the agent must split them apart from one
  // stream.
  auto [ec, n] = co_await asio::async_write(node, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(StreamError(ec));
  std::vector<std::uint8_t> buf(MaxDatagram);
  auto f = co_await ReadFrame(node, r, buf);
  if (!f) co_return fail(f.error());
  if (f->flow != 9 || f->payload.size() != 5) co_return fail("unexpected frame");
  // Closing only the send side is what makes the agent's next ReadFrame fail with the "EOF"
  // message that ends its loop.
  node.shutdown(tcp::socket::shutdown_send);
  co_return Status{};
}

asio::awaitable<std::vector<std::string>> agent_side(tcp::socket& agent) {
  std::vector<std::string> seen;
  Message attach{.type = "attach", .version = ProtocolVersion, .token = "k", .conn_id = "c1", .agent_id = "a"};
  if (auto st = co_await WriteMessage(agent, attach); !st) co_return std::vector<std::string>{st.error().message()};
  LineReader r(LineReader::DataCapacity);
  auto reply = co_await ReadMessage(agent, r);
  // Either the reply type or the error text is recorded, so a failure shows up as a mismatch in
  // the final comparison rather than as an early stop.
  seen.push_back(reply ? reply->type : reply.error().message());
  const std::string dgram = "hello";
  auto st = co_await WriteFrame(agent, KindData, 9,
                                {reinterpret_cast<const std::uint8_t*>(dgram.data()), dgram.size()});
  if (!st) seen.push_back(st.error().message());
  std::vector<std::uint8_t> buf(MaxDatagram);
  // Reads until the first error. After the node's shutdown, that error becomes the last recorded
  // entry, "EOF".
  for (;;) {
    auto f = co_await ReadFrame(agent, r, buf);
    if (!f) {
      seen.push_back(f.error().message());
      break;
    }
    seen.push_back(std::to_string(f->kind) + "/" + std::to_string(f->flow) + "/" +
                   std::string(f->payload.begin(), f->payload.end()));
  }
  co_return seen;
}

TEST(Socket, AttachThenFramesBothWays) {
  asio::io_context io;
  Pair p = connect_pair(io);
  std::optional<Status> node_result;
  // The node's status arrives through the completion handler; the exception pointer is ignored.
  asio::co_spawn(io, node_side(p.node), [&](std::exception_ptr, Status st) { node_result = st; });
  auto seen = test::run_sync(io, agent_side(p.agent));
  // An empty optional means the node coroutine never completed while the agent ran.
  ASSERT_TRUE(node_result.has_value());
  EXPECT_TRUE(*node_result) << node_result->error().message();
  // Entries are kind/flow/payload: a data frame of kind 1 with "abc", then a close frame of kind 2
  // with an empty payload.
  EXPECT_EQ(seen, (std::vector<std::string>{"attached", "1/258/abc", "2/258/", "EOF"}));
}

TEST(Socket, ClosedSocketReadsAsClosed) {
  asio::io_context io;
  Pair p = connect_pair(io);
  // The agent's own socket is closed before the read, and ReadMessage must report this as
  // ErrClosed.
  p.agent.close();
  LineReader r;
  auto got = test::run_sync(io, ReadMessage(p.agent, r));
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrClosed)) << got.error().message();
}

}  // namespace
}  // namespace crv::protocol
