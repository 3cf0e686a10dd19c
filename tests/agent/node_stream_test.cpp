/*
 * Exercises NodeStream and dial_node against a local peer that is either a TLS server with a fresh
 * self-signed certificate pinned in the client settings, or a plain TCP acceptor. Each test builds
 * an io_context and a Peer whose handler coroutine plays the node's side. It then passes the
 * agent's side to run, which drives the context until that coroutine ends and rethrows anything it
 * threw. Parametrised tests repeat half-close, bulk and readiness checks for both transports, and
 * the rest cover TLS truncation, dial limits, cancellation, refusal and socket options.
 */
#include "agent/node_stream.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support/tls_certs.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using asio::ip::tcp;

// Runs the context until body completes. The completion handler stops io, because accept_plain
// loops forever and would otherwise keep io.run() from returning. An exception that escapes body
// is kept and rethrown here, so a throwing coroutine fails the test on the calling thread.
void run(asio::io_context& io, asio::awaitable<void> body) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Reads until end of stream; returns the bytes and the error that ended it.
asio::awaitable<std::pair<std::string, std::error_code>> read_all(NodeStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    // as_tuple turns errors into values instead of exceptions, so eof and truncation come back as
    // ec. The n bytes are appended before ec is checked, because a read may return bytes together
    // with the error that ended it.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return std::make_pair(out, ec);
  }
}

// text is taken by value so the buffer outlives the suspension inside async_write. async_write
// sends every byte or throws, because use_awaitable turns an error into an exception.
asio::awaitable<void> write_text(NodeStream& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
}

using Handler = test::TlsServer::Handler;

// Set once by the node's handler when it is done; the agent's side waits for it.
class Done {
 public:
  // The timer is set to time_point::max, so it never expires on its own; only set() wakes a
  // waiter, by cancelling it.
  explicit Done(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  void set() {
    done_ = true;
    timer_.cancel();
  }
  // done_ is checked first, because a cancel issued before the wait begins wakes nothing. as_tuple
  // absorbs the operation_aborted that the cancel produces instead of throwing it.
  asio::awaitable<void> wait() {
    if (!done_) co_await timer_.async_wait(as_tuple(asio::use_awaitable));
  }

 private:
  bool done_ = false;
  asio::steady_timer timer_;
};

// Ends when async_accept fails, which happens once Peer's destructor closes the acceptor. Each
// accepted socket gets its own detached handler coroutine, so one slow handler does not block
// later accepts. The shared_ptr keeps the acceptor alive for this loop after Peer is gone.
asio::awaitable<void> accept_plain(std::shared_ptr<tcp::acceptor> acc, Handler handler) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), handler(NodeStream(std::move(sock))), asio::detached);
  }
}

// A node stand-in of either kind on 127.0.0.1: TLS (with a fresh certificate and the
// settings that pin it) or plain TCP.
class Peer {
 public:
  // For TLS, settings_ pins ck.pin, so dial_node given settings() accepts only this server's
  // certificate. For plain TCP, settings_ stays empty, which makes the same dial_node call connect
  // without TLS. Port 0 lets the system pick a free port.
  Peer(asio::io_context& io, bool tls, Handler handler) {
    if (tls) {
      test::CertKey ck = test::make_self_signed();
      tls_ = std::make_unique<test::TlsServer>(io, test::TlsServerOptions{ck}, std::move(handler));
      auto s = tlspin::ClientConfig("node-a", "node.example", std::vector<std::string>{ck.pin});
      settings_ = *s;
      port_ = tls_->port();
    } else {
      acceptor_ = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = acceptor_->local_endpoint().port();
      asio::co_spawn(io, accept_plain(acceptor_, std::move(handler)), asio::detached);
    }
  }
  // Closing the acceptor makes its pending accept fail, which ends accept_plain.
  ~Peer() {
    if (acceptor_) acceptor_->close();
  }
  std::uint16_t port() const { return port_; }
  const std::optional<tlspin::Settings>& settings() const { return settings_; }

