/*
 * Tests the agent's HTTP Client against an in-process ControlPlane test double. Each test builds a
 * Client aimed at a ControlPlane and drives one coroutine call to completion with RunSync. It then
 * checks both the requests the ControlPlane recorded and the result or Reply the call returned.
 * Answers queued with push (or repeated with script) for a method and path force chosen statuses,
 * bodies, delays, cut transfers and redirects. The tests cover request headers and bodies, mapping
 * statuses to results and APIError, reach errors, context and asio cancellation, redirects, claim
 * polling, key rotation, and sharing one HTTP client across copies and io_contexts.
 */
#include "agent/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "crv/build_info.hpp"
#include "support/control_plane.hpp"

namespace crv::agent {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::ControlPlane;

// Platform tag in os/arch form, as it must appear in parentheses at the end of every expected
// User-Agent.
const std::string kPlatform = fmt::format("{}/{}", build::os, build::arch);

// A base address where nothing listens: a port that was just free.
std::string refused_base() {
  asio::io_context io;
  // Binding port 0 lets the OS pick a free port. Closing the acceptor at once leaves that port
  // with no listener, so a connection to the returned base is refused unless something else takes
  // the port in between.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return fmt::format("http://127.0.0.1:{}", port);
}

// Fixture with one io_context and one ControlPlane per test, plus helpers that register an agent
// and run awaitables to completion.
class ClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  ControlPlane cp;

  // Registers the id and key with the ControlPlane first, so calls made with them are accepted.
  // PollSecond of 1 ms shrinks the claim polling waits so that the polling tests finish quickly.
  Client client(std::string key = "key-1", std::string id = "agt_1") {
    cp.add_agent(id, key, "box");
    return Client{.Base = cp.base(), .AgentID = id, .AgentKey = key, .Version = "9.9.9", .PollSecond = 1ms};
  }
  template <class T>
  T run(asio::awaitable<T> call) {
    // Blocks until the awaitable finishes on the fixture's io_context and returns its value; every
    // run call reuses that same io_context.
    return RunSync(io, std::move(call));
  }
};

TEST_F(ClientTest, SendsTheHeadersOfTheTable) {
  struct Case {
    std::string key, id;
    bool auth;
  };
  // Three cases: key and id both set; key set with an empty id; and an empty key with an id. The
  // third case sends neither auth header, so the key alone decides whether Authorization and
  // X-Agent-Id go out.
  for (const Case& c : std::vector<Case>{{"k1", "agt_1", true}, {"k2", "", true}, {"", "agt_3", false}}) {
    // This Client's agent is not registered and the call's result is ignored; only the recorded
    // request is checked.
    Client cl{.Base = cp.base(), .AgentID = c.id, .AgentKey = c.key, .Version = "9.9.9"};
    run(cl.Config(Context()));
    auto reqs = cp.requests("GET", "/agent/v1/config");
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    EXPECT_EQ(r.header("User-Agent"), fmt::format("corvane-relay-agent/9.9.9 ({})", kPlatform));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);  // no body
    EXPECT_EQ(r.body, "");
    if (c.auth) {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + c.key);
      EXPECT_EQ(r.header("X-Agent-Id"), c.id);  // present even when empty
    } else {
      EXPECT_EQ(r.header("Authorization"), std::nullopt);
      EXPECT_EQ(r.header("X-Agent-Id"), std::nullopt);
    }
  }
  // A Client with no key or id still builds the same User-Agent from Version alone.
  Client anon{.Base = cp.base(), .Version = "1.0.0"};
  EXPECT_EQ(anon.UserAgent(), fmt::format("corvane-relay-agent/1.0.0 ({})", kPlatform));
}

