// Faults of the machine around the built program: a cache it cannot write (read-only
// directory, file-size limit standing in for a full disk), an identity file swapped
// for a link between runs, SIGKILL in the middle of cache writes, and too few file
// descriptors.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/config.hpp"
#include "e2e/e2e_fixture.hpp"
#include "support/control_plane.hpp"
#include "support/echo_servers.hpp"
#include "support/relay_node.hpp"

namespace crv::faults {
namespace {

using namespace std::chrono_literals;
using e2e::Home;
using e2e::slurp;
using nlohmann::json;
using test::Stream;

constexpr const char* kKey = "key_faults_7c2a91";

// A linked agent, a control plane serving one TCP tunnel on one relay node, and an
// echo server behind it; `pad` inactive tunnels make the document bigger.
struct Stage {
  Home home;
  test::RelayNode node;
  test::ControlPlane cp;
  test::TcpEchoServer echo;
  std::uint16_t public_port = 0;

  Stage() {
    public_port = node.add_tunnel("tun_1", "tcp").tcp;
    cp.add_agent("agt_1", kKey, "box");
    home.link(cp.base(), "agt_1", kKey, "box");
    cp.set_config(document(echo.port()));
  }

  agent::RemoteConfig document(std::uint16_t local_port, int pad = 0, char fill = 'p') const {
    agent::RemoteConfig cfg;
    cfg.RefreshSeconds = 3600;
    cfg.Tunnels.set_present();
    cfg.Tunnels.push_back({.ID = "tun_1", .Proto = "tcp", .LocalHost = "127.0.0.1", .LocalPort = local_port,
                           .Region = "fra", .HomeNode = "n1", .Status = "active"});
    for (int i = 0; i < pad; ++i) {
      cfg.Tunnels.push_back({.ID = "pad_" + std::to_string(i) + std::string(200, fill), .Proto = "udp",
                             .LocalHost = "127.0.0.1", .LocalPort = 1, .Status = "paused"});
    }
    cfg.Nodes = std::map<std::string, agent::NodeAddr>{
        {"n1", {.Host = node.server_name(), .Port = node.port(), .IPv4 = "127.0.0.1", .Pins = {node.pin()}}}};
    return cfg;
  }

  // `run` of the built program, behind `wrapper` (shell words run before it, e.g.
  // limits) when given.
  Result<test::Child> start(const std::string& wrapper = "") {
    std::vector<std::string> argv;
    if (!wrapper.empty()) argv = {"/bin/sh", "-c", wrapper + "; exec \"$0\" \"$@\""};
    for (auto a : {std::string(CRV_AGENT_BINARY), std::string("run"), std::string("--config"), home.config()})
      argv.push_back(a);
    auto env = home.env();
    env.set("CRV_RELAY_LOG_LEVEL", "debug");
    return test::Child::start(argv, {.env = env});
  }

