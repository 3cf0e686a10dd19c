// The pin check inside real TLS handshakes on loopback.
#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "agent/node_stream.hpp"
#include "support/tls_certs.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::tlspin {
namespace {

using namespace std::chrono_literals;

// Drives body to completion on io. The completion handler stops io so that run returns, and any
// exception that escaped the coroutine is rethrown here, on the test's thread, where gtest reports
// it.
void run(asio::io_context& io, asio::awaitable<void> body) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The server greets every client that completes the handshake.
asio::awaitable<void> greet(agent::NodeStream s) {
  co_await asio::async_write(s, asio::buffer(std::string_view("hello")), asio::use_awaitable);
  co_await s.close_write();
}

// What one dial reports: stream holds either the error from ClientConfig or dial_node, or on
// success whether the stream is TLS; sni and server_handshakes are read from the server after io
// has stopped.
struct Outcome {
  Result<bool> stream = fail("not run");  // on success: whether the stream is TLS
  std::string greeting;
  std::string sni;
  int server_handshakes = 0;
};

// Each call builds its own io_context and TlsServer, so the server's counters start from zero.
// When ClientConfig rejects the pins, the coroutine returns before dial_node is called, so no
// connection is attempted.
Outcome dial_once(test::TlsServerOptions opts, const std::string& server_name, std::vector<std::string> pins) {
  asio::io_context io;
  test::TlsServer server(io, std::move(opts), greet);
  Outcome out;
  run(io, [&]() -> asio::awaitable<void> {
    auto settings = ClientConfig("node-a", server_name, pins);
    if (!settings) {
      out.stream = fail(settings.error());
      co_return;
    }
    // The stream lives in this frame only: it must not outlive the io_context.
    auto s = co_await agent::dial_node(io.get_executor(), "127.0.0.1", server.port(), *settings, Context{}, 5s);
    if (!s) {
      out.stream = fail(s.error());
      co_return;
    }
    out.stream = s->is_tls();
    std::string buf(5, '\0');
    // as_tuple turns a read error into ec instead of an exception. The greeting keeps only the n
    // bytes actually read, so a short read gives a shorter string rather than a thrown error.
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    out.greeting = buf.substr(0, n);
  }());
  // These are read after run has returned, once the server's side of the exchange is over.
  out.sni = server.last_server_name();
  out.server_handshakes = server.handshakes();
  return out;
}

TEST(PinnedHandshake, GoodPinConnectsAndSendsServerName) {
  test::CertKey ck = test::make_self_signed();
  Outcome o = dial_once({ck}, "node.example", {ck.pin});
  ASSERT_TRUE(o.stream) << o.stream.error().message();
  EXPECT_TRUE(*o.stream);
  EXPECT_EQ(o.greeting, "hello");
  EXPECT_EQ(o.sni, "node.example");
}

// Each case changes one thing from the plain certificate. All must connect: expiry and the
// certificate's host name do not block a matching key pin, and the match need not be the first pin
// in the list.
TEST(PinnedHandshake, AcceptedCases) {
  struct Case {
    const char* name;
    test::CertOptions cert;
    bool pin_second;
  };
  const std::vector<Case> cases = {
      {"key matches the second pin", {}, true},
      {"expired certificate", {"node.test", true}, false},
      {"certificate for another host name", {"other.invalid", false}, false},
  };
  for (const Case& c : cases) {
    test::CertKey ck = test::make_self_signed(c.cert);
    std::vector<std::string> pins = {ck.pin};
    // The pin of an unrelated key goes in front, so the real pin comes second.
    if (c.pin_second) pins.insert(pins.begin(), test::make_self_signed().pin);
    Outcome o = dial_once({ck}, "node.example", pins);
    EXPECT_TRUE(o.stream) << c.name << ": " << o.stream.error().message();
  }
}

TEST(PinnedHandshake, WrongPinIsMismatchByKind) {
  test::CertKey ck = test::make_self_signed();
  std::string other = test::make_self_signed().pin;
  Outcome o = dial_once({ck}, "node.example", {other});
  ASSERT_FALSE(o.stream);
  const MismatchError* m = o.stream.error().as<MismatchError>();
  ASSERT_NE(m, nullptr) << o.stream.error().message();
  EXPECT_EQ(m->host, "node.example");
  EXPECT_EQ(m->got, ck.pin);
  EXPECT_EQ(m->want, std::vector<std::string>{other});
  EXPECT_EQ(o.stream.error().message(), "TLS pin mismatch for node.example: got " + ck.pin + ", expected one of " + other);
  // A rejected pin must leave the server's handshake count at zero.
  EXPECT_EQ(o.server_handshakes, 0);
}

// With send_chain the server also presents the CA certificate. Pinning only the CA key is refused,
// with got set to the leaf's pin; adding the leaf pin lets the same server in.
TEST(PinnedHandshake, KeyOfAChainCertificateDoesNotLetTheNodeIn) {
  test::CertKey ck = test::make_ca_signed();
  test::TlsServerOptions opts{ck};
  opts.send_chain = true;

  Outcome refused = dial_once(opts, "node.example", {ck.ca_pin});
  ASSERT_FALSE(refused.stream);
  const MismatchError* m = refused.stream.error().as<MismatchError>();
  ASSERT_NE(m, nullptr) << refused.stream.error().message();
  EXPECT_EQ(m->got, ck.pin) << "the leaf is what counts";

  Outcome accepted = dial_once(opts, "node.example", {ck.ca_pin, ck.pin});
  EXPECT_TRUE(accepted.stream) << accepted.stream.error().message();
}

TEST(PinnedHandshake, NoPinsFailsBeforeConnecting) {
  test::CertKey ck = test::make_self_signed();
  Outcome o = dial_once({ck}, "node.example", {});
  ASSERT_FALSE(o.stream);
  ASSERT_NE(o.stream.error().as<NoPinsError>(), nullptr);
  EXPECT_EQ(o.stream.error().message(), "node node-a has no TLS pin from the control plane");
  EXPECT_EQ(o.server_handshakes, 0);
}

TEST(PinnedHandshake, ServerLimitedToTls11IsRefused) {
  test::CertKey ck = test::make_self_signed();
  test::TlsServerOptions opts{ck};
  // TLS 1.1 is below the client's minimum of TLS 1.2, checked in
  // ClientConfig.GoodPinsGiveSettings. So the failure is a handshake error naming the address, not
  // a MismatchError.
  opts.max_version = TLS1_1_VERSION;
  Outcome o = dial_once(opts, "node.example", {ck.pin});
  ASSERT_FALSE(o.stream);
  EXPECT_EQ(o.stream.error().as<MismatchError>(), nullptr);
  EXPECT_NE(o.stream.error().message().find("tls handshake with 127.0.0.1:"), std::string::npos)
      << o.stream.error().message();
}

// With an IP literal as the server name the server sees an empty name, yet the pin check still
// accepts.
TEST(PinnedHandshake, IpLiteralServerNameSendsNoServerName) {
  test::CertKey ck = test::make_self_signed();
  Outcome o = dial_once({ck}, "127.0.0.1", {ck.pin});
  ASSERT_TRUE(o.stream) << o.stream.error().message();
  EXPECT_EQ(o.sni, "");
}

// The caller's pin list is overwritten and cleared after ClientConfig. All three dials still
// succeed, so the settings do not read the caller's vector.
TEST(PinnedHandshake, SettingsKeepTheirOwnCopyOfThePins) {
  test::CertKey ck = test::make_self_signed();
  std::vector<std::string> pins = {ck.pin};
  auto settings = ClientConfig("node-a", "node.example", pins);
  ASSERT_TRUE(settings);
  pins[0] = test::make_self_signed().pin;  // the caller's list changes afterwards
  pins.clear();

  asio::io_context io;
  test::TlsServer server(io, {ck}, greet);
  Result<agent::NodeStream> s = fail("not run");
  run(io, [&]() -> asio::awaitable<void> {
    // The same settings serve several connections.
    for (int i = 0; i < 3; ++i) {
      s = co_await agent::dial_node(io.get_executor(), "127.0.0.1", server.port(), *settings, Context{}, 5s);
      // Stops at the first failed dial, so s keeps that error for the expectation below.
      if (!s) co_return;
    }
  }());
  EXPECT_TRUE(s) << s.error().message();
  // Three completed handshakes show that each dial does its own full handshake with the shared
  // settings.
  EXPECT_EQ(server.handshakes(), 3);
}

}  // namespace
}  // namespace crv::tlspin