TEST_F(ClientTest, RequestBodiesAreCompactInMemberOrder) {
  Client cl = client();
  auto claim = run(cl.StartClaim(Context(), "box \"one\""));
  ASSERT_TRUE(claim) << claim.error().message();
  auto start = cp.requests("POST", "/agent/v1/claims").at(0);
  // Members appear in a fixed order with no whitespace, and the quotes inside the name are
  // escaped.
  EXPECT_EQ(start.body, fmt::format(R"({{"name":"box \"one\"","platform":"{}","version":"9.9.9"}})", kPlatform));
  EXPECT_EQ(start.header("Content-Type"), "application/json");

  auto agent = run(cl.WaitClaim(Context(), *claim));
  ASSERT_TRUE(agent) << agent.error().message();
  // The exchange body holds only the secret that StartClaim returned.
  EXPECT_EQ(cp.requests("POST", "/agent/v1/claims/exchange").at(0).body, R"({"secret":")" + claim->Secret + R"("})");

  // Empty arguments are left out of the body: the first call has no name, and the second has no
  // local host and no region. local_port is present in both.
  auto tunnel = run(cl.AddTunnel(Context(), "", "java", "127.0.0.1", 25565, "auto"));
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  auto tunnel2 = run(cl.AddTunnel(Context(), "lobby", "udp", "", 19132, ""));
  ASSERT_TRUE(tunnel2) << tunnel2.error().message();
  auto adds = cp.requests("POST", "/agent/v1/tunnels");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].body, R"({"proto":"java","local_host":"127.0.0.1","local_port":25565,"region":"auto"})");
  EXPECT_EQ(adds[1].body, R"({"name":"lobby","proto":"udp","local_port":19132})");
  // A negative port is written as is, so encode_new_tunnel does no range check.
  EXPECT_EQ(encode_new_tunnel({.Proto = "tcp", .LocalPort = -1}), R"({"proto":"tcp","local_port":-1})");

  auto key = run(cl.Rotate(Context()));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(cp.requests("POST", "/agent/v1/rotate").at(0).body, "{}");
  // Rotate sends an empty object, and afterwards the ControlPlane holds the returned key for
  // agt_1.
  EXPECT_EQ(cp.key_of("agt_1"), *key);
}

TEST_F(ClientTest, ConfigAndTunnelsComeBackAsTheControlPlaneServesThem) {
  RemoteConfig served;
  // The node map and RefreshSeconds set here must come back from Config unchanged.
  served.Nodes = std::map<std::string, NodeAddr>{{"node-1", {.Host = "n1.test", .Port = 7443, .Pins = {"sha256/x"}}}};
  served.RefreshSeconds = 45;
  cp.set_config(served);
  Client cl = client();
  auto t = run(cl.AddTunnel(Context(), "play", "java", "127.0.0.1", 25565, "auto"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Proto, "java");
  // The request asked for region auto but the answer says fra: the client returns the region it
  // was served, not the one it sent.
  EXPECT_EQ(t->Region, "fra");
  EXPECT_TRUE(t->Active());
  auto cfg = run(cl.Config(Context()));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Agent.ID, "agt_1");
  EXPECT_EQ(cfg->Agent.Name, "box");
  ASSERT_EQ(cfg->Tunnels.size(), 1u);
  // The tunnel listed in the config equals, field for field, the one AddTunnel returned.
  EXPECT_EQ(cfg->Tunnels[0], *t);
  EXPECT_EQ(cfg->Nodes, served.Nodes);
  EXPECT_EQ(cfg->RefreshSeconds, 45);
}