  bool player_served() {
    auto p = test::TestSocket::connect(public_port);
    if (!p || !p->write("ping")) return false;
    return p->read(4, 5s) == "ping";
  }
};

// Makes a directory unwritable for this process, even for root (immutable flag), and
// undoes it on destruction. Not every file system or container allows the flag.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::string path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(path_.c_str(), 0555) == 0;
      mode_ = true;
      return;
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  ~ReadOnlyDir() {
    if (!ok_) return;
    if (mode_) {
      ::chmod(path_.c_str(), 0700);
      return;
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
  bool mode_ = false;
};

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The cache cannot be written: the fetched configuration is used all the same, the
// old cache stays whole, nothing is logged about it. (The read-only case comes last:
// where the flag cannot be set it skips the rest of the test.)
TEST(ProcessFaults, UnwritableCacheTheFetchedConfigIsStillUsed) {
  for (const char* mode : {"cache path is a link", "file size limit", "file size limit, SIGXFSZ at its default",
                           "read-only directory"}) {
    SCOPED_TRACE(mode);
    Stage st;
    test::RefusingPort old_local;
    // The old cache sends players to a port that refuses; the fetched document (large
    // enough to pass any tiny file-size limit) to the echo server.
    const std::string old_bytes = agent::encode_config(st.document(old_local.port()));
    const bool link = std::string_view(mode) == "cache path is a link";
    const std::string target = (st.home.root() / "elsewhere-cache.json").string();
    {
      std::ofstream(link ? target : st.home.cache()) << old_bytes;
    }
    if (link) std::filesystem::create_symlink(target, st.home.cache());
    st.cp.set_config(st.document(st.echo.port(), 40));

    std::optional<ReadOnlyDir> ro;
    std::string wrapper;
    if (std::string_view(mode) == "read-only directory") {
      ro.emplace(st.home.root().string());
      if (!ro->ok()) GTEST_SKIP() << "cannot make a directory read-only here";
    } else if (!link) {
      // 1 block (512 or 1024 bytes, by shell) is less than the document: a write past
      // it fails with EFBIG, as a write to a full disk fails with ENOSPC. The agent
      // ignores SIGXFSZ itself, whether it inherited the signal ignored or not.
      wrapper = std::string(mode).ends_with("default") ? "trap - XFSZ; ulimit -f 1" : "trap '' XFSZ; ulimit -f 1";
    }
    auto child = st.start(wrapper);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(child->wait_for(Stream::Err, "msg=\"connected to relay node\"", 15s)) << child->err();
    // The fetched document is stored before reconciliation lists its tunnels.
    ASSERT_TRUE(child->wait_for(Stream::Err, "pad_39", 15s)) << child->err();
    EXPECT_TRUE(st.player_served());
    child->signal(SIGTERM);
    auto r = child->wait(15s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(st.home.cache()), old_bytes);
    ro.reset();
    std::set<std::string> want{"agent-cache.json", "corvane-relay"};
    if (link) {
      want.insert("elsewhere-cache.json");
      EXPECT_TRUE(std::filesystem::is_symlink(st.home.cache()));
    }
    EXPECT_EQ(entries(st.home.root()), want);
    EXPECT_EQ(r.err.find("cache"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
  }
}

// Run once, then the identity file is replaced by a link to a copy of itself: an
// elevated agent refuses to start with the insecure-path error.
TEST(ProcessFaults, IdentityFileReplacedByALinkBetweenRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the link is refused only when elevated";
  Stage st;
  {
    auto child = st.start();
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for(Stream::Err, "msg=\"connected to relay node\"", 15s)) << child->err();
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(15s).exit_code, 0);
  }
  const std::string copy = (st.home.root() / "elsewhere.json").string();
  std::filesystem::copy_file(st.home.config(), copy);
  std::filesystem::remove(st.home.config());
  std::filesystem::create_symlink(copy, st.home.config());

  auto child = st.start();
  ASSERT_TRUE(child);
  auto r = child->wait(15s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvane-relay-agent: insecure path: " + st.home.config() + " is a link or reparse point\n");
  EXPECT_EQ(st.node.session_count(), 1u);  // the second run reached no node
  EXPECT_EQ(st.cp.count("GET", "/agent/v1/config"), 1u);
}

// The node asks for fetches as fast as it can (a "tunnels" message makes the agent
// fetch at once) while the control plane alternates two large documents, and the
// agent is killed with SIGKILL at random moments: the cache is always one of the two
// documents exactly, and a later clean run leaves no temporary file behind.
TEST(ProcessFaults, KilledDuringCacheWritesLeavesOldOrNew) {
  Stage st;
  const auto doc_a = st.document(st.echo.port(), 300, 'a');
  const auto doc_b = st.document(st.echo.port(), 150, 'b');
  { std::ofstream(st.home.cache()) << agent::encode_config(doc_a); }
  // Served from the start too: a slow build may be killed before its first refetch,
  // and then the cache holds what the first fetch brought.
  st.cp.set_config(doc_a);

  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> spam_ms(0, 150);
  std::size_t sessions = 0;
  int changed = 0;
  for (int round = 0; round < 12; ++round) {
    auto child = st.start();
    ASSERT_TRUE(child);
    auto s = st.node.await_session(sessions++, 15s);
    ASSERT_TRUE(s) << child->err();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(spam_ms(rng));
    bool flip = round % 2;
    do {
      st.cp.set_config((flip = !flip) ? doc_a : doc_b);
      s->send(json{{"type", "tunnels"}, {"tunnels", json::array()}});
      std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < until);
    child->kill();
    auto r = child->wait(15s);
    ASSERT_EQ(r.term_signal, SIGKILL);
    auto got = slurp(st.home.cache());
    ASSERT_TRUE(got);
    // The control plane adds the agent's own record to what it serves: compare the
    // documents, and the bytes with their own canonical encoding.
    auto cached = agent::decode_config(*got);
    ASSERT_TRUE(cached) << "round " << round << ": " << got->size() << " bytes";
    EXPECT_EQ(agent::encode_config(*cached), *got);
    const bool is_a = cached->Tunnels == doc_a.Tunnels, is_b = cached->Tunnels == doc_b.Tunnels;
    ASSERT_TRUE(is_a || is_b) << "round " << round;
    EXPECT_TRUE(cached->Nodes == doc_a.Nodes);
    changed += is_b;
  }
  std::printf("rounds that ended with the second document: %d of 12\n", changed);

  // One clean run with a third document: its write clears what the killed ones left.
  const auto doc_c = st.document(st.echo.port(), 10, 'c');
  st.cp.set_config(doc_c);
  auto child = st.start();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for(Stream::Err, "pad_9cccc", 15s));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(15s).exit_code, 0);
  auto last = agent::decode_config(slurp(st.home.cache()).value_or(""));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Tunnels == doc_c.Tunnels);
  EXPECT_EQ(entries(st.home.root()), (std::set<std::string>{"agent-cache.json", "corvane-relay"}));
}

std::set<int> open_fd_numbers(pid_t pid) {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.insert(std::stoi(e.path().filename().string()));
  return out;
}

// The agent runs out of file descriptors (its limit lowered while it runs): the
// players beyond the limit fail with logged errors, the others are served, the
// control session stays, and once players leave new ones are served again.
TEST(ProcessFaults, TooFewFileDescriptors) {
  Stage st;
  auto child = st.start();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for(Stream::Err, "msg=\"connected to relay node\"", 15s)) << child->err();
  ASSERT_TRUE(st.player_served());
  ASSERT_TRUE(test::TestSocket::connect(st.public_port));  // warm: nothing lingers below

