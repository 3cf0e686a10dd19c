// The engine's decisions without I/O: supervisor back-off, fetch waits, the nodes a
// configuration needs, reconciliation plans, the tunnel description, and the refresh
// and fetched signals.
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/run.hpp"
#include "agent/session.hpp"
#include "agent/supervisor.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent {
namespace {

using namespace std::chrono_literals;

// With an initial back-off of 1s and a ceiling of 60s, each failure doubles the current value: 1s
// becomes 2s, then 4, 8, 16, 32, and 64 is held at 60; a plain dial error asks for neither a
// refresh nor a pin wait.
TEST(EngineBackoff, FailuresBeforeGreetingDoubleUpToTheCeiling) {
  NodeBackoff b(1s, 60s, 30s);
  const Duration want[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (Duration w : want) {
    NodeDecision d = b.on_session_end(false, 100s, Error::New("dial tcp: refused"));
    EXPECT_EQ(d.backoff, w);
    EXPECT_FALSE(d.refresh);
    EXPECT_FALSE(d.pin_wait);
  }
}

// Each case starts from 8s; a reset to 1s happens only when the session was established and lasted
// strictly longer than the 30s threshold, and any other end doubles to 16s.
TEST(EngineBackoff, OnlyALongEstablishedSessionResets) {
  struct Case {
    bool established;
    Duration lasted;
    Duration want;  // after a back-off of 8s
  } cases[] = {
      {true, 31s, 1s},
      {true, 30s, 16s},  // exactly the threshold is not "longer"
      {true, 30s + 1ns, 1s},
      {false, 31s, 16s},  // not established: never a reset
  };
  for (const auto& c : cases) {
    NodeBackoff b(1s, 60s, 30s);
    for (int i = 0; i < 3; ++i) b.on_session_end(false, 0s, Error::New("x"));  // 2, 4, 8
    ASSERT_EQ(b.current(), 8s);
    EXPECT_EQ(b.on_session_end(c.established, c.lasted, Error::New("x")).backoff, c.want)
        << c.established << " " << c.lasted.count();
  }
}

// The codes wrong_node and unknown_token mean a stale configuration even when wrapped by errorf,
// but the match is case-sensitive; tlspin mismatch and no-pins kinds count as pin failures through
// wrapping too.
TEST(EngineBackoff, ClassifiesNodeAndPinErrorsThroughWrapping) {
  struct Case {
    Error err;
    SessionEndKind want;
  } cases[] = {
      {server_error("wrong_node", "elsewhere"), SessionEndKind::stale_config},
      {server_error("unknown_token", "who"), SessionEndKind::stale_config},
      {errorf("session: {}", server_error("unknown_token", "who")), SessionEndKind::stale_config},
      {server_error("Wrong_Node", "case matters"), SessionEndKind::other},
      {server_error("busy", "later"), SessionEndKind::other},
      {Error::WithKind(tlspin::MismatchError{"h", "sha256/x", {}}, "mismatch"), SessionEndKind::pin_failure},
      {errorf("dial: {}", Error::WithKind(tlspin::NoPinsError{"n"}, "no pins")), SessionEndKind::pin_failure},
      {node_restarting("deploy"), SessionEndKind::other},
      {unexpected_reply("welcome"), SessionEndKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_session_error(c.err), c.want) << c.err.message();
    NodeBackoff b(1s, 60s, 30s);
    NodeDecision d = b.on_session_end(false, 0s, c.err);
    // A refresh is asked for only on a stale configuration, and a pin wait only on a pin failure.
    EXPECT_EQ(d.refresh, c.want == SessionEndKind::stale_config);
    EXPECT_EQ(d.pin_wait, c.want == SessionEndKind::pin_failure);
  }
}

// Exactly half a millisecond rounds up, so 2'000'500'000ns gives 2001ms while one nanosecond less
// gives 2000ms; negative values round away from zero, so -1.5ms gives -2ms.
TEST(EngineBackoff, RetryDelayRoundsToTheMillisecondHalvesAwayFromZero) {
  EXPECT_EQ(round_to_ms(2'000'499'999ns), 2000ms);
  EXPECT_EQ(round_to_ms(2'000'500'000ns), 2001ms);
  EXPECT_EQ(round_to_ms(2'499'999'999ns), 2500ms);
  EXPECT_EQ(round_to_ms(0ns), 0ms);
  EXPECT_EQ(round_to_ms(-1'500'000ns), -2ms);
  EXPECT_EQ(jitter_range(60s), 15s);
}

// A node error reads "node error <code>: <text>", and an unexpected reply is quoted with its quote
// marks and newlines escaped.
TEST(EngineNodeErrors, Texts) {
  Error e = server_error("wrong_node", "try node-b");
  EXPECT_EQ(e.message(), "node error wrong_node: try node-b");
  ASSERT_NE(e.as<ServerError>(), nullptr);
  EXPECT_EQ(e.as<ServerError>()->code, "wrong_node");
  EXPECT_EQ(unexpected_reply("we\"lc\nome").message(), "unexpected reply \"we\\\"lc\\nome\" to hello");
  EXPECT_EQ(node_restarting("upgrade").message(), "node is restarting: upgrade");
}

TEST(EngineFetchBackoff, WaitsFollowTheTable) {
  FetchBackoff f(5s, 2min, 5min, 1s, 30s);
  // Failures: 5, 10, 20, 40, 80 seconds, then 2 minutes each.
  const Duration want[] = {5s, 10s, 20s, 40s, 80s, 120s, 120s};
  for (Duration w : want) EXPECT_EQ(f.on_failure(), w);
  // A 401 leaves the back-off where it was.
  EXPECT_EQ(f.on_unauthorized(), 5min);
  EXPECT_EQ(f.current(), 120s);
  // One success brings it back.
  EXPECT_EQ(f.on_success(600), 10min);
  EXPECT_EQ(f.on_failure(), 5s);
  // Counts of 4, 0 or -7 all give 30s, while 5 gives 5s.
  EXPECT_EQ(f.on_success(4), 30s);
  EXPECT_EQ(f.on_success(5), 5s);
  EXPECT_EQ(f.on_success(0), 30s);
  EXPECT_EQ(f.on_success(-7), 30s);
  // A count beyond the duration's range is held, not wrapped.
  EXPECT_EQ(f.on_success(std::numeric_limits<std::int64_t>::max()), Duration::max());
}

RemoteTunnel tunnel(std::string id, std::string home, std::string status = "active", std::string reason = "") {
  RemoteTunnel t;
  t.ID = std::move(id);
  t.Proto = "java";
  t.LocalHost = "127.0.0.1";
  t.LocalPort = 25565;
  t.HomeNode = std::move(home);
  t.Status = std::move(status);
  t.PausedReason = std::move(reason);
  return t;
}

// Field order of NodeAddr: host, port, IPv4, pins.
NodeAddr node(std::string host, std::int64_t port, std::string ipv4 = "", std::vector<std::string> pins = {}) {
  return NodeAddr{std::move(host), port, std::move(ipv4), std::move(pins)};
}

// t3 has a paused reason and t6 is suspended, so nodes b and c are not wanted; t4's home is absent
// and t5's home has an empty host, and both are reported to the callback as tunnel@node in tunnel
// order.
TEST(EngineReconcile, WantedNodesComeFromActiveTunnels) {
  RemoteConfig doc;
  doc.Tunnels = {tunnel("t1", "a"), tunnel("t2", "a"), tunnel("t3", "b", "active", "over quota"),
                 tunnel("t4", "missing"), tunnel("t5", "nohost"), tunnel("t6", "c", "suspended")};
  doc.Nodes = {{"a", node("a.example", 443)},
               {"b", node("b.example", 443)},
               {"c", node("c.example", 443)},
               {"nohost", node("", 443)},
               {"spare", node("s.example", 443)}};
  std::vector<std::string> missing;
  auto wanted = wanted_nodes(doc, [&](const std::string& t, const std::string& n) { missing.push_back(t + "@" + n); });
  ASSERT_EQ(wanted.size(), 1u);  // two tunnels on "a" give one supervisor; paused ones none
  EXPECT_EQ(wanted.at("a").Host, "a.example");
  EXPECT_EQ(missing, (std::vector<std::string>{"t4@missing", "t5@nohost"}));
}

// A changed pin list alone leaves "keep" out of both lists; a change of port, host or IPv4 puts
// the name in both stop and start, "gone" is only stopped, "new" only started, and each list comes
// out in name order.
TEST(EngineReconcile, PinsAloneKeepASupervisorAnAddressChangeReplacesIt) {
  std::map<std::string, NodeAddr> running = {
      {"keep", node("k.example", 443, "", {"sha256/old"})},
      {"port", node("p.example", 443)},
      {"host", node("h.example", 443)},
      {"ipv4", node("i.example", 443, "192.0.2.1")},
      {"gone", node("g.example", 443)},
  };
  std::map<std::string, NodeAddr> wanted = {
      {"keep", node("k.example", 443, "", {"sha256/new"})},
      {"port", node("p.example", 8443)},
      {"host", node("h2.example", 443)},
      {"ipv4", node("i.example", 443, "192.0.2.2")},
      {"new", node("n.example", 443)},
  };
  ReconcilePlan plan = plan_reconcile(running, wanted);
  EXPECT_EQ(plan.stop, (std::vector<std::string>{"gone", "host", "ipv4", "port"}));
  EXPECT_EQ(plan.start, (std::vector<std::string>{"host", "ipv4", "new", "port"}));
}

TEST(EngineReconcile, DescribesEveryTunnelSorted) {
  RemoteConfig doc;
  RemoteTunnel a = tunnel("t-b", "n1");
  a.Addresses = {Address{"domain", "play.example:25565", "tcp"}, Address{"ip", "192.0.2.7:40001", "tcp"}};
  RemoteTunnel b = tunnel("t-a", "n1", "active", "billing");
  b.Proto = "udp";
  RemoteTunnel c = tunnel("t-c", "");
  c.Proto = "tcp";
  c.LocalHost = "::1";
  c.LocalPort = 7;
  doc.Tunnels = {a, b, c};
  // Lines are sorted by tunnel ID, not by input order; a tunnel with an empty home node shows as
  // paused with an empty reason, and addresses are joined by spaces inside the brackets.
  EXPECT_EQ(describe_tunnels(doc), (std::vector<std::string>{
                                       "java t-b -> 127.0.0.1:25565 (active) [play.example:25565 192.0.2.7:40001]",
                                       "tcp t-c -> ::1:7 (paused: ) []",
                                       "udp t-a -> 127.0.0.1:25565 (paused: billing) []",
                                   }));
  EXPECT_TRUE(describe_tunnels(RemoteConfig{}).empty());
}

// ---- signals

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw) {
  // restart() is needed because an earlier run() on the same io_context returned once it ran out
  // of work; run() then drives the coroutine and any pending timers until all are done.
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// Four cases, in order: a signal closed before the wait, a 1ms timeout, a timer that closes the
// signal, and a timer that cancels the context.
TEST(EngineSignal, WaitEndsOnCloseTimeoutOrCancel) {
  asio::io_context io;
  {
    auto sig = std::make_shared<Signal>();
    sig->close();
    EXPECT_EQ(run_on(io, wait_signal(Context(), sig, 10min)), WaitEnd::signaled);
  }
  {
    auto sig = std::make_shared<Signal>();
    EXPECT_EQ(run_on(io, wait_signal(Context(), sig, 1ms)), WaitEnd::elapsed);
  }
  {
    auto sig = std::make_shared<Signal>();
    asio::steady_timer t(io, 1ms);
    t.async_wait([sig](std::error_code) { sig->close(); });
    EXPECT_EQ(run_on(io, wait_signal(Context(), sig, 10min)), WaitEnd::signaled);
  }
  {
    auto sig = std::make_shared<Signal>();
    Context ctx = Context().WithCancel();
    asio::steady_timer t(io, 1ms);
    t.async_wait([ctx](std::error_code) { ctx.cancel(); });
    EXPECT_EQ(run_on(io, wait_signal(ctx, sig, 10min)), WaitEnd::canceled);
    // The context is still canceled from the run above, so sleep_for returns canceled without
    // waiting the 10 minutes.
    EXPECT_EQ(run_on(io, sleep_for(ctx, 10min)), WaitEnd::canceled);
  }
  EXPECT_EQ(run_on(io, sleep_for(Context(), 1ms)), WaitEnd::elapsed);
}

// close() from a plain thread must wake a waiter on the io_context's thread; run() keeps going
// while the wait is pending.
TEST(EngineSignal, CloseFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  auto sig = std::make_shared<Signal>();
  std::thread closer([sig] {
    std::this_thread::sleep_for(5ms);
    sig->close();
  });
  EXPECT_EQ(run_on(io, wait_signal(Context(), sig, 10min)), WaitEnd::signaled);
  closer.join();
}

}  // namespace
}  // namespace crv::agent