TEST_F(ClientTest, AnswersMapToResultsAndErrors) {
  Client cl = client();
  // 5 << 20 is 5242880 bytes, above the 4194304-byte cap named in the expected error. The leading
  // '{' makes the body look like JSON, so a 200 answer fails on size rather than syntax.
  std::string big(5 << 20, ' ');
  big.front() = '{';
  struct Case {
    const char* what;
    Answer answer;
    std::string want_error;  // empty: success
    int api_status;          // an APIError of this status is expected when non-zero
  };
  // Error cases with api_status 0 are decode failures and are checked only by prefix; APIError
  // cases must match the whole message. With no usable code the text falls back to "control plane
  // answered HTTP N". Keys inside the error body match regardless of case. A 5 MiB error answer
  // still yields an APIError with the fallback text.
  std::vector<Case> cases{
      {"200 empty", Answer{.status = 200}, "", 0},
      {"304 counts as success", Answer{.status = 304}, "", 0},
      {"404 error body", Answer::Error(404, "x", "y"), "y (x, HTTP 404)", 404},
      {"404 without code", Answer::Json(404, R"({"error":{"message":"m"}})"), "control plane answered HTTP 404", 404},
      {"404 not JSON", Answer{.status = 404, .body = "<html>nope</html>"}, "control plane answered HTTP 404", 404},
      {"error body of wrong shape", Answer::Json(500, R"({"error":"boom"})"), "control plane answered HTTP 500", 500},
      {"inner names any case", Answer::Json(401, R"({"ERROR":{"Code":"revoked","MESSAGE":"key revoked"}})"),
       "key revoked (revoked, HTTP 401)", 401},
      {"bad JSON", Answer::Json(200, "{nope"), "decode /agent/v1/config: ", 0},
      {"wrong type", Answer::Json(200, R"({"refresh_seconds":"5"})"), "decode /agent/v1/config: ", 0},
      {"5 MiB answer", Answer::Json(200, big), "decode /agent/v1/config: answer larger than 4194304 bytes", 0},
      {"5 MiB error answer", Answer::Json(500, big), "control plane answered HTTP 500", 500},
  };
  for (const Case& c : cases) {
    // A pushed answer serves the next matching request, so each case's answer is used by this
    // iteration's single call.
    cp.push("GET", "/agent/v1/config", c.answer);
    auto got = run(cl.Config(Context()));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      // A 200 or 304 with no body decodes to a default RemoteConfig.
      EXPECT_EQ(*got, RemoteConfig{}) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << c.what << ": " << got.error().message();
    // as<APIError> is null unless the error is an APIError, which separates HTTP failures from
    // decode failures.
    const APIError* api = got.error().as<APIError>();
    if (c.api_status != 0) {
      ASSERT_NE(api, nullptr) << c.what;
      EXPECT_EQ(api->Status, c.api_status) << c.what;
      EXPECT_EQ(got.error().message(), c.want_error) << c.what;
    } else {
      EXPECT_EQ(api, nullptr) << c.what;
    }
  }
}

TEST_F(ClientTest, DoReportsTheStatusAndReadErrorsKeepIt) {
  Client cl = client();
  // cut_after ends the transfer after 1000 of the 100000 bytes, so the status is already known but
  // reading the body fails.
  cp.push("GET", "/x", Answer{.status = 200, .body = std::string(100000, 'a'), .cut_after = 1000});
  Reply cut = run(cl.Do(Context(), "GET", "/x", std::nullopt, nullptr));
  EXPECT_EQ(cut.status, 200);
  ASSERT_TRUE(cut.err);
  // A failure after the status arrived is not worded as a reach error; that prefix marks requests
  // that got no HTTP answer.
  EXPECT_FALSE(cut.err.message().starts_with("reach")) << cut.err.message();

  cp.push("GET", "/x", Answer::Error(429, "slow_down", "later"));
  Reply busy = run(cl.Do(Context(), "GET", "/x", std::nullopt, nullptr));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.err.message(), "later (slow_down, HTTP 429)");

  // With nullptr as the last argument Do does not parse the body, so a non-JSON 202 is not an
  // error.
  cp.push("GET", "/x", Answer::Json(202, "whatever, not decoded"));
  Reply ignored = run(cl.Do(Context(), "GET", "/x", std::nullopt, nullptr));
  EXPECT_EQ(ignored.status, 202);
  EXPECT_FALSE(ignored.err);
}

TEST_F(ClientTest, NoAnswerIsAReachError) {
  // Nothing listens.
  Client refused{.Base = refused_base(), .Version = "9.9.9"};
  Reply r = run(refused.Do(Context(), "GET", "/agent/v1/config", std::nullopt, nullptr));
  // Status 0 marks that no HTTP answer arrived at all.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.message().starts_with("reach " + refused.Base + ": ")) << r.err.message();

  // The HTTP client's overall limit runs out before the answer.
  cp.push("GET", "/agent/v1/config", Answer{.status = 200, .body = "{}", .delay = 30s});
  Client slow = client();
  // The HTTP client's overall timeout of 200 ms is far shorter than the 30 s server delay, so the
  // timeout ends the call.
  slow.HTTP = NewCurlHttpClient({.timeout = 200ms});
  auto cfg = run(slow.Config(Context()));
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("reach " + cp.base() + ": ")) << cfg.error().message();

  // The call's context ends first: its error is the cause.
  cp.push("GET", "/agent/v1/config", Answer{.status = 200, .body = "{}", .delay = 30s});
  // The 100 ms deadline ends before the 200 ms HTTP timeout, so the context's error is reported
  // and matches ErrDeadlineExceeded.
  Context ctx = Context().WithTimeout(io.get_executor(), 100ms);
  auto late = run(slow.Config(ctx));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "reach " + cp.base() + ": context deadline exceeded");
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded));

  // Already over before it starts: nothing is sent.
  std::size_t before = cp.requests().size();
  // A zero timeout is already expired, so the call fails before sending anything and the request
  // count stays the same.
  Context done = Context().WithTimeout(io.get_executor(), 0s);
  auto none = run(slow.Config(done));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "reach " + cp.base() + ": context deadline exceeded");
  EXPECT_EQ(cp.requests().size(), before);
}

