// UDP channels: frames from the test relay node to a local UDP echo server and back.
#include "agent/udp_channel.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "data_path_harness.hpp"
#include "support/echo_servers.hpp"

namespace crv::agent::testing {
namespace {

using test::DataConn;
using test::UdpEchoServer;
using Frame = test::DataConn::Frame;

constexpr std::uint8_t kData = 1;
constexpr std::uint8_t kClose = 2;

// One UDP channel: a fixture, an echo server (or the given answer), and the attached
// data connection as the node sees it.
struct Channel {
  explicit Channel(bool tls = false, UdpEchoServer::Answer answer = {}) : fx(tls), echo(std::move(answer)) {
    fx.host().mutable_timings().udp_sweep = 1h;  // no sweep unless a test asks
  }
  void start() {
    fx.set_tunnels({DataPathFixture::tunnel("u1", "127.0.0.1", echo.port(), "udp")});
    done = fx.start_open(DataPathFixture::open_msg("u1", "c1", "udp"));
    auto d = fx.node().await_data("c1");
    ASSERT_TRUE(d);
    data.emplace(*d);
  }
  // Sends a datagram under `flow` and returns the frame that comes back.
  std::optional<Frame> roundtrip(std::uint32_t flow, const std::string& payload) {
    data->send_frame(kData, flow, payload);
    return data->read_frame();
  }

  DataPathFixture fx;
  UdpEchoServer echo;
  std::future<void> done;
  std::optional<DataConn> data;
};

TEST(UdpChannelTest, FlowsAreAnsweredUnderTheirOwnNumbers) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    Channel ch(tls);
    ASSERT_NO_FATAL_FAILURE(ch.start());
    EXPECT_TRUE(ch.fx.host().await_log({"level=INFO", "msg=\"udp channel open\"", "tunnel=u1",
                                        "local=127.0.0.1:" + std::to_string(ch.echo.port())}));
    // Several flows at once, one of them with an empty datagram.
    ch.data->send_frame(kData, 10, "ten");
    ch.data->send_frame(kData, 258, "two-five-eight");
    ch.data->send_frame(kData, 7, "");
    std::map<std::uint32_t, std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto f = ch.data->read_frame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, kData);
      got[f->flow] = f->payload;
    }
    EXPECT_EQ(got, (std::map<std::uint32_t, std::string>{{7, ""}, {10, "ten"}, {258, "two-five-eight"}}));
    // A second datagram reuses its flow's socket.
    auto again = ch.roundtrip(10, "ten again");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->flow, 10u);
    EXPECT_EQ(again->payload, "ten again");
    EXPECT_EQ(ch.echo.peers().size(), 3u);
    EXPECT_EQ(ch.fx.active(), 3);
    // A close frame under an unknown number changes nothing; under a known one it ends
    // that flow without an answer.
    ch.data->send_frame(kClose, 999, "");
    ch.data->send_frame(kClose, 7, "");
    EXPECT_TRUE(ch.fx.await_active(2));
    ch.data->close();
    ASSERT_TRUE(DataPathFixture::finished(ch.done));
    EXPECT_EQ(ch.fx.active(), 0);
  }
}

// Datagrams that the local server sends in a burst, while earlier frames are still on
// their way to the node, are gathered into shared writes: every one arrives, whole, in
// the order sent, under its own flow's number.
TEST(UdpChannelTest, BurstsArriveWholeAndInOrder) {
  constexpr int kBurst = 60;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    Channel ch(tls, [](std::string_view d) {
      std::vector<std::string> out;
      for (int i = 0; i < kBurst; ++i) out.push_back(std::string(d) + "#" + std::to_string(i) + std::string(900, 'x'));
      return out;
    });
    ASSERT_NO_FATAL_FAILURE(ch.start());
    ch.data->send_frame(kData, 1, "a");
    ch.data->send_frame(kData, 2, "b");
    std::map<std::uint32_t, int> next;
    for (int i = 0; i < 2 * kBurst; ++i) {
      auto f = ch.data->read_frame();
      ASSERT_TRUE(f) << "after " << i << " frames";
      ASSERT_EQ(f->kind, kData);
      const std::string want =
          std::string(f->flow == 1 ? "a" : "b") + "#" + std::to_string(next[f->flow]++) + std::string(900, 'x');
      ASSERT_EQ(f->payload, want);
    }
    EXPECT_EQ(next, (std::map<std::uint32_t, int>{{1, kBurst}, {2, kBurst}}));
    ch.data->close();
    ASSERT_TRUE(DataPathFixture::finished(ch.done));
  }
}