 private:
  std::unique_ptr<test::TlsServer> tls_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  // Empty for a plain peer; dial_node then dials without TLS.
  std::optional<tlspin::Settings> settings_;
  std::uint16_t port_ = 0;
};

// The parameter is true for TLS and false for plain TCP.
class NodeStreamKinds : public ::testing::TestWithParam<bool> {};

// The agent half-closes first: the node reads end of stream and can still answer.
TEST_P(NodeStreamKinds, AgentHalfCloseLetsTheNodeAnswer) {
  asio::io_context io;
  std::string node_got;
  std::error_code node_end;
  Peer peer(io, GetParam(), [&](NodeStream s) -> asio::awaitable<void> {
    std::tie(node_got, node_end) = co_await read_all(s);
    co_await write_text(s, "pong after your end");
    co_await s.close_write();
  });
  std::string agent_got;
  std::error_code agent_end;
  run(io, [&]() -> asio::awaitable<void> {
    // The same call covers both kinds, because peer.settings() is empty for plain. The 5s limit
    // bounds connecting and any handshake.
    auto s = co_await dial_node(io.get_executor(), "127.0.0.1", peer.port(), peer.settings(), Context{}, 5s);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    EXPECT_EQ(s->is_tls(), GetParam());
    co_await write_text(*s, "ping");
    auto st = co_await s->close_write();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(co_await s->close_write()) << "a second half-close does nothing";
    // Reading after the half-close shows that ending the agent's write direction left its read
    // direction open.
    std::tie(agent_got, agent_end) = co_await read_all(*s);
  }());
  EXPECT_EQ(node_got, "ping");
  EXPECT_EQ(node_end, asio::error::eof);
  EXPECT_EQ(agent_got, "pong after your end");
  EXPECT_EQ(agent_end, asio::error::eof);
}

// The node half-closes first: the agent reads end of stream and can still send.
TEST_P(NodeStreamKinds, NodeHalfCloseLetsTheAgentSend) {
  asio::io_context io;
  std::string node_got;
  std::error_code node_end;
  // Without this, run would stop io as soon as the agent's coroutine returned, possibly before the
  // node had read the answer and stored node_got.
  Done node_done(io);
  Peer peer(io, GetParam(), [&](NodeStream s) -> asio::awaitable<void> {
    co_await write_text(s, "data then end");
    co_await s.close_write();
    std::tie(node_got, node_end) = co_await read_all(s);
    node_done.set();
  });
  std::string agent_got;
  std::error_code agent_end;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await dial_node(io.get_executor(), "127.0.0.1", peer.port(), peer.settings(), Context{}, 5s);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    std::tie(agent_got, agent_end) = co_await read_all(*s);
    co_await write_text(*s, "answer after your end");
    co_await s->close_write();
    co_await node_done.wait();
  }());
  EXPECT_EQ(agent_got, "data then end");
  EXPECT_EQ(agent_end, asio::error::eof);
  EXPECT_EQ(node_got, "answer after your end");
  EXPECT_EQ(node_end, asio::error::eof);
}