TEST_F(ClientTest, ABaseThatIsNotAnAbsoluteAddressFailsBeforeSending) {
  // Bases with no scheme, a non-HTTP scheme, no host, a space in the host, or nothing at all.
  for (std::string base : {std::string("127.0.0.1:1"), std::string("example.com"), std::string("ftp://127.0.0.1"),
                           std::string("http://"), std::string("http:// x"), std::string("")}) {
    Client cl{.Base = base, .AgentKey = "k", .Version = "9.9.9"};
    Reply r = run(cl.Do(Context(), "GET", "/agent/v1/config", std::nullopt, nullptr));
    EXPECT_EQ(r.status, 0) << base;
    ASSERT_TRUE(r.err) << base;
    // The failure comes from checking the base, not from the network, so the message must not use
    // the reach prefix.
    EXPECT_FALSE(r.err.message().starts_with("reach")) << base << ": " << r.err.message();
  }
}

TEST_F(ClientTest, CancellingTheContextAbortsTheTransferAtOnce) {
  cp.push("GET", "/agent/v1/config", Answer{.status = 200, .body = "{}", .delay = 30s});
  Client cl = client();
  Context ctx = Context().WithCancel();
  // Written by the canceller thread and read only after join, which orders the write before the
  // read.
  Clock::time_point cancelled_at;
  // Cancel from another thread once the request has reached the server.
  std::thread canceller([&] {
    while (cp.count("GET", "/agent/v1/config") == 0) std::this_thread::sleep_for(1ms);
    cancelled_at = Clock::now();
    // cancel is called from a thread other than the one running io, while the server holds the
    // answer back.
    ctx.cancel();
  });
  auto got = run(cl.Config(ctx));
  Clock::time_point ended = Clock::now();
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reach " + cp.base() + ": context canceled");
  EXPECT_TRUE(is(got.error(), ErrCanceled));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at);
  // Records the measured delay in the test report. The 100 ms bound, far below the 30 s server
  // delay, shows the transfer was aborted rather than waited out.
  RecordProperty("cancel_ms", static_cast<int>(took.count()));
  EXPECT_LT(took, 100ms);
}

TEST_F(ClientTest, AsioCancellationAbortsTheTransferToo) {
  using namespace asio::experimental::awaitable_operators;
  cp.push("GET", "/agent/v1/config", Answer{.status = 200, .body = "{}", .delay = 30s});
  Client cl = client();
  auto race = [](const Client& c) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    // The || operator cancels the losing branch. The timer fires at 50 ms, so this only finishes
    // promptly if Config stops on asio cancellation instead of waiting out the 30 s delay; index 1
    // is the timer.
    auto winner = co_await (c.Config(Context()) || t.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(race(cl)));
}