// A frame that came in the same write as "attached" is served like any other.
TEST(UdpChannelTest, FrameAfterAttachedIsDelivered) {
  Channel ch;
  ch.fx.node().set_attach_reply({.extra = std::string("\x01\x00\x00\x00\x03\x00\x05", 7) + "early"});
  ASSERT_NO_FATAL_FAILURE(ch.start());
  auto f = ch.data->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->flow, 3u);
  EXPECT_EQ(f->payload, "early");
  ch.data->close();
  ASSERT_TRUE(DataPathFixture::finished(ch.done));
}

// How the channel ends: every flow closed, no close frame sent, the connection closed.
TEST(UdpChannelTest, ChannelEndClosesEveryFlowWithoutCloseFrames) {
  struct Case {
    const char* name;
    std::function<void(Channel&)> end;
  };
  const Case cases[] = {
      {"node ends its stream", [](Channel& ch) { ch.data->close_write(); }},
      {"supervisor cancelled", [](Channel& ch) { ch.fx.ctx().cancel(); }},
      {"unknown frame kind", [](Channel& ch) { ch.data->send_frame(3, 1, ""); }},
      {"oversized frame", [](Channel& ch) { ch.data->write(std::string("\x01\x00\x00\x00\x01\x20\x01", 7)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch;
    ASSERT_NO_FATAL_FAILURE(ch.start());
    for (std::uint32_t flow : {1u, 2u, 3u}) ASSERT_TRUE(ch.roundtrip(flow, "x"));
    EXPECT_EQ(ch.fx.active(), 3);
    c.end(ch);
    ASSERT_TRUE(DataPathFixture::finished(ch.done));
    EXPECT_EQ(ch.fx.active(), 0);
    // Nothing after the echoes: no close frame, then end of stream.
    EXPECT_EQ(ch.data->read_to_eof(), "");
  }
}

// With 4096 live flows a new number is dropped; once one flow ends it is accepted.
TEST(UdpChannelTest, FlowLimit) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 + 256) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 4096 + 256) GTEST_SKIP() << "too few file descriptors allowed";

  Channel ch;
  ASSERT_NO_FATAL_FAILURE(ch.start());
  // In batches, so that no socket buffer on the way overflows (UDP would drop).
  constexpr std::uint32_t kBatch = 64;
  for (std::uint32_t first = 1; first <= kMaxFlows; first += kBatch) {
    std::string burst;
    for (std::uint32_t flow = first; flow < first + kBatch; ++flow) {
      burst += {static_cast<char>(kData), static_cast<char>(flow >> 24), static_cast<char>(flow >> 16),
                static_cast<char>(flow >> 8), static_cast<char>(flow), 0, 0};
    }
    ch.data->write(burst);
    for (std::uint32_t i = 0; i < kBatch; ++i) ASSERT_TRUE(ch.data->read_frame()) << first + i;
  }
  EXPECT_EQ(ch.fx.active(), static_cast<std::int64_t>(kMaxFlows));

  // The 4097th number: dropped. The frame loop handles frames in order, so once the
  // answer to a later datagram of a live flow is back, the drop has happened.
  ch.data->send_frame(kData, 100000, "dropped");
  auto sync = ch.roundtrip(1, "sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->flow, 1u);
  EXPECT_EQ(sync->payload, "sync");
  EXPECT_EQ(ch.fx.active(), static_cast<std::int64_t>(kMaxFlows));
  EXPECT_EQ(ch.echo.peers().size(), kMaxFlows);

  ch.data->send_frame(kClose, 2, "");
  auto accepted = ch.roundtrip(100000, "accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->flow, 100000u);
  EXPECT_EQ(accepted->payload, "accepted");
  EXPECT_EQ(ch.fx.active(), static_cast<std::int64_t>(kMaxFlows));
  ch.data->close();
  ASSERT_TRUE(DataPathFixture::finished(ch.done));
  EXPECT_EQ(ch.fx.active(), 0);
}

TEST(UdpChannelTest, IdleFlowsAreSweptWithCloseFrames) {
  Channel ch;
  ch.fx.host().mutable_timings().udp_sweep = 20ms;
  ch.fx.host().mutable_timings().udp_idle = 100ms;
  ASSERT_NO_FATAL_FAILURE(ch.start());
  ASSERT_TRUE(ch.roundtrip(5, "hi"));
  EXPECT_EQ(ch.fx.active(), 1);
  auto closed = ch.data->read_frame();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, kClose);
  EXPECT_EQ(closed->flow, 5u);
  EXPECT_EQ(closed->payload, "");
  EXPECT_TRUE(ch.fx.await_active(0));
  // The number can be used again.
  auto again = ch.roundtrip(5, "again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, "again");
  ch.data->close();
  ASSERT_TRUE(DataPathFixture::finished(ch.done));
}

// The node ends flow 7 and reuses the number at once: the old flow's clean-up (its
// reader waking on the closed socket) must leave the new flow alone.
TEST(UdpChannelTest, ReusedFlowNumberSurvivesOldCleanup) {
  Channel ch;
  ASSERT_NO_FATAL_FAILURE(ch.start());
  ASSERT_TRUE(ch.roundtrip(7, "first"));
  const auto first_peers = ch.echo.peers();
  std::string both;
  both += std::string("\x02\x00\x00\x00\x07\x00\x00", 7);
  both += std::string("\x01\x00\x00\x00\x07\x00\x06", 7) + "second";
  ch.data->write(both);
  auto f = ch.data->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kData);
  EXPECT_EQ(f->payload, "second");
  // Still alive: answered again, and no close frame came in between.
  auto g = ch.roundtrip(7, "third");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, kData);
  EXPECT_EQ(g->payload, "third");
  EXPECT_EQ(ch.fx.active(), 1);
  EXPECT_EQ(ch.echo.peers().size(), first_peers.size() + 1);  // a new socket for the new flow
  ch.data->close();
  ASSERT_TRUE(DataPathFixture::finished(ch.done));
  EXPECT_EQ(ch.fx.active(), 0);
}

