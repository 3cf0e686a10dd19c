// relay_load: the agent under load, side by side with haproxy, socat and a direct
// loopback connection (the limit), on the same machine in the same run.
//
// Paths (every party but the program under test lives in this process):
//   agent    player -> test relay node (public port; TLS or plain data connection)
//                   -> corvane-relay-agent run -> local server
//   haproxy  player -> pair node (public port; TLS or plain data port)
//                   <- haproxy (TLS or plain client) <- local server's connection
//   socat    the same as haproxy, plain only; UDP: player -> socat -> UDP echo
//   limit    player -> local server directly (plain, or TLS with the same suite);
//            UDP: player -> UDP echo directly
//
// Writes every figure as JSON (--json) and as a Markdown table (--markdown).
// --smoke runs each scenario for a moment with few connections: a check that the
// harness still works, not a measurement. Exits 1 when a scenario could not run
// (a player not served, a program not starting).
#include <pthread.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <csignal>
#include <cmath>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load/procs.hpp"
#include "load/tcp_load.hpp"
#include "load/udp_load.hpp"
#include "support/relay_node.hpp"
#include "support/tls_certs.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ms = std::chrono::milliseconds;
namespace b = crv::bench;

// Run parameters. Defaults are for a full run; main replaces the durations and counts with small
// ones under --smoke and can override idle with --idle.
struct Settings {
  std::string agent;
  std::string json_out, md_out;
  bool smoke = false;
  ms warmup{500}, measure{2000};
  int many = 100;           // concurrent players
  std::size_t idle = 10000; // idle TLS players
  // How many idle players are open while the agent's CPU is sampled; idle_rows caps it at idle, so
  // with idle 40 and idle_cpu 1000 the CPU row uses 40.
  std::size_t idle_cpu = 1000;
  ms idle_cpu_window{10000};
  // Players opening connections at the same time, and how long they keep doing so, in the
  // connection-rate run.
  int conn_concurrency = 32;
  ms conn_duration{3000};
  bool haproxy = true;
  std::string only;  // comma-separated groups: tcp, conn, idle, udp, binary (empty: all)
  // Wraps both the list and the group in commas so that only whole names match: with only
  // "tcp,udp" the list becomes ",tcp,udp,", ",udp," is found, and "cp" or "conn" is not.
  bool wants(std::string_view group) const {
    if (only.empty()) return true;
    std::string list = "," + only + ",";
    return list.find("," + std::string(group) + ",") != std::string::npos;
  }
};