TEST_F(ClientTest, RedirectsFollowAndTheKeyStaysWithItsHost) {
  ControlPlane other;  // same address, another port
  // The fixture's cp, other (a second port on the same address) and v6 (on IPv6 loopback) are
  // three separate redirect targets.
  ControlPlane v6(ControlPlane::Options{.host = "::1"});
  Client cl = client();
  struct Case {
    const char* what;
    int status;
    std::string location;
    ControlPlane* lands;
    std::string method;  // as the target sees it
    bool key;
  };
  // This uses the same port as other.base() but names the host differently, so it counts as
  // another host and the key must be dropped.
  const std::string other_host = fmt::format("http://localhost:{}", other.port());
  // 307 and 308 keep POST and its body, while 302 and 303 turn it into a bodiless GET.
  // Authorization is forwarded only when the redirect stays on cp's own host and port.
  std::vector<Case> cases{
      {"307 same host", 307, cp.base() + "/landing", &cp, "POST", true},
      {"308 same host", 308, cp.base() + "/landing", &cp, "POST", true},
      {"302 turns POST into GET", 302, cp.base() + "/landing", &cp, "GET", true},
      {"303 turns POST into GET", 303, cp.base() + "/landing", &cp, "GET", true},
      {"other host name", 307, other_host + "/landing", &other, "POST", false},
      {"other port", 307, other.base() + "/landing", &other, "POST", false},
      {"IPv6 loopback", 307, v6.base() + "/landing", &v6, "POST", false},
  };
  for (const Case& c : cases) {
    cp.push("POST", "/agent/v1/tunnels", Answer::Redirect(c.status, c.location));
    c.lands->push(c.method, "/landing", Answer::Json(200, R"({"id":"tun_r"})"));
    // Counting before the call lets the same landing path be reused across cases.
    std::size_t before = c.lands->count(c.method, "/landing");
    auto t = run(cl.AddTunnel(Context(), "", "tcp", "", 1, ""));
    ASSERT_TRUE(t) << c.what << ": " << t.error().message();
    EXPECT_EQ(t->ID, "tun_r") << c.what;
    auto landed = c.lands->requests(c.method, "/landing");
    ASSERT_EQ(landed.size(), before + 1) << c.what;
    const auto& r = landed.back();
    EXPECT_EQ(r.header("Authorization").has_value(), c.key) << c.what;
    if (c.key) {
      EXPECT_EQ(r.header("Authorization"), "Bearer key-1") << c.what;
    }
    EXPECT_EQ(r.body, c.method == "POST" ? R"({"proto":"tcp","local_port":1})" : "") << c.what;
  }
  // More than 10 redirects: no answer.
  cp.script("GET", "/loop", Answer::Redirect(302, cp.base() + "/loop"));
  Reply loop = run(cl.Do(Context(), "GET", "/loop", std::nullopt, nullptr));
  EXPECT_EQ(loop.status, 0);
  EXPECT_TRUE(loop.err.message().starts_with("reach ")) << loop.err.message();
  // The first request plus 10 followed redirects makes 11 requests; the next redirect is not
  // followed and the call ends with no answer.
  EXPECT_EQ(cp.count("GET", "/loop"), 11u);
}

TEST_F(ClientTest, StartClaimNeedsCodeAndSecret) {
  Client cl{.Base = cp.base(), .Version = "9.9.9"};
  // Status 200 is not enough: a claim without a secret is rejected.
  cp.push("POST", "/agent/v1/claims", Answer::Json(200, R"({"code":"ABC","claim_url":"u"})"));
  auto c = run(cl.StartClaim(Context(), "box"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "control plane returned an incomplete claim");
  cp.push("POST", "/agent/v1/claims",
          Answer::Json(200, R"({"code":"ABC","secret":"s","claim_url":"u","expires_in":600,"interval":5,"x":[]})"));
  c = run(cl.StartClaim(Context(), "box"));
  ASSERT_TRUE(c) << c.error().message();
  // Unknown members such as x are ignored.
  EXPECT_EQ(*c, (Claim{.Code = "ABC", .Secret = "s", .ClaimURL = "u", .ExpiresIn = 600, .Interval = 5}));
  cp.push("POST", "/agent/v1/claims", Answer::Error(403, "forbidden", "claims disabled"));
  c = run(cl.StartClaim(Context(), "box"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "claims disabled (forbidden, HTTP 403)");
}

TEST_F(ClientTest, WaitClaimPollsUntilApprovedAtTheInterval) {
  // This ControlPlane approves the claim on the 4th exchange poll.
  ControlPlane slow_cp(ControlPlane::Options{.approve_after_polls = 4});
  Client cl{.Base = slow_cp.base(), .Version = "9.9.9", .PollSecond = 10ms};
  auto claim = run(cl.StartClaim(Context(), "box"));
  ASSERT_TRUE(claim) << claim.error().message();
  // Interval 0 runs first and causes the approval. The interval 5 pass then finds the claim
  // already approved, so it gets one answer at once with no wait.
  for (std::int64_t interval : {std::int64_t{0}, std::int64_t{5}}) {
    Claim c = *claim;
    c.Interval = interval;
    std::size_t before = slow_cp.count("POST", "/agent/v1/claims/exchange");
    auto agent = run(cl.WaitClaim(Context(), c));
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_TRUE(agent->AgentID.starts_with("agt_"));
    EXPECT_EQ(slow_cp.key_of(agent->AgentID), agent->AgentKey);
    auto polls = slow_cp.requests("POST", "/agent/v1/claims/exchange");
    if (interval == 0) {
      ASSERT_EQ(polls.size(), 4u);
      // Interval 0 means 2 seconds (here 2 x 10 ms) between polls.
      for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].at - polls[i - 1].at, 20ms);
    } else {
      ASSERT_EQ(polls.size(), before + 1);  // approved already: one poll, at once
    }
  }
  // Interval 5: five "seconds" between polls.
  ControlPlane cp5(ControlPlane::Options{.approve_after_polls = 2});
  Client cl5{.Base = cp5.base(), .Version = "9.9.9", .PollSecond = 10ms};
  auto claim5 = run(cl5.StartClaim(Context(), "box"));
  ASSERT_TRUE(claim5);
  claim5->Interval = 5;
  ASSERT_TRUE(run(cl5.WaitClaim(Context(), *claim5)));
  auto polls5 = cp5.requests("POST", "/agent/v1/claims/exchange");
  ASSERT_EQ(polls5.size(), 2u);
  // With PollSecond 10 ms, an interval of 5 means at least 50 ms between polls.
  EXPECT_GE(polls5[1].at - polls5[0].at, 50ms);
}

