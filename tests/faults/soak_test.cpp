// A bounded soak: the whole engine (real control-plane client, TLS to the relay node)
// under churn for CRV_SOAK_SECONDS seconds (default 3, so that ctest runs a short
// version): TCP and UDP players come and go without pause, the relay node restarts
// on its address every tenth of the run, and the control plane flaps between good
// answers, 500s, answers slower than the fetch limit and 401s every twentieth.
//
// It samples, for this process (engine and test peers together): resident memory,
// heap in use, open descriptors, `active`, and the engine tasks alive (every node
// supervisor, control session and open task holds a reference to the Agent, so the
// reference count less the test's own two counts them). At the end, with the churn
// stopped: `active` is 0, descriptors and tasks are back at their quiet baseline, and
// after stopping the engine no task is left. Resident memory after warm-up must stay
// within 5 % in runs of a minute or more; shorter runs only print it.
//
// The full run: scripts/soak.sh 600 (see docs/reliability.md).
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "faults/fault_world.hpp"

namespace crv::faults {
namespace {

using Clock = std::chrono::steady_clock;
using test::Answer;

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
long heap_kb() {
  const auto mi = ::mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}
int fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the directory iterator's own
}

struct Sample {
  double t;
  long rss, heap;
  int fds;
  std::int64_t active;
  long tasks;
  std::uint64_t tcp_ok, tcp_fail, udp_ok, udp_fail, restarts, flaps;
};

TEST(Soak, ChurnLeavesNothingBehind) {
  const char* env = std::getenv("CRV_SOAK_SECONDS");
  const double seconds = env ? std::max(1.0, std::atof(env)) : 3.0;
  const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  World w;
  // Log lines are counted, not kept, and the control plane forgets its requests: the
  // test's own records must not grow with the run.
  std::atomic<std::uint64_t> log_lines{0};
  w.options.Logger = std::make_shared<Logger>(LevelInfo, [&](std::string_view) { ++log_lines; });
  w.doc.RefreshSeconds = 50;  // 50 units of 10 ms: a fetch every half second
  w.options.timings.fetch_limit = 300ms;
  w.options.timings.unauthorized_wait = 300ms;
  w.options.timings.backoff_max = 200ms;
  auto s0 = w.start();
  ASSERT_TRUE(s0);
  ASSERT_TRUE(w.tcp_player_served());
  auto tasks = [&] { return static_cast<long>(w.agent.use_count()) - 2; };  // less w.agent and the harness's

  // The quiet baseline: one session, the node's one UDP channel (it stays open while
  // the node lives), no player and no flow.
  auto udp_round_trip = [&] {
    test::UdpClient c;
    c.send_to(w.udp_pub.udp, "quiet");
    return c.recv() == "quiet";
  };
  ASSERT_TRUE(udp_round_trip());
  ASSERT_TRUE(eventually([&] { return w.active() == 0; }));
  std::this_thread::sleep_for(100ms);
  const int fds0 = fds();
  const long tasks0 = tasks();

  std::mutex ports_mu;  // World's public ports change when the node restarts
  auto ports = [&] {
    std::lock_guard lock(ports_mu);
    return std::pair{w.tcp_pub.tcp, w.udp_pub.udp};
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> tcp_ok{0}, tcp_fail{0}, udp_ok{0}, udp_fail{0}, restarts{0}, flaps{0};

  auto tcp_players = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(1, 64 * 1024);
    while (!stop) {
      bool ok = false;
      if (auto p = test::TestSocket::connect(ports().first, 2s)) {
        std::string msg(static_cast<std::size_t>(size(rng)), static_cast<char>('a' + rng() % 26));
        ok = p->write(msg, 2s) && p->read(msg.size(), 2s) == msg;
        p->shutdown_write();
        ok = ok && p->read_to_eof(2s).has_value();
      }
      ++(ok ? tcp_ok : tcp_fail);
      std::this_thread::sleep_for(2ms);
    }
  };
  auto udp_players = [&] {
    while (!stop) {
      test::UdpClient c;  // a new player, so a new flow
      c.send_to(ports().second, "hello");
      ++(c.recv(1s) == "hello" ? udp_ok : udp_fail);
      std::this_thread::sleep_for(5ms);
    }
  };
  auto restarter = [&] {
    auto next = Clock::now() + total / 10;
    while (!stop) {
      if (Clock::now() >= next) {
        std::lock_guard lock(ports_mu);
        w.restart_node();
        ++restarts;
        next += total / 10;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  auto flapper = [&] {
    const std::vector<Answer> bad = {Answer::Error(500, "boom", "flap"), Answer{.status = 200, .body = "{}", .delay = 1s},
                                     Answer::Error(401, "revoked", "flap")};
    auto next = Clock::now() + total / 20;
    bool down = false;
    std::size_t i = 0;
    while (!stop) {
      if (Clock::now() >= next) {
        w.cp.clear_requests();
        if (down) {
          w.cp.clear_scripts();
        } else {
          w.cp.script("GET", "/agent/v1/config", bad[i++ % bad.size()]);
          ++flaps;
        }
        down = !down;
        next += total / 20;
      }
      std::this_thread::sleep_for(10ms);
    }
    w.cp.clear_scripts();
  };

  const auto t0 = Clock::now();
  std::vector<std::thread> churn;
  churn.emplace_back(tcp_players, 1u);
  churn.emplace_back(tcp_players, 2u);
  churn.emplace_back(udp_players);
  churn.emplace_back(restarter);
  churn.emplace_back(flapper);

  std::vector<Sample> samples;
  const auto every = std::max<Clock::duration>(total / 60, 100ms);
  for (auto next = t0 + every; next <= t0 + total; next += every) {
    std::this_thread::sleep_until(next);
    samples.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), rss_kb(), heap_kb(), fds(),
                       w.active(), tasks(), tcp_ok.load(), tcp_fail.load(), udp_ok.load(), udp_fail.load(),
                       restarts.load(), flaps.load()});
  }
  stop = true;
  for (auto& t : churn) t.join();

  std::printf("%8s %9s %9s %5s %6s %5s %8s %6s %8s %6s %4s %4s\n", "t_s", "rss_kb", "heap_kb", "fds", "active",
              "tasks", "tcp_ok", "tcp_x", "udp_ok", "udp_x", "rst", "flap");
  for (const auto& s : samples) {
    std::printf("%8.1f %9ld %9ld %5d %6lld %5ld %8llu %6llu %8llu %6llu %4llu %4llu\n", s.t, s.rss, s.heap, s.fds,
                static_cast<long long>(s.active), s.tasks, static_cast<unsigned long long>(s.tcp_ok),
                static_cast<unsigned long long>(s.tcp_fail), static_cast<unsigned long long>(s.udp_ok),
                static_cast<unsigned long long>(s.udp_fail), static_cast<unsigned long long>(s.restarts),
                static_cast<unsigned long long>(s.flaps));
  }

  // Served at all, through every restart and flap.
  EXPECT_GT(tcp_ok, 0u);
  EXPECT_GT(udp_ok, 0u);

  // Quiet again: the control plane answers, the node's newest session is up, the
  // last flows are swept.
  w.agent->request_refresh();
  ASSERT_TRUE(eventually([&] { return w.node().session_count() > 0 && !w.node().await_session(w.node().session_count() - 1, 0ms)->closed(); }, 20s));
  EXPECT_TRUE(w.tcp_player_served());
  EXPECT_TRUE(udp_round_trip());
  EXPECT_TRUE(eventually([&] { return w.active() == 0; }, 20s)) << w.active();
  EXPECT_TRUE(eventually([&] { return tasks() == tasks0; }, 20s)) << tasks() << " tasks, baseline " << tasks0;
  EXPECT_TRUE(eventually([&] { return fds() <= fds0; }, 20s)) << fds() << " descriptors, baseline " << fds0;
  std::printf("quiet baseline: fds %d tasks %ld; end: fds %d tasks %ld active %lld; %llu log lines\n", fds0, tasks0,
              fds(), tasks(), static_cast<long long>(w.active()), static_cast<unsigned long long>(log_lines.load()));

  // Memory after warm-up (the first tenth): the middle of the samples of the second
  // tenth against those of the last tenth.
  auto median_rss = [&](double from, double to) {
    std::vector<long> v;
    for (const auto& s : samples)
      if (s.t >= from * seconds && s.t <= to * seconds) v.push_back(s.rss);
    if (v.empty()) return 0L;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const long warm = median_rss(0.1, 0.2), end = median_rss(0.9, 1.0);
  const double growth = warm > 0 ? 100.0 * (end - warm) / warm : 0;
  std::printf("resident memory after warm-up %ld kB, at the end %ld kB: %+.1f %%\n", warm, end, growth);
  if (seconds >= 60) {
    EXPECT_LE(growth, 5.0);
  }

  EXPECT_TRUE(w.stop());
  EXPECT_TRUE(eventually([&] { return tasks() == 0; })) << tasks() << " tasks left after the stop";
}

}  // namespace
}  // namespace crv::faults