// A local datagram longer than 8192 bytes is dropped whole; 8192 bytes pass.
TEST(UdpChannelTest, OversizeLocalDatagramIsDropped) {
  Channel ch(false, [](std::string_view in) -> std::vector<std::string> {
    if (in == "big") return {std::string(9000, 'b'), std::string(8193, 'c'), "small"};
    if (in == "max") return {std::string(8192, 'm')};
    return {std::string(in)};
  });
  ASSERT_NO_FATAL_FAILURE(ch.start());
  auto small = ch.roundtrip(1, "big");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->payload, "small");
  auto max = ch.roundtrip(1, "max");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->payload, std::string(8192, 'm'));
  EXPECT_EQ(ch.fx.active(), 1);
  ch.data->close();
  ASSERT_TRUE(DataPathFixture::finished(ch.done));
}

// A local server that is not there: the flow's socket reports the refusal, the flow
// ends with a close frame.
TEST(UdpChannelTest, LocalReadErrorEndsFlowWithCloseFrame) {
  Channel ch;
  std::uint16_t gone;
  {
    UdpEchoServer tmp;
    gone = tmp.port();
  }
  ch.fx.set_tunnels({DataPathFixture::tunnel("u1", "127.0.0.1", gone, "udp")});
  ch.done = ch.fx.start_open(DataPathFixture::open_msg("u1", "c1", "udp"));
  auto d = ch.fx.node().await_data("c1");
  ASSERT_TRUE(d);
  d->send_frame(kData, 4, "anyone?");
  auto f = d->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kClose);
  EXPECT_EQ(f->flow, 4u);
  EXPECT_TRUE(ch.fx.await_active(0));
  d->close();
  ASSERT_TRUE(DataPathFixture::finished(ch.done));
}

TEST(UdpChannelTest, UnresolvableLocalAddressClosesDataConnection) {
  DataPathFixture fx(false);
  fx.set_tunnels({DataPathFixture::tunnel("u1", "127.0.0.1", -1, "udp")});
  auto done = fx.start_open(DataPathFixture::open_msg("u1", "c1", "udp"));
  auto d = fx.node().await_data("c1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->read_to_eof(), "");
  ASSERT_TRUE(DataPathFixture::finished(done));
  EXPECT_TRUE(fx.host().await_log({"level=WARN", "msg=\"udp tunnel local address\"", "tunnel=u1"}));
}

}  // namespace
}  // namespace crv::agent::testing