TEST_F(ClientTest, WaitClaimRetriesOnlyWhatMayPass) {
  Client cl{.Base = cp.base(), .Version = "9.9.9", .PollSecond = 1ms};
  Claim claim{.Code = "C", .Secret = "s"};
  const std::string path = "/agent/v1/claims/exchange";
  // These all lead to another poll; the last answer approves.
  for (Answer a : {Answer::Json(202, R"({"status":"pending"})"), Answer::Json(200, R"({"agent_key":""})"),
                   Answer::Json(201, R"({"agent_id":"a","agent_key":"k"})"), Answer::Error(429, "slow", "slow down"),
                   Answer::Error(503, "down", "maintenance"), Answer::Json(200, "{bad json"),
                   Answer{.status = 200, .body = "{}", .cut_after = 1}}) {
    // Seven answers that must not end the wait: pending, an empty key, a 201, 429, 503, bad JSON
    // and a cut transfer. Each costs one poll.
    cp.push("POST", path, a);
  }
  cp.push("POST", path, Answer::Json(200, R"({"status":"approved","agent_id":"agt_9","agent_key":"k9"})"));
  auto agent = run(cl.WaitClaim(Context(), claim));
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->AgentID, "agt_9");
  EXPECT_EQ(agent->AgentKey, "k9");
  // Seven retried answers plus the approving one make 8 polls.
  EXPECT_EQ(cp.count("POST", path), 8u);

  // These end it.
  struct Case {
    Answer answer;
    std::string want;
    bool expired;
  };
  // 403 and 404 end the wait with their APIError. Any 410 becomes ErrClaimExpired whatever its
  // body says, and is not an APIError.
  for (const Case& c : std::vector<Case>{
           {Answer::Error(403, "denied", "the owner refused"), "the owner refused (denied, HTTP 403)", false},
           {Answer::Error(404, "claim_not_found", "no such claim"), "no such claim (claim_not_found, HTTP 404)", false},
           {Answer::Error(410, "other", "whatever the body says"), ErrClaimExpired.message(), true},
           {Answer{.status = 410}, ErrClaimExpired.message(), true},
       }) {
    cp.push("POST", path, c.answer);
    auto r = run(cl.WaitClaim(Context(), claim));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(is(r.error(), ErrClaimExpired), c.expired);
    EXPECT_EQ(r.error().as<APIError>() != nullptr, !c.expired);
  }
  EXPECT_EQ(ErrClaimExpired.message(), "the claim code expired before it was approved; run claim again");
}

TEST_F(ClientTest, WaitClaimExpiresAndEndsWithItsContext) {
  // Approval after 100 polls is never reached, because the claim expires on the 3rd poll.
  ControlPlane expiring(ControlPlane::Options{.approve_after_polls = 100, .expire_after_polls = 3});
  Client cl{.Base = expiring.base(), .Version = "9.9.9", .PollSecond = 1ms};
  auto claim = run(cl.StartClaim(Context(), "box"));
  ASSERT_TRUE(claim);
  auto r = run(cl.WaitClaim(Context(), *claim));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrClaimExpired));
  // No polls are sent after the expiry answer.
  EXPECT_EQ(expiring.count("POST", "/agent/v1/claims/exchange"), 3u);

  // Unreachable: keeps polling until the context ends, then the context's error.
  Client gone{.Base = refused_base(), .Version = "9.9.9", .PollSecond = 1ms};
  Context ctx = Context().WithTimeout(io.get_executor(), 100ms);
  auto waited = run(gone.WaitClaim(ctx, Claim{.Code = "C", .Secret = "s"}));
  ASSERT_FALSE(waited);
  // Reach errors are retried, so only the context ends the wait. The result is the bare context
  // error, with no reach prefix.
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded));
}