// Both directions at once, several MiB each, through asio::async_write / async_read:
// many records, partial writes, full socket buffers.
TEST_P(NodeStreamKinds, BulkBothWaysAtOnce) {
  // 3 MiB plus 123 bytes, which is 3145851. That is 768 full 4096-byte chunks and a 123-byte tail,
  // so the transfer ends on a partial chunk.
  const std::size_t size = 3 * 1024 * 1024 + 123;
  std::string up(size, '\0'), down(size, '\0');
  // Each direction gets a different byte pattern, so data swapped between directions or reordered
  // fails the comparison.
  for (std::size_t i = 0; i < size; ++i) {
    up[i] = static_cast<char>(i * 7 + 1);
    down[i] = static_cast<char>(i * 13 + 5);
  }
  asio::io_context io;
  std::string node_got;
  Done node_done(io);
  Peer peer(io, GetParam(), [&](NodeStream s) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto send = [&]() -> asio::awaitable<void> {
      co_await write_text(s, down);
      co_await s.close_write();
    };
    auto recv = [&]() -> asio::awaitable<void> { node_got = (co_await read_all(s)).first; };
    // Sending and receiving run together through &&. If each side wrote all its bytes before
    // reading, both could stall on full socket buffers.
    co_await (send() && recv());
    node_done.set();
  });
  std::string agent_got;
  run(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await dial_node(io.get_executor(), "127.0.0.1", peer.port(), peer.settings(), Context{}, 5s);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    auto send = [&]() -> asio::awaitable<void> {
      co_await write_text(*s, up);
      co_await s->close_write();
    };
    auto recv = [&]() -> asio::awaitable<void> {
      std::string buf(size, '\0');
      // async_read fills exactly size bytes. The one-byte read after it must then report eof,
      // which shows the node sent nothing beyond down and ended its direction.
      auto [ec, n] = co_await asio::async_read(*s, asio::buffer(buf), as_tuple(asio::use_awaitable));
      agent_got = buf.substr(0, n);
      char b;
      auto [ec2, n2] = co_await s->async_read_some(asio::buffer(&b, 1), as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec2, asio::error::eof);
    };
    co_await (send() && recv());
    // Keeps io running until the node's handler has stored node_got; otherwise run could stop io
    // first.
    co_await node_done.wait();
  }());
  EXPECT_TRUE(agent_got == down) << "agent received " << agent_got.size() << " bytes";
  EXPECT_TRUE(node_got == up) << "node received " << node_got.size() << " bytes";
}

// A reader that waits for readiness between reads sees data the TLS layer already holds.
TEST_P(NodeStreamKinds, WaitReadSeesInputHeldAboveTheSocket) {
  asio::io_context io;
  Done node_done(io);
  Peer peer(io, GetParam(), [&](NodeStream s) -> asio::awaitable<void> {
    co_await write_text(s, std::string(100, 'r'));  // one record
    // The handler holds the stream open until the agent has read everything, so the agent never
    // sees eof in place of data.
    co_await node_done.wait();
  });
  std::string got;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await dial_node(io.get_executor(), "127.0.0.1", peer.port(), peer.settings(), Context{}, 5s);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) co_return;
    char buf[100];
    while (got.size() < 100) {
      // Over TLS, the first 10-byte read pulls the whole 100-byte record off the socket, leaving
      // 90 bytes buffered above it. The nine later waits must still complete even though the
      // socket shows nothing new.
      auto [wec] = co_await s->async_wait_read(as_tuple(asio::use_awaitable));
      EXPECT_FALSE(wec);
      if (wec) break;
      // Smaller than the record: the rest stays inside the TLS layer.
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf, 10), as_tuple(asio::use_awaitable));
      got.append(buf, n);
      if (ec) break;
    }
    node_done.set();
  }());
  EXPECT_EQ(got, std::string(100, 'r'));
}

// The name suffix is Tls or Plain, taken from the parameter.
INSTANTIATE_TEST_SUITE_P(TlsAndPlain, NodeStreamKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(NodeStream, TlsEndWithoutCloseNotifyReadsAsTruncated) {
  asio::io_context io;
  // TLS only: plain TCP has no close-notify to miss.
  Peer peer(io, true, [&](NodeStream s) -> asio::awaitable<void> {
    co_await write_text(s, "cut");
    s.socket().close();  // TCP ends without close-notify
    co_return;
  });
  std::pair<std::string, std::error_code> got;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await dial_node(io.get_executor(), "127.0.0.1", peer.port(), peer.settings(), Context{}, 5s);
    EXPECT_TRUE(s);
    if (s) got = co_await read_all(*s);
  }());
  // The bytes sent before the cut still arrive. The end then reads as stream_truncated, not eof,
  // because the TLS session was never closed cleanly.
  EXPECT_EQ(got.first, "cut");
  EXPECT_EQ(got.second, asio::ssl::error::stream_truncated);
}