// Builds the whole line before writing and flushes at once, so each progress line reaches stderr
// in one piece.
void say(const std::string& s) {
  std::fputs((s + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Asks the shell's `command -v`, which exits 0 only when the program is found on PATH.
bool on_path(const char* prog) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0;
}

// Raises the open-file limit (soft and, for root, hard) so that 10,000 players and
// their three other sockets each fit; children inherit it.
rlim_t raise_nofile(rlim_t want) {
  // The return value is the soft limit in effect afterwards, which callers use as the real
  // descriptor budget.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raising the hard limit needs privilege, so this setrlimit can fail; execution then falls
  // through to the soft-limit path.
  if (rl.rlim_max < want) {
    rlimit more{want, want};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return want;
  }
  // The soft limit goes to the hard limit, not to want, so with a hard limit of 1,048,576 that is
  // what is returned; reading the limit back gives the value actually granted.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// One row of the table. Values are null where a system was not measured.
struct Row {
  std::string id, metric, unit, target;
  std::optional<double> agent, haproxy, socat, limit;
  bool higher_is_better = true;
  // Stays empty when the target could not be judged, for example when a figure it depends on is
  // null.
  std::string holds;  // "yes" / "no" / ""
  json extra = json::object();
};

// An unmeasured value becomes JSON null rather than zero, so a missing system cannot read as a
// zero result.
json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Precision shrinks as the magnitude grows: 1234.7 prints as "1235", 12.34 as "12.3", 0.456 as
// "0.46"; a null value prints as a dash.
std::string fmt_val(const std::optional<double>& v) {
  if (!v) return "–";
  double x = *v;
  if (std::fabs(x) >= 100) return fmt::format("{:.0f}", x);
  if (std::fabs(x) >= 10) return fmt::format("{:.1f}", x);
  return fmt::format("{:.2f}", x);
}

// Ratio of the agent to a baseline with two decimals, e.g. 150 over 120 gives "1.25"; a missing
// side or a zero baseline gives a dash instead of dividing by zero.
std::string ratio(const std::optional<double>& a, const std::optional<double>& base) {
  if (!a || !base || *base == 0) return "–";
  return fmt::format("{:.2f}", *a / *base);
}

std::string yesno(bool ok) { return ok ? "yes" : "no"; }

// Owns every party of a run. run builds the shared servers, TLS contexts, relay nodes and both
// agents, then calls the row methods, which append to rows_, and write_outputs renders rows_ last.
class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {}

  int run();

 private:
  // Each failed check is counted, and run returns 1 when any was counted, while the run goes on to
  // measure what it still can.
  bool ensure(bool ok, const std::string& what) {
    if (!ok) {
      say("FAILED: " + what);
      ++failures_;
    }
    return ok;
  }

  // Waits until a player gets an echo through the public port (the agent is serving).
  bool serves(std::uint16_t public_port) {
    // Up to 300 attempts, each one idle player given up to 5 s, with 50 ms between attempts; the
    // player is released every time, so no connection stays open.
    for (int i = 0; i < 300; ++i) {
      bool ok = players_->open_idle(public_port, 1, 1, 5s) == 1;
      players_->release();
      if (ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Bulk bytes/s, waiting for the players to connect before the warm-up starts.
  std::optional<double> bulk(std::uint16_t port, SSL_CTX* ctx, int n, char mode, const std::string& what,
                             std::optional<pid_t> pid = std::nullopt, json* cpu = nullptr) {
    // CPU time and wall time start before the first try, so the CPU share covers a retry too.
    auto c0 = pid ? b::cpu_ns(*pid) : 0;
    auto t0 = std::chrono::steady_clock::now();
    double r = players_->bulk(port, ctx, n, mode, s_.warmup, s_.measure);
    // A rate of zero means the run failed as a whole, so it is tried exactly once more before
    // being reported as a failure.
    if (r == 0) {
      // A player that could not connect (a refused connect under load): once more.
      say("  " + what + ": not every player connected; again");
      r = players_->bulk(port, ctx, n, mode, s_.warmup, s_.measure);
    }
    // CPU share in cores: 3e9 ns of CPU over 2 s of wall time records 1.5.
    if (pid && cpu) {
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (*cpu)[what] = static_cast<double>(b::cpu_ns(*pid) - c0) / 1e9 / wall;
    }
    if (!ensure(r > 0, what + ": not every player was served")) return std::nullopt;
    say(fmt::format("  {:<40} {:10.1f} MB/s", what, r / 1e6));
    // Bytes per second are reported as MB/s: 250,000,000 becomes 250.0.
    return r / 1e6;
  }

  void tcp_rows();
  void conn_rows();
  void idle_rows();
  void udp_rows();
  void binary_rows();
  void write_outputs();

  Settings s_;
  // Counted by ensure; any non-zero count makes run return 1.
  int failures_ = 0;
  // Soft open-file limit in effect, used by idle_rows to size the idle test.
  std::size_t nofile_ = 0;
  std::vector<Row> rows_;
  json info_ = json::object();

  std::unique_ptr<b::TempDir> dir_;
  std::unique_ptr<b::IoThread> load_io_, limit_io_;
  // One set of counters shared by both local servers and the players.
  b::Counters counters_;
  // local_ is the plain server the agents and proxies reach; local_tls_ terminates TLS itself and
  // is reached directly for the TLS limit.
  std::unique_ptr<b::LocalServer> local_, local_tls_;
  std::unique_ptr<b::Players> players_;
  std::unique_ptr<b::UdpEcho> udp_echo_;
  std::shared_ptr<SSL_CTX> server_ctx_, client_ctx_;
  std::unique_ptr<crv::test::RelayNode> node_tls_, node_plain_;
  std::unique_ptr<b::AgentUnderTest> agent_tls_, agent_plain_;
};

// The proxies are started here and stopped when this method returns, so the conn rows have to be
// measured inside it, which is why run calls it for either group.
void Bench::tcp_rows() {
  // Baseline paths. The pair node's players make the local server connect to the proxy.
  const std::uint16_t h_tls_front = b::free_port(), h_plain_front = b::free_port(), s_front = b::free_port();
  // Each pair node's callback makes the local server connect to the matching proxy front port, so
  // a proxy only carries traffic once a player arrives on that pair node's public port.
  b::PairNode pair_tls(server_ctx_.get(), [this, h_tls_front] { local_->connect_and_serve(h_tls_front); });
  b::PairNode pair_plain(nullptr, [this, h_plain_front] { local_->connect_and_serve(h_plain_front); });
  b::PairNode pair_socat(nullptr, [this, s_front] { local_->connect_and_serve(s_front); });

  // An empty optional means that proxy is not running; each row then skips its column and leaves
  // it null.
  std::optional<crv::test::Child> h_tls, h_plain, socat;
  if (s_.haproxy) {
    auto h1 = b::start_haproxy(dir_->path(), h_tls_front, pair_tls.data_port(), true, node_tls_->server_name());
    auto h2 = b::start_haproxy(dir_->path(), h_plain_front, pair_plain.data_port(), false, "");
    // Both haproxy instances are kept only when both started, so the TLS and plain columns come
    // from the same setup.
    if (ensure(h1 && h2, "haproxy: " + (h1 ? std::string() : h1.error().message()))) {
      h_tls.emplace(std::move(*h1));
      h_plain.emplace(std::move(*h2));
    }
  }
  auto s1 = b::start_socat(s_front, pair_socat.data_port(), false);
  if (ensure(bool(s1), "socat tcp")) socat.emplace(std::move(*s1));

  // Only the TLS agent's pid is used for the TLS rows and the connection-rate run.
  const pid_t agent_pid = agent_tls_->pid();
  json cpu = json::object();
  // 'U' sends from player to server and 'D' the other way; each direction becomes its own row.
  for (char mode : {'U', 'D'}) {
    if (!s_.wants("tcp")) break;
    const std::string way = mode == 'U' ? "player → server" : "server → player";
    say(fmt::format("one TCP player over TLS, {}", way));
    Row r{.id = fmt::format("tcp_tls_1_{}", mode == 'U' ? "up" : "down"),
          .metric = "one TCP player, TLS, " + way,
          .unit = "MB/s",
          .target = "≥ 1.0 × haproxy, ≥ 0.7 × limit"};
    r.agent = bulk(agent_tls_->node().pub_tcp, nullptr, 1, mode, "agent", agent_pid, &cpu);
    if (h_tls) r.haproxy = bulk(pair_tls.public_port(), nullptr, 1, mode, "haproxy", h_tls->pid(), &cpu);
    r.limit = bulk(local_tls_->port(), client_ctx_.get(), 1, mode, "limit (direct TLS)");
    if (r.agent && r.limit) {
      // Holds when the agent reaches 70 % of the direct path and matches haproxy if it ran: limit
      // 1000, agent 750, haproxy 700 gives yes.
      bool ok = *r.agent >= 0.7 * *r.limit && (!r.haproxy || *r.agent >= *r.haproxy);
      r.holds = yesno(ok);
    }
    // The CPU object is reset after each row, so a row's cpu_cores holds only its own two
    // measurements.
    r.extra["cpu_cores"] = cpu;
    cpu = json::object();
    rows_.push_back(r);
  }
  for (char mode : {'U', 'D'}) {
    if (!s_.wants("tcp")) break;
    const std::string way = mode == 'U' ? "player → server" : "server → player";
    say(fmt::format("one TCP player, plaintext, {}", way));
    Row r{.id = fmt::format("tcp_plain_1_{}", mode == 'U' ? "up" : "down"),
          .metric = "one TCP player, plaintext, " + way,
          .unit = "MB/s",
          .target = "≥ 1.0 × socat, ≥ 0.9 × haproxy"};
    r.agent = bulk(agent_plain_->node().pub_tcp, nullptr, 1, mode, "agent (plaintext)", agent_plain_->pid(), &cpu);
    if (h_plain) r.haproxy = bulk(pair_plain.public_port(), nullptr, 1, mode, "haproxy", h_plain->pid(), &cpu);
    if (socat) r.socat = bulk(pair_socat.public_port(), nullptr, 1, mode, "socat");
    r.limit = bulk(local_->port(), nullptr, 1, mode, "limit (direct plain)");
    if (r.agent) {
      // Judged without the limit: an absent socat or haproxy figure drops that condition, so with
      // neither measured any agent figure holds.
      bool ok = (!r.socat || *r.agent >= *r.socat) && (!r.haproxy || *r.agent >= 0.9 * *r.haproxy);
      r.holds = yesno(ok);
    }
    r.extra["cpu_cores"] = cpu;
    cpu = json::object();
    rows_.push_back(r);
  }
  for (char mode : {'U', 'D'}) {
    if (!s_.wants("tcp")) break;
    const std::string way = mode == 'U' ? "player → server" : "server → player";
    say(fmt::format("{} concurrent TCP players over TLS, {}", s_.many, way));
    Row r{.id = fmt::format("tcp_tls_{}_{}", s_.many, mode == 'U' ? "up" : "down"),
          .metric = fmt::format("{} concurrent TCP players, TLS, aggregate, {}", s_.many, way),
          .unit = "MB/s",
          .target = "≥ 1.0 × haproxy"};
    r.agent = bulk(agent_tls_->node().pub_tcp, nullptr, s_.many, mode, "agent", agent_pid, &cpu);
    if (h_tls) r.haproxy = bulk(pair_tls.public_port(), nullptr, s_.many, mode, "haproxy", h_tls->pid(), &cpu);
    r.limit = bulk(local_tls_->port(), client_ctx_.get(), s_.many, mode, "limit (direct TLS)");
    // The many-player rows are judged against haproxy alone; the direct TLS limit is shown but not
    // part of the target.
    if (r.agent) r.holds = yesno(!r.haproxy || *r.agent >= *r.haproxy);
    r.extra["cpu_cores"] = cpu;
    cpu = json::object();
    rows_.push_back(r);
  }

  // New connections: each one a TLS data connection for the agent and for haproxy.
  say("new player connections (echo of one byte, then close)");
  Row rate{.id = "conn_rate", .metric = "new player connections (TLS data connection each)", .unit = "conn/s",
           .target = "≥ 1,000/s"};
  Row p50{.id = "conn_first_byte_p50", .metric = "time to first echoed byte, p50", .unit = "µs",
          .target = "≤ haproxy", .higher_is_better = false};
  Row p99{.id = "conn_first_byte_p99", .metric = "time to first echoed byte, p99", .unit = "µs",
          .target = "≤ haproxy", .higher_is_better = false};
  // Fills the three rows' columns for one system; when no connection completed it returns early
  // and leaves those columns null.
  auto measure_rate = [&](std::uint16_t port, const std::string& who, pid_t pid, std::optional<double>& r_out,
                          std::optional<double>& p50_out, std::optional<double>& p99_out) {
    b::LatencySummary lat;
    std::uint64_t failed = 0;
    const auto c0 = b::cpu_ns(pid);
    const auto t0 = std::chrono::steady_clock::now();
    double r = players_->connect_rate(port, s_.conn_concurrency, s_.conn_duration, lat, failed);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // CPU per connection is CPU time over connections made, with r times wall as the connection
    // count: 2e9 ns over 3 s at 5000 conn/s is 2e6 µs over 15,000 connections, about 133 µs.
    const double cpu_us_per_conn = r > 0 ? static_cast<double>(b::cpu_ns(pid) - c0) / 1e3 / (r * wall) : 0;
    if (!ensure(lat.n > 0, who + ": no connection completed")) return;
    say(fmt::format("  {:<40} {:8.0f} conn/s  first byte p50 {:.0f} µs p99 {:.0f} µs  failed {}  CPU {:.0f} µs/conn",
                    who, r, lat.p50_us, lat.p99_us, failed, cpu_us_per_conn));
    rate.extra[who + "_cpu_us_per_conn"] = cpu_us_per_conn;
    r_out = r;
    p50_out = lat.p50_us;
    p99_out = lat.p99_us;
    rate.extra[who + "_failed"] = failed;
  };
  if (s_.wants("conn")) measure_rate(agent_tls_->node().pub_tcp, "agent", agent_pid, rate.agent, p50.agent, p99.agent);
  if (h_tls && s_.wants("conn")) measure_rate(pair_tls.public_port(), "haproxy", h_tls->pid(), rate.haproxy, p50.haproxy, p99.haproxy);
  // The rate target needs only the agent; the two latency targets are judged only when haproxy was
  // measured too.
  if (rate.agent) rate.holds = yesno(*rate.agent >= 1000);
  if (p50.agent && p50.haproxy) p50.holds = yesno(*p50.agent <= *p50.haproxy);
  if (p99.agent && p99.haproxy) p99.holds = yesno(*p99.agent <= *p99.haproxy);
  if (s_.wants("conn")) rows_.insert(rows_.end(), {rate, p50, p99});

  // Drops every connection the local server and the pair nodes still hold before the proxies go
  // away with this scope.
  local_->close_all();
  pair_tls.close_all();
  pair_plain.close_all();
  pair_socat.close_all();
}

// Uses its own relay node process and its own agent, so the descriptors held by thousands of idle
// players do not count against the shared node and agents.
void Bench::idle_rows() {
  // The agent holds two descriptors per player (data connection and local connection),
  // and so do the node and this process: the node runs in a process of its own here,
  // and the count is what fits under the open-file limit.
  const std::size_t fit = (nofile_ - 300) / 2;
  if (s_.idle > fit) {
    say(fmt::format("open-file limit {} (hard): {} idle players instead of {}", nofile_, fit, s_.idle));
    info_["idle_reduced_from"] = s_.idle;
    s_.idle = fit;
  }
  say(fmt::format("idle TLS players: {} then {}", std::min(s_.idle_cpu, s_.idle), s_.idle));
  // Starts this same executable with --serve-node, whose first output line gives the node's ports
  // and pin.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto node = crv::test::Child::start({self, "--serve-node"});
  // The node has 15 s to print a complete line before the idle rows are given up.
  if (!ensure(node && node->wait_for(crv::test::Stream::Out, "\n", 15s), "node process")) return;
  b::NodeView view;
  {
    // The first word ("node") is read and dropped; port, public TCP port and pin follow, and the
    // server name matches the one serve_node sets.
    std::istringstream in(node->out());
    std::string word;
    in >> word >> view.port >> view.pub_tcp >> view.pin;
    view.server_name = "relay.bench";
  }
  // Start counts as done only when serves sees an echo through the node's public port.
  auto started = b::AgentUnderTest::start(s_.agent, dir_->path(), view, local_->port(), udp_echo_->port(),
                                          [&] { return serves(view.pub_tcp); });
  if (!ensure(bool(started), "agent (idle): " + (started ? std::string() : started.error().message()))) return;
  auto agent = std::move(*started);
  const pid_t pid = agent->pid();
  // Lets the agent settle before the baseline RSS is read.
  std::this_thread::sleep_for(s_.smoke ? 100ms : 1000ms);
  const auto rss0 = b::rss_kib(pid);
  const std::size_t first = std::min(s_.idle_cpu, s_.idle);
  // Players open 64 at a time with up to 120 s in total; served may be less than asked, which is
  // reported but still measured.
  auto served = players_->open_idle(view.pub_tcp, first, 64, 120s);
  ensure(served == first, fmt::format("idle: {} of {} players served", served, first));
  std::this_thread::sleep_for(s_.smoke ? 100ms : 1000ms);
  // CPU is sampled only over the quiet window, after the connections are open and a further pause,
  // so connection setup is not counted.
  const auto c0 = b::cpu_ns(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(s_.idle_cpu_window);
  // Percent of one core: 0.05 s of CPU over a 10 s window gives 0.5 %.
  const double cpu_pct = 100.0 * static_cast<double>(b::cpu_ns(pid) - c0) / 1e9 /
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  say(fmt::format("  {} idle: agent CPU {:.3f} % of one core", served, cpu_pct));
  Row cpu{.id = "idle_cpu", .metric = fmt::format("{} idle connections open: agent CPU", first), .unit = "% of a core",
          .target = "≤ 0.5 %", .higher_is_better = false};
  cpu.agent = cpu_pct;
  cpu.holds = yesno(cpu_pct <= 0.5);
  rows_.push_back(cpu);

  // Opens the rest up to idle; when idle is no greater than idle_cpu, the first batch already
  // covered it and zero more are asked for.
  auto more = players_->open_idle(view.pub_tcp, s_.idle - first, 64, 300s);
  served += more;
  std::this_thread::sleep_for(s_.smoke ? 100ms : 1000ms);
  const auto rss1 = b::rss_kib(pid);
  // Growth in RSS spread over every served player: 120,000 KiB more for 10,000 players gives 12
  // KiB each; with none served it is 0.
  const double per_conn = served ? static_cast<double>(rss1 - rss0) / static_cast<double>(served) : 0;
  say(fmt::format("  {} of {} idle players served; agent RSS {} → {} KiB, {:.1f} KiB per connection", served, s_.idle,
                  rss0, rss1, per_conn));
  ensure(served == s_.idle, fmt::format("idle: {} of {} players served", served, s_.idle));
  Row mem{.id = "idle_rss_per_conn", .metric = fmt::format("{} idle TLS player connections: RSS per connection", s_.idle),
          .unit = "KiB", .target = "all served, ≤ 32 KiB", .higher_is_better = false};
  mem.agent = per_conn;
  // Needs both every player served and the per-connection figure within 32 KiB.
  mem.holds = yesno(served == s_.idle && per_conn <= 32);
  mem.extra = {{"served", served}, {"rss_before_kib", rss0}, {"rss_after_kib", rss1}};
  rows_.push_back(mem);
  // The idle players and local connections are closed before the agent is stopped, then the node
  // process gets SIGTERM, which its sigwait returns on.
  players_->release();
  local_->close_all();
  ensure(agent->stop(), "the idle agent did not stop cleanly");
  node->signal(SIGTERM);
  node->wait(10s);
}

// Runs the same three UDP measurements for the agent, socat if it started, and a direct path to
// the echo server, filling one column per path.
void Bench::udp_rows() {
  const std::uint16_t socat_front = b::free_port(true);
  auto socat = b::start_socat(socat_front, udp_echo_->port(), true);
  ensure(bool(socat), "socat udp");
  const int flows = 64;
  const int kWindow = 8;  // datagrams on the way per flow in the throughput runs
  struct Path {
    std::string who;
    std::uint16_t port;
  };
  // The agent path goes through the TLS node's public UDP port; the limit path addresses the echo
  // server itself.
  std::vector<Path> paths = {{"agent", agent_tls_->node().pub_udp}};
  if (socat) paths.push_back({"socat", socat_front});
  paths.push_back({"limit", udp_echo_->port()});

  // Maps a path name to its column; a name other than these three sets nothing.
  auto set = [](Row& r, const std::string& who, double v) {
    if (who == "agent") r.agent = v;
    if (who == "socat") r.socat = v;
    if (who == "limit") r.limit = v;
  };

  Row in200{.id = "udp_200_in", .metric = "UDP, 64 flows, 200-byte datagrams, player → server", .unit = "kdgram/s",
            .target = "≥ 150k/s, ≥ 1.0 × socat"};
  Row out200{.id = "udp_200_out", .metric = "UDP, 64 flows, 200-byte datagrams, server → player", .unit = "kdgram/s",
             .target = "≥ 150k/s, ≥ 1.0 × socat"};
  Row lat50{.id = "udp_rtt_p50", .metric = "UDP round trip at 15k datagrams/s, p50", .unit = "µs", .target = "",
            .higher_is_better = false};
  Row lat99{.id = "udp_rtt_p99", .metric = "UDP round trip at 15k datagrams/s, p99", .unit = "µs",
            .target = "added p99 ≤ 200 µs", .higher_is_better = false};
  Row in1200{.id = "udp_1200_in", .metric = "UDP, 1200-byte datagrams, player → server", .unit = "Gbit/s",
             .target = "≥ 1 Gbit/s"};
  Row out1200{.id = "udp_1200_out", .metric = "UDP, 1200-byte datagrams, server → player", .unit = "Gbit/s",
              .target = "≥ 1 Gbit/s"};

  for (const auto& p : paths) {
    // A fresh set of 64 flows per path; its priming run's results are discarded.
    b::UdpPlayers players(p.port, flows);
    // Open the path (the agent's channel, socat's processes) before measuring.
    auto prime = players.run(*udp_echo_, 200, 2000, s_.smoke ? 300ms : 500ms, 100ms, false);
    (void)prime;
    say(fmt::format("UDP via {}", p.who));
    // The agent's CPU is read around every path's run, but recorded only when the path is the
    // agent.
    const auto c0 = b::cpu_ns(agent_tls_->pid());
    const auto t0 = std::chrono::steady_clock::now();
    // Closed loop with at most kWindow datagrams outstanding per flow, so the rate is what the
    // path can echo rather than a fixed offer.
    auto r = players.closed_loop(*udp_echo_, 200, kWindow, s_.warmup, s_.measure);
    // Cost per datagram counts both directions, and max(1.0, ...) keeps it finite when nothing was
    // echoed: 0.6 cores over 200k in and 200k back per second is 1.5 µs.
    if (p.who == "agent") {
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cores = static_cast<double>(b::cpu_ns(agent_tls_->pid()) - c0) / 1e9 / wall;
      in200.extra["agent_cpu_cores"] = cores;
      say(fmt::format("  agent CPU {:.2f} cores, {:.2f} µs per datagram each way", cores,
                      cores * 1e6 / std::max(1.0, r.echo_in_per_s + r.back_per_s)));
    }
    say(fmt::format("  200 B: offered {:.0f}/s, in {:.0f}/s, back {:.0f}/s", r.offered_per_s, r.echo_in_per_s,
                    r.back_per_s));
    // A path with no datagrams back is a failure, but its zero values are still stored.
    ensure(r.back_per_s > 0, "UDP 200 via " + p.who + ": nothing came back");
    set(in200, p.who, r.echo_in_per_s / 1e3);
    set(out200, p.who, r.back_per_s / 1e3);
    in200.extra[p.who + "_offered_per_s"] = r.offered_per_s;

    // Latency is taken at a fixed offered rate of 15,000 datagrams per second rather than closed
    // loop, so the round trip is not inflated by queueing.
    auto l = players.run(*udp_echo_, 200, 15000, s_.warmup, s_.measure, true);
    say(fmt::format("  at 15k/s: back {:.0f}/s, rtt p50 {:.0f} µs p99 {:.0f} µs", l.back_per_s, l.rtt.p50_us,
                    l.rtt.p99_us));
    ensure(l.rtt.n > 0, "UDP latency via " + p.who + ": nothing came back");
    set(lat50, p.who, l.rtt.p50_us);
    set(lat99, p.who, l.rtt.p99_us);
    // Loss per second is offered minus returned, recorded beside the p99 figure.
    lat99.extra[p.who + "_lost_per_s"] = l.offered_per_s - l.back_per_s;

    // Converted to Gbit/s by datagram size: 120,000 datagrams per second of 1200 bytes is 1.152
    // Gbit/s.
    auto g = players.closed_loop(*udp_echo_, 1200, kWindow, s_.warmup, s_.measure);
    say(fmt::format("  1200 B: offered {:.0f}/s, in {:.0f}/s, back {:.0f}/s", g.offered_per_s, g.echo_in_per_s,
                    g.back_per_s));
    set(in1200, p.who, g.echo_in_per_s * 1200 * 8 / 1e9);
    set(out1200, p.who, g.back_per_s * 1200 * 8 / 1e9);
  }
  // The minimum is in the row's unit, kdgram/s, so 150 means 150,000 datagrams per second; socat
  // is a condition only if it was measured.
  auto both = [](Row& r, double min) {
    if (r.agent) r.holds = yesno(*r.agent >= min && (!r.socat || *r.agent >= *r.socat));
  };
  both(in200, 150);
  both(out200, 150);
  // Only the latency the agent adds over the direct path is judged: p99 350 µs against 180 µs adds
  // 170 µs, which holds.
  if (lat99.agent && lat99.limit) {
    double added = *lat99.agent - *lat99.limit;
    lat99.extra["agent_added_p99_us"] = added;
    lat99.holds = yesno(added <= 200);
  }
  if (in1200.agent) in1200.holds = yesno(*in1200.agent >= 1.0);
  if (out1200.agent) out1200.holds = yesno(*out1200.agent >= 1.0);
  // All six rows are appended even when a path failed, with any unmeasured column left null.
  rows_.insert(rows_.end(), {in200, out200, lat50, lat99, in1200, out1200});
}

void Bench::binary_rows() {
  // The median is over 3 runs in smoke mode and 50 otherwise, in microseconds; a result of zero or
  // less counts as a failure.
  double us = b::version_wall_us(s_.agent, s_.smoke ? 3 : 50);
  ensure(us > 0, "version did not run");
  say(fmt::format("version: {:.0f} µs median wall", us));
  Row v{.id = "version_wall", .metric = "`corvane-relay-agent version`, median wall", .unit = "ms", .target = "≤ 5 ms",
        .higher_is_better = false};
  // Stored in ms while the target check uses µs: 4200 µs is 4.2 ms and holds.
  v.agent = us / 1000;
  v.holds = yesno(us <= 5000);
  rows_.push_back(v);
  auto size = b::stripped_size(s_.agent, dir_->path());
  Row sz{.id = "stripped_size", .metric = "stripped binary size", .unit = "MiB", .target = "reported",
         .higher_is_better = false};
  // A size of zero leaves the agent column null; the raw byte count is still kept in extra.
  if (size) sz.agent = static_cast<double>(size) / (1024.0 * 1024.0);
  std::error_code ec;
  // The error-code overload of file_size does not throw when the file cannot be read.
  sz.extra["unstripped_bytes"] = std::filesystem::file_size(s_.agent, ec);
  sz.extra["stripped_bytes"] = size;
  rows_.push_back(sz);
}

// JSON and Markdown carry the same rows in the order they were measured; each file is written only
// when its path was given.
void Bench::write_outputs() {
  json j;
  j["info"] = info_;
  j["rows"] = json::array();
  for (const auto& r : rows_) {
    j["rows"].push_back({{"id", r.id},
                         {"metric", r.metric},
                         {"unit", r.unit},
                         {"agent", opt(r.agent)},
                         {"haproxy", opt(r.haproxy)},
                         {"socat", opt(r.socat)},
                         {"limit", opt(r.limit)},
                         {"target", r.target},
                         {"holds", r.holds},
                         {"extra", r.extra}});
  }
  if (!s_.json_out.empty()) std::ofstream(s_.json_out) << j.dump(2) << "\n";
  if (!s_.md_out.empty()) {
    std::ofstream md(s_.md_out);
    // Reads run info with defaults, so a missing key prints as empty or zero rather than throwing.
    md << fmt::format(
        "Run of {}: {} CPUs, load average {:.2f} at the start, kernel {}; each throughput figure over {} ms after "
        "{} ms of warm-up.\n\n",
        info_.value("date", std::string()), info_.value("cpus", 0u), info_.value("load_average_at_start", 0.0),
        info_.value("kernel", std::string()), s_.measure.count(), s_.warmup.count());
    // The three ratio columns are always agent over the named baseline, whatever the row's
    // direction of better.
    md << "| metric | unit | agent | haproxy | socat | limit | agent / haproxy | agent / socat | agent / limit | target "
          "| holds |\n";
    md << "|---|---|---:|---:|---:|---:|---:|---:|---:|---|---|\n";
    for (const auto& r : rows_) {
      md << fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", r.metric, r.unit,
                        fmt_val(r.agent), fmt_val(r.haproxy), fmt_val(r.socat), fmt_val(r.limit),
                        ratio(r.agent, r.haproxy), ratio(r.agent, r.socat), ratio(r.agent, r.limit), r.target,
                        r.holds.empty() ? "–" : r.holds);
    }
  }
}

// Order matters: the descriptor limit is raised first so that every later socket and child process
// gets it, and both agents must be serving before any row is measured.
int Bench::run() {
  // Asks for 131,072 descriptors.
  const rlim_t nofile = raise_nofile(1 << 17);
  nofile_ = nofile;
  // A missing haproxy only empties its column; it is not counted as a failure.
  if (s_.haproxy && !on_path("haproxy")) {
    say("haproxy not installed (CRV_BENCH_DEPS=1 bash scripts/install-deps.sh): its column stays empty");
    s_.haproxy = false;
  }
  utsname u{};
  uname(&u);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  char date[64] = {};
  std::time_t now = std::time(nullptr);
  // gmtime gives UTC, matching the suffix in the format.
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  info_ = {{"date", date},
           {"kernel", u.release},
           {"cpus", std::thread::hardware_concurrency()},
           {"load_average_at_start", load[0]},
           {"smoke", s_.smoke},
           {"warmup_ms", s_.warmup.count()},
           {"measure_ms", s_.measure.count()},
           {"nofile", nofile}};

  dir_ = std::make_unique<b::TempDir>();
  load_io_ = std::make_unique<b::IoThread>();
  limit_io_ = std::make_unique<b::IoThread>();
  auto cert = crv::test::make_self_signed({.common_name = "relay.bench"});
  server_ctx_ = crv::test::make_server_ctx({.cert = cert});
  // No TLS 1.3 session tickets, so no ticket work is added to each new connection; released
  // buffers keep idle connections small, and the moving-write-buffer mode allows a retried write
  // from a different buffer address.
  SSL_CTX_set_num_tickets(server_ctx_.get(), 0);
  SSL_CTX_set_mode(server_ctx_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  client_ctx_ = b::make_plain_client_ctx();
  // The plain local server and the players share one I/O thread, while the TLS limit server has
  // its own.
  local_ = std::make_unique<b::LocalServer>(*load_io_, counters_);
  local_tls_ = std::make_unique<b::LocalServer>(*limit_io_, counters_, server_ctx_.get());
  players_ = std::make_unique<b::Players>(*load_io_, counters_);
  udp_echo_ = std::make_unique<b::UdpEcho>();

  // The two nodes differ only in tls, so the TLS and plaintext agents are set up alike.
  node_tls_ = std::make_unique<crv::test::RelayNode>(
      crv::test::RelayNodeOptions{.tls = true, .server_name = "relay.bench", .node_name = "bench-node",
                                  .heartbeat_interval = 3600});
  node_plain_ = std::make_unique<crv::test::RelayNode>(
      crv::test::RelayNodeOptions{.tls = false, .server_name = "relay.bench", .node_name = "bench-node",
                                  .heartbeat_interval = 3600});
  const auto view_tls = b::open_tunnels(*node_tls_), view_plain = b::open_tunnels(*node_plain_);
  // Both agents use the same local server and UDP echo; each counts as started once a player is
  // echoed through its node's public port.
  auto a1 = b::AgentUnderTest::start(s_.agent, dir_->path(), view_tls, local_->port(), udp_echo_->port(),
                                     [&] { return serves(view_tls.pub_tcp); });
  // A failed start returns 1 right away, without rows or output files.
  if (!ensure(bool(a1), "agent (TLS): " + (a1 ? std::string() : a1.error().message()))) return 1;
  agent_tls_ = std::move(*a1);
  auto a2 = b::AgentUnderTest::start(s_.agent, dir_->path(), view_plain, local_->port(), udp_echo_->port(),
                                     [&] { return serves(view_plain.pub_tcp); });
  if (!ensure(bool(a2), "agent (plaintext): " + (a2 ? std::string() : a2.error().message()))) return 1;
  agent_plain_ = std::move(*a2);
  // Baseline memory of the TLS agent before any load.
  info_["agent_rss_kib_at_start"] = b::rss_kib(agent_tls_->pid());

  // The suite each TLS path negotiates (the agent's is seen from the node, which logs
  // nothing; the direct connection uses OpenSSL's defaults as the agent does).
  if (s_.wants("tcp") || s_.wants("conn")) tcp_rows();
  // The idle rows run after the TCP rows, whose proxies have already been shut down by then.
  if (s_.wants("idle")) idle_rows();
  if (s_.wants("udp")) udp_rows();
  if (s_.wants("binary")) binary_rows();

  // The plaintext agent's stop is called first in the expression, so both agents are stopped even
  // when the first stop failed.
  bool clean = agent_tls_->stop();
  clean = agent_plain_->stop() && clean;
  ensure(clean, "the agents did not stop cleanly");
  if (!clean) say(agent_tls_->log());
  write_outputs();
  // Output files are written before the exit code is decided, so a partial run still leaves its
  // figures.
  return failures_ == 0 ? 0 : 1;
}

// --serve-node: a TLS relay node with one TCP tunnel in a process of its own; prints
// "node <port> <public tcp port> <pin>" and runs until SIGINT or SIGTERM.
int serve_node() {
  // SIGINT and SIGTERM are blocked before the node is built, so every thread it starts inherits
  // the mask and sigwait alone receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  raise_nofile(1 << 17);
  crv::test::RelayNode node(crv::test::RelayNodeOptions{
      .tls = true, .server_name = "relay.bench", .node_name = "bench-node", .heartbeat_interval = 3600});
  auto pub = node.add_tunnel("t-tcp", "tcp");
  // Flushed at once because stdout is a pipe to the parent, which waits for this line.
  std::printf("node %u %u %s\n", node.port(), pub.tcp, node.pin().c_str());
  std::fflush(stdout);
  int sig = 0;
  // Returns when either signal arrives; the node is destroyed as the function ends.
  sigwait(&stop, &sig);
  return 0;
}

int usage() {
  std::fputs(
      "Usage: relay_load --agent PATH [--json FILE] [--markdown FILE] [--smoke] [--measure-ms N]\n"
      "                  [--no-haproxy] [--only tcp,conn,idle,udp,binary] [--idle N]\n",
      stderr);
  return 2;
}

}  // namespace

// Parses flags in order; an unknown flag or a missing --agent prints usage and exits 2.
int main(int argc, char** argv) {
  // Writing to a socket a peer has closed then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Settings s;
  std::size_t idle_arg = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A flag given last without its value gets an empty string, and --measure-ms then becomes 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--agent") {
      s.agent = next();
    } else if (a == "--json") {
      s.json_out = next();
    } else if (a == "--markdown") {
      s.md_out = next();
    } else if (a == "--smoke") {
      s.smoke = true;
    } else if (a == "--measure-ms") {
      s.measure = ms(std::atoi(next().c_str()));
    } else if (a == "--idle") {
      idle_arg = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--only") {
      s.only = next();
    } else if (a == "--serve-node") {
      // Runs only the node child, ignoring any flags that follow.
      return serve_node();
    } else if (a == "--no-haproxy") {
      s.haproxy = false;
    } else {
      return usage();
    }
  }
  if (s.agent.empty()) return usage();
  // An explicit --idle wins, and smoke mode keeps it rather than setting 40.
  if (idle_arg > 0) s.idle = idle_arg;
  // Smoke values are set after parsing, so they replace --measure-ms too.
  if (s.smoke) {
    s.warmup = 50ms;
    s.measure = 100ms;
    s.many = 8;
    if (idle_arg == 0) s.idle = 40;
    s.idle_cpu = 20;
    s.idle_cpu_window = 100ms;
    s.conn_concurrency = 4;
    s.conn_duration = 150ms;
  }
  // Any exception escaping the run is reported and ends with 1, the same code as a failed
  // scenario.
  try {
    return Bench(std::move(s)).run();
  } catch (const std::exception& e) {
    say(std::string("relay_load: ") + e.what());
    return 1;
  }
}