TEST_F(ClientTest, RotateNeedsAKey) {
  Client cl = client();
  // An empty agent_key and a missing one give the same error.
  cp.push("POST", "/agent/v1/rotate", Answer::Json(200, R"({"agent_key":""})"));
  auto k = run(cl.Rotate(Context()));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "control plane returned no key");
  cp.push("POST", "/agent/v1/rotate", Answer{.status = 200});
  k = run(cl.Rotate(Context()));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "control plane returned no key");
  // A rotated key replaces the old one: the old key is refused with 401.
  auto fresh = run(cl.Rotate(Context()));
  ASSERT_TRUE(fresh);
  // cl still sends the key from before the rotation, which the ControlPlane now refuses with 401.
  auto cfg = run(cl.Config(Context()));
  ASSERT_FALSE(cfg);
  ASSERT_NE(cfg.error().as<APIError>(), nullptr);
  EXPECT_EQ(cfg.error().as<APIError>()->Status, 401);
  // A copy that carries the fresh key is accepted again.
  Client renewed = cl;
  renewed.AgentKey = *fresh;
  EXPECT_TRUE(run(renewed.Config(Context())));
}

TEST_F(ClientTest, ManyCallsAtOnceShareOneHttpClient) {
  Client cl = client();
  auto many = [](const Client& c) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    // && runs both Config calls at the same time on one executor, and both must succeed.
    auto [a, b] = co_await (c.Config(Context()) && c.Config(Context()));
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  };
  EXPECT_EQ(run(many(cl)), 2);
  Client copy = cl;
  // A copied Client holds the same shared_http as the original.
  EXPECT_EQ(copy.shared_http, cl.shared_http);
}

// A command runs one call on its own io_context and destroys it as soon as the call
// returns, while the shared HTTP client and its worker thread live on. The worker must
// not touch that io_context after handing over the answer (the sanitizer builds report
// a use after free otherwise; the plain build rarely notices).
TEST(ClientLifetime, AnIoContextMayEndAsSoonAsItsCallReturns) {
  ControlPlane cp;
  cp.add_agent("agt_1", "key-1", "box");
  // const shows that Config can be called on a const Client.
  const Client cl{.Base = cp.base(), .AgentID = "agt_1", .AgentKey = "key-1", .Version = "9.9.9"};
  // 100 rounds, each with a fresh io_context destroyed at the end of the iteration, give any late
  // access from the worker thread many chances to show.
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    auto cfg = RunSync(io, cl.Config(Context()));
    ASSERT_TRUE(cfg) << cfg.error().message();
  }
}

TEST(ErrorBody, DecodesOnlyTheDocumentedShape) {
  // Extra members inside error and beside it are ignored.
  auto ok = decode_error_body(404, R"({"error":{"code":"x","message":"y","extra":1},"other":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (APIError{.Status = 404, .Code = "x", .Message = "y"}));
  EXPECT_EQ(ok->Text(), "y (x, HTTP 404)");
  // With no Code the text is the status alone, and Message is not shown.
  EXPECT_EQ((APIError{.Status = 500, .Message = "m"}).Text(), "control plane answered HTTP 500");
  // Empty input, a non-object, an error that is not an object, a non-string code and truncated
  // JSON are all rejected.
  for (std::string_view bad : {"", "[]", R"({"error":[]})", R"({"error":{"code":1}})", "{"}) {
    EXPECT_FALSE(decode_error_body(400, bad)) << bad;
  }
  // A JSON null document decodes to an APIError with an empty Code rather than failing.
  auto null_doc = decode_error_body(400, "null");
  ASSERT_TRUE(null_doc);
  EXPECT_EQ(null_doc->Code, "");
}

}  // namespace
}  // namespace crv::agent