// A node that accepts TCP but never answers the handshake: the dial limit ends it.
TEST(DialNode, LimitCoversTheHandshake) {
  asio::io_context io;
  test::CertKey ck = test::make_self_signed();
  test::TlsServerOptions opts{ck};
  // stall makes the server accept TCP but never finish the handshake, so only the 50ms limit can
  // end this dial. The handler is null because no session is ever established.
  opts.stall = true;
  test::TlsServer server(io, opts, nullptr);
  auto settings = tlspin::ClientConfig("node-a", "node.example", std::vector<std::string>{ck.pin});
  ASSERT_TRUE(settings);
  Result<NodeStream> s = fail("not run");
  run(io, [&]() -> asio::awaitable<void> {
    s = co_await dial_node(io.get_executor(), "127.0.0.1", server.port(), *settings, Context{}, 50ms);
  }());
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrDeadlineExceeded));
  // The limit expiry must match ErrDeadlineExceeded and also carry the dial-style message with the
  // address.
  EXPECT_EQ(s.error().message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", server.port()));
}

TEST(DialNode, ContextCancelsTheDial) {
  asio::io_context io;
  test::CertKey ck = test::make_self_signed();
  test::TlsServerOptions opts{ck};
  opts.stall = true;
  test::TlsServer server(io, opts, nullptr);
  auto settings = tlspin::ClientConfig("node-a", "node.example", std::vector<std::string>{ck.pin});
  ASSERT_TRUE(settings);
  Result<NodeStream> during = fail("not run"), before = fail("not run");
  run(io, [&]() -> asio::awaitable<void> {
    Context ctx = Context::Background().WithCancel();
    asio::steady_timer t(io, 20ms);
    // Cancels ctx 20ms in, while the first dial is stuck in the stalled handshake. The second dial
    // then starts with ctx already cancelled.
    t.async_wait([ctx](std::error_code) { ctx.cancel(); });
    during = co_await dial_node(io.get_executor(), "127.0.0.1", server.port(), *settings, ctx, 10s);
    before = co_await dial_node(io.get_executor(), "127.0.0.1", server.port(), *settings, ctx, 10s);
  }());
  // Both dials must fail with ErrCanceled and the same message, long before their 10s limit.
  for (const auto* r : {&during, &before}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(is(r->error(), ErrCanceled)) << r->error().message();
    EXPECT_EQ(r->error().message(), fmt::format("dial tcp 127.0.0.1:{}: operation was canceled", server.port()));
  }
}

TEST(DialNode, RefusedConnection) {
  asio::io_context io;
  std::uint16_t port;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  Result<NodeStream> s = fail("not run");
  run(io, [&]() -> asio::awaitable<void> {
    s = co_await dial_node(io.get_executor(), "127.0.0.1", port, std::nullopt, Context{}, 5s);
  }());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

TEST(DialNode, SocketOptions) {
  asio::io_context io;
  Peer peer(io, false, [](NodeStream) -> asio::awaitable<void> { co_return; });
  run(io, [&]() -> asio::awaitable<void> {
    // Dials plain TCP and checks that TCP_NODELAY and SO_KEEPALIVE are set on the returned socket.
    auto s = co_await dial_node(io.get_executor(), "127.0.0.1", peer.port(), std::nullopt, Context{}, 5s, 7s);
    EXPECT_TRUE(s);
    if (!s) co_return;
    tcp::no_delay nd;
    asio::socket_base::keep_alive ka;
    s->socket().get_option(nd);
    s->socket().get_option(ka);
    EXPECT_TRUE(nd.value());
    EXPECT_TRUE(ka.value());
  }());
}

}  // namespace
}  // namespace crv::agent