  // Room for two more players: each holds two descriptors (local and node).
  // Descriptors take the lowest free numbers, so the limit goes just above the fourth
  // free one (a descriptor inherited high up says nothing about room).
  const auto open = open_fd_numbers(child->pid());
  int limit = 0;
  for (int free = 0; free < 4; ++limit) free += open.count(limit) == 0;
  rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  rlimit old{};
  ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, &lim, &old), 0);

  std::vector<test::TestSocket> served;
  bool refused = false;
  for (int i = 0; i < 8 && !refused; ++i) {
    auto p = test::TestSocket::connect(st.public_port);
    ASSERT_TRUE(p);
    if (p->write("echo") && p->read(4, 5s) == "echo") {
      served.push_back(std::move(*p));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(served.size(), 1u);
  EXPECT_TRUE(child->wait_for(Stream::Err, "level=WARN", 5s));
  EXPECT_NE(child->err().find("too many open files"), std::string::npos) << child->err();
  for (auto& p : served) {  // the players that got in are still served
    ASSERT_TRUE(p.write("more"));
    EXPECT_EQ(p.read(4, 5s), "more");
  }
  EXPECT_TRUE(child->running());
  EXPECT_EQ(st.node.session_count(), 1u);

  // Players leave: descriptors free up and new players are served again.
  const auto n_served = served.size();
  served.clear();
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = st.player_served();
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(st.node.session_count(), 1u);
  child->signal(SIGTERM);
  auto r = child->wait(15s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  std::printf("descriptor limit %d: %zu players served before the first refusal\n", limit, n_served);
}

}  // namespace
}  // namespace crv::faults
