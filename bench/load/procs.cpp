/*
 * Drives and measures the processes a load run compares: it reads resident memory and CPU time
 * from /proc, makes a private temporary directory, writes files readable only by their owner, and
 * starts the agent, haproxy and socat as child processes. AgentUnderTest::start builds a test
 * control plane that hands the agent its tunnel list. It writes the agent's identity file into a
 * per-node home directory, spawns `run`, then blocks on the caller's readiness check. The haproxy
 * and socat starters poll /proc/net until their front port listens. version_wall_us and
 * stripped_size run short commands with output discarded and wait for each.
 */
#include "load/procs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/config.hpp"
#include "load/tcp_load.hpp"

extern char** environ;

namespace crv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scans /proc/<pid>/status for the VmRSS line. strtoull skips the spaces after the 6-character
// prefix and stops at the " kB" unit, so "VmRSS:    5120 kB" gives 5120. A missing file or line
// gives 0.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Sums the first schedstat field, time on CPU in nanoseconds, of each thread listed under
// /proc/<pid>/task. A vanished process leaves ec set and the loop empty, giving 0. A thread whose
// file cannot be read is skipped.
std::uint64_t cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (f >> ns) total += ns;
  }
  return total;
}

// mkdtemp rewrites the trailing XXXXXX in place and creates the directory with mode 0700, so the
// string must be writable. path_ is set only after success.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "crv-bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Uses the error_code overload so the destructor never throws. Anything that cannot be removed
// stays behind.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Creates or truncates the file, and O_NOFOLLOW makes open fail on a symbolic link. The 0600 mode
// applies only when the file is created. One write call must write everything, and any other
// count, including -1, is reported as a short write.
Status write_private(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::FromErrno("open", p.string(), errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return fail(errorf("write {}: short write", p.string()));
  return {};
}

// Polls /proc/net every 10 ms until the port listens or `limit` passes. Only true or false comes
// back, with no reason.
bool wait_listening(std::uint16_t port, bool udp, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (port_listening(port, udp)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

// Adds the tunnels named t-tcp and t-udp, the names the agent configuration below refers to. Each
// public port is taken from the matching field of the node's result.
NodeView open_tunnels(test::RelayNode& node) {
  NodeView v{.server_name = node.server_name(), .port = node.port(), .pin = node.pin()};
  v.pub_tcp = node.add_tunnel("t-tcp", "tcp").tcp;
  v.pub_udp = node.add_tunnel("t-udp", "udp").udp;
  return v;
}

Result<std::unique_ptr<AgentUnderTest>> AgentUnderTest::start(const std::string& binary, const fs::path& dir,
                                                              const NodeView& node, std::uint16_t tcp_port,
                                                              std::uint16_t udp_port,
                                                              const std::function<bool()>& ready) {
  // Built with new because the constructor is private and make_unique cannot reach it.
  std::unique_ptr<AgentUnderTest> a(new AgentUnderTest());
  a->cp_ = std::make_unique<test::ControlPlane>();
  a->cp_->add_agent("bench-agent", "bench-key", "bench");
  a->node_ = node;
  // An empty pin means the node speaks plain TCP. It decides both the Pins entry and the plaintext
  // environment switch below.
  const bool tls = !node.pin.empty();

  agent::RemoteConfig cfg;
  cfg.RefreshSeconds = 3600;
  auto tunnel = [](std::string id, std::string proto, std::uint16_t local, std::uint16_t pub) {
    agent::RemoteTunnel t;
    t.ID = std::move(id);
    t.Proto = std::move(proto);
    t.LocalHost = "127.0.0.1";
    t.LocalPort = local;
    t.HomeNode = "bench-node";
    t.PublicPort = pub;
    t.Status = "active";
    return t;
  };
  std::vector<agent::RemoteTunnel> tunnels;
  // A zero public port means that tunnel was not opened, so it is left out of the configuration.
  if (node.pub_tcp) tunnels.push_back(tunnel("t-tcp", "tcp", tcp_port, node.pub_tcp));
  if (node.pub_udp) tunnels.push_back(tunnel("t-udp", "udp", udp_port, node.pub_udp));
  cfg.Tunnels = std::move(tunnels);
  // The key "bench-node" must match HomeNode in each tunnel. The node is named by its server name,
  // with loopback as its IPv4 address.
  agent::NodeAddr n{.Host = node.server_name, .Port = node.port, .IPv4 = "127.0.0.1"};
  if (tls) n.Pins = {node.pin};
  cfg.Nodes = std::map<std::string, agent::NodeAddr>{{"bench-node", n}};
  a->cp_->set_config(cfg);

  // The home directory name carries the node's port, so agents for different nodes under one dir
  // get separate caches and config files. create_directory's error is ignored, so an existing
  // directory is reused, and chmod then sets it to 0700.
  fs::path home = dir / fmt::format("agent-{}", node.port);
  std::error_code ec;
  fs::create_directory(home, ec);
  ::chmod(home.c_str(), 0700);
  fs::path config = home / "agent.json";
  // Doubled braces are literal braces in fmt. The api field points the agent at the test control
  // plane, where these credentials were registered above.
  std::string identity = fmt::format(
      "{{\n  \"api\": \"{}\",\n  \"agent_id\": \"bench-agent\",\n  \"agent_key\": \"bench-key\",\n  \"name\": "
      "\"bench\"\n}}\n",
      a->cp_->base());
  if (auto st = write_private(config, identity); !st) return fail(st.error());

  test::SpawnOptions opts;
  // Drops a config path and log level inherited from the caller's environment and puts the cache
  // in the private home directory.
  opts.env.set("CRV_RELAY_CACHE_DIR", home.string()).unset("CRV_RELAY_CONFIG").unset("CRV_RELAY_LOG_LEVEL");
  // The plaintext switch is set exactly when no pin was given. Otherwise it is removed, so an
  // inherited value cannot turn TLS off.
  if (tls) {
    opts.env.unset("CRV_RELAY_INSECURE_PLAINTEXT");
  } else {
    opts.env.set("CRV_RELAY_INSECURE_PLAINTEXT", "1");
  }
  auto child = test::Child::start({binary, "run", "--config", config.string()}, std::move(opts));
  if (!child) return fail(child.error());
  // The child is stored before the readiness check. On failure the error carries its log, and
  // destroying `a` on return stops it.
  a->child_.emplace(std::move(*child));
  if (!ready()) return fail(errorf("the agent does not serve players; its log:\n{}", a->child_->err()));
  return a;
}

// child_ is empty when spawning failed inside start.
AgentUnderTest::~AgentUnderTest() {
  if (child_) stop();
}

// An agent that already exited is reaped with a short wait. Otherwise SIGINT asks it to shut down,
// with up to 20 seconds to exit. Only exit code 0 counts as success.
bool AgentUnderTest::stop() {
  if (!child_->running()) return child_->wait(1s).exit_code == 0;
  child_->signal(SIGINT);
  auto r = child_->wait(20s);
  return r.exit_code == 0;
}

Result<test::Child> start_haproxy(const fs::path& dir, std::uint16_t front, std::uint16_t back, bool tls,
                                  const std::string& server_name) {
  // The file name depends on the mode, so a plain and a TLS instance can share one dir.
  fs::path cfg = dir / fmt::format("haproxy-{}.cfg", tls ? "tls" : "plain");
  std::string server = fmt::format("127.0.0.1:{}", back);
  // With TLS, haproxy itself connects to the node over TLS, sends the server name as SNI and skips
  // the certificate check. The player side stays plain.
  if (tls) server += fmt::format(" ssl verify none sni str({}) ssl-min-ver TLSv1.2", server_name);
  // One-hour client and server timeouts keep idle benchmark connections from being cut during a
  // run.
  std::string text = fmt::format(
      "global\n"
      "  nbthread 1\n"
      "  maxconn 9000\n"
      "  tune.bufsize 65536\n"
      "defaults\n"
      "  mode tcp\n"
      "  timeout connect 5s\n"
      "  timeout client 1h\n"
      "  timeout server 1h\n"
      "frontend players\n"
      "  bind 127.0.0.1:{}\n"
      "  maxconn 9000\n"
      "  default_backend node\n"
      "backend node\n"
      "  server node {}\n",
      front, server);
  if (auto st = write_private(cfg, text); !st) return fail(st.error());
  // -db keeps haproxy in the foreground, so the Child handle is the haproxy process itself.
  auto child = test::Child::start({"haproxy", "-db", "-f", cfg.string()});
  if (!child) return fail(child.error());
  // Readiness means the front port listens within 10 seconds. The error carries haproxy's stderr.
  if (!wait_listening(front, false, 10s)) return fail(errorf("haproxy did not start: {}", child->err()));
  return child;
}

Result<test::Child> start_socat(std::uint16_t front, std::uint16_t back, bool udp) {
  // -b sets socat's transfer block size. fork makes one process per accepted connection or new UDP
  // peer, and reuseaddr lets the front port be bound again while old sockets linger.
  std::vector<std::string> argv = {"socat", "-b", "65536"};
  if (udp) {
    argv.push_back(fmt::format("UDP4-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", front));
    argv.push_back(fmt::format("UDP4:127.0.0.1:{}", back));
  } else {
    argv.push_back(fmt::format("TCP4-LISTEN:{},bind=127.0.0.1,fork,reuseaddr,backlog=4096", front));
    argv.push_back(fmt::format("TCP4:127.0.0.1:{}", back));
  }
  auto child = test::Child::start(argv);
  if (!child) return fail(child.error());
  if (!wait_listening(front, udp, 10s)) return fail(errorf("socat did not start: {}", child->err()));
  return child;
}

namespace {
// Runs a command found on PATH with stdout and stderr sent to /dev/null and waits for it. It
// returns the exit status, or -1 if spawning failed or the process ended on a signal. argv points
// into `args`, which outlives the call.
int spawn_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

double version_wall_us(const std::string& binary, int runs) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // A single failed run makes the whole measurement -1.
    if (spawn_wait({binary, "version"}) != 0) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Median by index size/2: with 5 runs index 2, the middle. With 4 runs also index 2, the upper
  // of the two middle values.
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Strips into a copy in `dir`, measures the copy and deletes it, leaving `binary` untouched. ec is
// checked after the removal, so a failed size lookup or a failed removal both give 0.
std::uint64_t stripped_size(const std::string& binary, const fs::path& dir) {
  fs::path out = dir / "agent.stripped";
  if (spawn_wait({"strip", "-o", out.string(), binary}) != 0) return 0;
  std::error_code ec;
  auto n = fs::file_size(out, ec);
  fs::remove(out, ec);
  return ec ? 0 : n;
}

}  // namespace crv::bench
