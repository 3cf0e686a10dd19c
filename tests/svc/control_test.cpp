// Service installation and control against an in-memory service manager and storage.
#include "svc/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "crv/build_info.hpp"

namespace crv::svc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the fake machine holds, and every call made on it, in order.
struct World {
  // The wording set that the code under test reads through System::texts; tests switch it to the
  // Windows texts.
  const Texts* texts = &kSystemdTexts;
  // When false, install must fail before any call on the fakes is logged.
  bool elevated = true;
  // When set, Connect fails with this error.
  std::optional<Error> connect_error;
  // Registered services by name, with their state.
  std::map<std::string, State> services;
  // The Registration passed to each Create, kept so tests can check its fields after install.
  std::map<std::string, Registration> registered;
  // Paths that Exists reports; EnsureDir and CopyFile add to it.
  std::set<std::string> files;
  // Empty means SameFile never matches.
  std::string running_copy;  // a path that SameFile counts as the running program
  // Keys are the names the fakes pass to failure(), such as "copy" or "ensure " followed by a
  // directory.
  std::map<std::string, Error> fail;  // operation name -> error it returns
  // Every call is appended in order, so ElementsAre checks the exact sequence, including when
  // handles are closed.
  std::vector<std::string> log;

  // Returns the injected error for op, or nullopt when that step should succeed.
  std::optional<Error> failure(const std::string& op) {
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
};

class FakeService final : public Service {
 public:
  FakeService(World& w, std::string name) : w_(w), name_(std::move(name)) {}
  // Logging on destruction lets tests check that the service handle is closed, and that it closes
  // before the manager.
  ~FakeService() override { w_.log.push_back("close service"); }

  crv::Status Start() override {
    w_.log.push_back("start");
    // An injected failure wins over the state check; starting a running service returns an error
    // wrapping ErrAlreadyRunning, which start() is expected to report as success (see
    // StartOfARunningServiceSucceeds).
    if (auto e = w_.failure("start")) return fail(*e);
    if (w_.services[name_] == State::Running) return fail(errorf("start: {}", ErrAlreadyRunning));
    w_.services[name_] = State::Running;
    return {};
  }
  crv::Status Stop() override {
    w_.log.push_back("stop");
    // Stopping a service that is not running returns the platform's text; a running one moves to
    // StopPending, not Stopped.
    if (w_.services[name_] != State::Running) return fail("The service has not been started.");
    w_.services[name_] = State::StopPending;
    return {};
  }
  crv::Status Delete() override {
    w_.log.push_back("delete");
    if (auto e = w_.failure("delete")) return fail(*e);
    // Deletion removes both the state and the recorded registration, so the service counts as not
    // installed afterwards.
    w_.services.erase(name_);
    w_.registered.erase(name_);
    return {};
  }
  Result<State> Query() override {
    w_.log.push_back("query");
    if (auto e = w_.failure("query")) return fail(*e);
    // operator[] reads the state; a name absent from the map would be inserted with the default
    // State.
    return w_.services[name_];
  }
  crv::Status SetRecovery(const Registration& reg) override {
    w_.log.push_back("set recovery " + reg.name);
    if (auto e = w_.failure("recovery")) return fail(*e);
    return {};
  }

 private:
  World& w_;
  std::string name_;
};

class FakeManager final : public Manager {
 public:
  explicit FakeManager(World& w) : w_(w) {}
  ~FakeManager() override { w_.log.push_back("close manager"); }

  // A missing service fails with the platform's message, which the control functions wrap as "not
  // installed".
  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    w_.log.push_back("open " + std::string(name));
    if (!w_.services.contains(std::string(name))) {
      return fail("The specified service does not exist as an installed service.");
    }
    return std::unique_ptr<Service>(std::make_unique<FakeService>(w_, std::string(name)));
  }
  Result<std::unique_ptr<Service>> Create(const Registration& reg) override {
    w_.log.push_back("create " + reg.name);
    if (auto e = w_.failure("create")) return fail(*e);
    // A created service starts out Stopped, and its registration is kept for later inspection.
    w_.services[reg.name] = State::Stopped;
    w_.registered[reg.name] = reg;
    return std::unique_ptr<Service>(std::make_unique<FakeService>(w_, reg.name));
  }

 private:
  World& w_;
};

class FakeSystem final : public System {
 public:
  explicit FakeSystem(World& w) : w_(w) {}
  const Texts& texts() const override { return *w_.texts; }
  bool Elevated() override { return w_.elevated; }
  Result<std::unique_ptr<Manager>> Connect() override {
    w_.log.push_back("connect");
    if (w_.connect_error) return fail(*w_.connect_error);
    return std::unique_ptr<Manager>(std::make_unique<FakeManager>(w_));
  }
  void Pause(Duration d) override {
    // Durations are logged in whole milliseconds, so a 2 s pause appears as "pause 2000ms".
    w_.log.push_back(fmt::format("pause {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  // Fixed install directory; the logged copy target is this directory plus the program's file
  // name.
  std::string ProgramDir() override { return "/opt/corvane-relay"; }
  crv::Status EnsureDir(const std::string& dir, bool strict) override {
    w_.log.push_back(fmt::format("ensure dir {} strict={}", dir, strict));
    // Failures are keyed per directory, so a test can fail only the program directory or only the
    // config directory.
    if (auto e = w_.failure("ensure " + dir)) return fail(*e);
    w_.files.insert(dir);
    return {};
  }
  crv::Status CopyFile(const std::string& src, const std::string& dst, unsigned mode) override {
    // The mode is logged in octal, so 0755 appears as "755".
    w_.log.push_back(fmt::format("copy {} {} {:o}", src, dst, mode));
    if (auto e = w_.failure("copy")) return fail(*e);
    w_.files.insert(dst);
    return {};
  }
  crv::Status CheckTrustedFile(const std::string& path) override {
    w_.log.push_back("check file " + path);
    if (auto e = w_.failure("check file")) return fail(*e);
    return {};
  }
  crv::Status CheckTrustedConfig(const std::string& path) override {
    w_.log.push_back("check config " + path);
    if (auto e = w_.failure("check config")) return fail(*e);
    return {};
  }
  // Existence depends on the files set alone; the config file exists only when a test inserts it.
  bool Exists(const std::string& path) override { return w_.files.contains(path); }
  bool SameFile(const std::string& a, const std::string& b) override {
    // True only when both paths equal running_copy, so install sees the running program as the
    // installed copy.
    return !w_.running_copy.empty() && a == w_.running_copy && b == w_.running_copy;
  }

 private:
  World& w_;
};

// A sentinel error that tests wrap with errorf, then check with is() to confirm that wrapping
// keeps it identifiable.
const Error kInsecure = Error::New("insecure path");

constexpr const char* kProgram = "/home/u/Downloads/corvane-relay-agent";
constexpr const char* kConfig = "/etc/corvane-relay/agent.json";

// The empty log shows that elevation is checked before connecting to the manager, and the running
// service is left as it was.
TEST(Install, WithoutElevationFailsAndTouchesNothing) {
  World w;
  w.elevated = false;
  w.services["corvane-relay-agent.service"] = State::Running;
  FakeSystem sys(w);
  auto st = install(sys, kProgram, kConfig);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "installing a system service needs root/Administrator: re-run with sudo (or an elevated PowerShell)");
  EXPECT_THAT(w.log, IsEmpty());
  EXPECT_EQ(w.services["corvane-relay-agent.service"], State::Running);
}

TEST(Install, FreshInstallCopiesProtectsAndRegisters) {
  World w;
  FakeSystem sys(w);
  ASSERT_TRUE(install(sys, kProgram, kConfig));
  // With no existing service the open fails and install goes straight to copying; both handles are
  // closed at the end, the service first.
  EXPECT_THAT(w.log, ElementsAre("connect", "open corvane-relay-agent.service",
                                 "ensure dir /opt/corvane-relay strict=true",
                                 "copy /home/u/Downloads/corvane-relay-agent /opt/corvane-relay/corvane-relay-agent 755",
                                 "check file /opt/corvane-relay/corvane-relay-agent",
                                 // no identity file yet: its directory is created and protected
                                 "ensure dir /etc/corvane-relay strict=false", "create corvane-relay-agent.service",
                                 "set recovery corvane-relay-agent.service", "close service", "close manager"));
  const Registration& reg = w.registered.at("corvane-relay-agent.service");
  EXPECT_EQ(reg.display_name, "Corvane Relay Agent");
  EXPECT_EQ(reg.description,
            fmt::format("Forwards players from Corvane Relay to local game servers ({}).", api_host(build::default_api)));
  EXPECT_EQ(reg.program, "/opt/corvane-relay/corvane-relay-agent");
  EXPECT_EQ(reg.config_path, kConfig);
  EXPECT_THAT(reg.args, ElementsAre("run", "--config", kConfig, "--service"));
  using std::chrono::seconds;
  // Three restart delays of 5, 30 and 60 seconds, with the failure count reset after 86400
  // seconds, one day.
  EXPECT_THAT(reg.restart_delays, ElementsAre(seconds(5), seconds(30), seconds(60)));
  EXPECT_EQ(reg.failure_reset_period, seconds(86400));
}

TEST(Install, ReinstallDeletesPausesAndRegistersAnew) {
  World w;
  w.services["corvane-relay-agent.service"] = State::Running;
  w.files.insert(kConfig);
  FakeSystem sys(w);
  ASSERT_TRUE(install(sys, kProgram, kConfig));
  // An existing service is stopped and deleted and its handle closed, then install pauses 2000 ms
  // before copying the program again.
  EXPECT_THAT(w.log, ElementsAre("connect", "open corvane-relay-agent.service", "stop", "delete", "close service",
                                 "pause 2000ms", "ensure dir /opt/corvane-relay strict=true",
                                 "copy /home/u/Downloads/corvane-relay-agent /opt/corvane-relay/corvane-relay-agent 755",
                                 "check file /opt/corvane-relay/corvane-relay-agent",
                                 // the identity file exists: judged, not changed
                                 "check config /etc/corvane-relay/agent.json", "create corvane-relay-agent.service",
                                 "set recovery corvane-relay-agent.service", "close service", "close manager"));
  EXPECT_THAT(w.registered.at("corvane-relay-agent.service").args, ElementsAre("run", "--config", kConfig, "--service"));
}

TEST(Install, OutcomesOfTheOldRegistrationsRemovalAreIgnored) {
  World w;
  w.services["corvane-relay-agent.service"] = State::Stopped;  // stop fails
  w.fail.emplace("delete", Error::New("marked for deletion"));
  FakeSystem sys(w);
  ASSERT_TRUE(install(sys, kProgram, kConfig));
  // Only the first six entries are checked: the failed stop and delete are logged, yet install
  // goes on to succeed.
  EXPECT_THAT(std::vector(w.log.begin(), w.log.begin() + 6),
              ElementsAre("connect", "open corvane-relay-agent.service", "stop", "delete", "close service", "pause 2000ms"));
}

TEST(Install, RunningTheInstalledCopySkipsTheCopyButChecksIt) {
  World w;
  w.running_copy = "/opt/corvane-relay/corvane-relay-agent";
  FakeSystem sys(w);
  ASSERT_TRUE(install(sys, w.running_copy, kConfig));
  // SameFile matches, so no copy is made, yet the installed file is still checked.
  EXPECT_THAT(w.log, ::testing::Not(::testing::Contains(::testing::StartsWith("copy"))));
  EXPECT_THAT(w.log, ::testing::Contains("check file /opt/corvane-relay/corvane-relay-agent"));
}

struct ConfigRefusal {
  const Texts* texts;
  bool file_exists;
  std::string failing_op;
  std::string want;
};

// Names a failing parameter in gtest output by its injected operation.
void PrintTo(const ConfigRefusal& c, std::ostream* os) { *os << c.failing_op; }

class InstallConfigRefusal : public ::testing::TestWithParam<ConfigRefusal> {};

TEST_P(InstallConfigRefusal, IsWrappedWithTheHintAndStillInsecure) {
  const ConfigRefusal& c = GetParam();
  World w;
  w.texts = c.texts;
  if (c.file_exists) w.files.insert(kConfig);
  // The injected error wraps kInsecure, so its message starts with "insecure path:"; install must
  // append the texts' hint and keep kInsecure reachable through is().
  w.fail.emplace(c.failing_op, errorf("{}: /etc/corvane-relay grants write access to S-1-5-32-545", kInsecure));
  FakeSystem sys(w);
  auto st = install(sys, kProgram, kConfig);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.want);
  EXPECT_TRUE(is(st.error(), kInsecure));
  // A refused config file or directory stops install before the service is created.
  EXPECT_THAT(w.log, ::testing::Not(::testing::Contains(::testing::StartsWith("create"))));
}

// Covers an existing file refused by the config check, a missing file whose directory creation
// fails, and the Windows hint.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallConfigRefusal,
    ::testing::Values(
        ConfigRefusal{&kSystemdTexts, true, "check config",
                      "insecure path: /etc/corvane-relay grants write access to S-1-5-32-545 "
                      "(service installs keep agent.json in /etc/corvane-relay)"},
        ConfigRefusal{&kSystemdTexts, false, "ensure /etc/corvane-relay",
                      "insecure path: /etc/corvane-relay grants write access to S-1-5-32-545 "
                      "(service installs keep agent.json in /etc/corvane-relay)"},
        // The Windows wording shows the variable between single percent signs.
        ConfigRefusal{&kWindowsTexts, true, "check config",
                      "insecure path: /etc/corvane-relay grants write access to S-1-5-32-545 "
                      "(service installs keep agent.json in %ProgramData%\\CorvaneRelay)"}),
    [](const ::testing::TestParamInfo<ConfigRefusal>& info) {
      // Test names join the texts with whether the file exists, such as SystemdNoFile; the three
      // cases give three distinct names.
      return std::string(info.param.texts == &kSystemdTexts ? "Systemd" : "Windows") +
             (info.param.file_exists ? "ExistingFile" : "NoFile");
    });

TEST(Install, FailuresOfEachStep) {
  struct Case {
    std::string op;
    std::string want;
    bool registered;
  };
  // The copy and create steps add a prefix to the error, while the others return it unwrapped.
  // Only a recovery failure leaves the service registered.
  const std::vector<Case> cases = {
      {"ensure /opt/corvane-relay", "boom", false},
      {"copy", "install /opt/corvane-relay/corvane-relay-agent: boom", false},
      {"check file", "boom", false},
      {"create", "create service: boom", false},
      {"recovery", "boom", true},  // the registration stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // A fresh World per case keeps one case's injected failure out of the next.
    World w;
    const Error boom = Error::New("boom");
    w.fail.emplace(c.op, boom);
    FakeSystem sys(w);
    auto st = install(sys, kProgram, kConfig);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Whatever the prefix, the original error stays reachable through is().
    EXPECT_TRUE(is(st.error(), boom));
    EXPECT_EQ(w.services.contains("corvane-relay-agent.service"), c.registered);
  }
}

TEST(Control, ManagerUnreachable) {
  World w;
  w.connect_error = Error::New("Access is denied.");
  w.texts = &kWindowsTexts;
  FakeSystem sys(w);
  auto st = install(sys, kProgram, kConfig);
  ASSERT_FALSE(st);
  // The hint comes from the texts and differs by operation: install mentions PowerShell, status
  // does not.
  EXPECT_EQ(st.error().message(), "open the service manager (run PowerShell as Administrator): Access is denied.");
  EXPECT_TRUE(is(st.error(), *w.connect_error));
  auto s = status(sys);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open the service manager (run as Administrator): Access is denied.");
}

TEST(Control, EveryOperationOnAMissingServiceSaysNotInstalled) {
  World w;
  FakeSystem sys(w);
  // One World is shared by all four operations, so the log is cleared before each one.
  const std::vector<std::pair<std::string, std::function<crv::Status()>>> ops = {
      {"uninstall", [&] { return uninstall(sys); }},
      {"start", [&] { return start(sys); }},
      {"stop", [&] { return stop(sys); }},
      {"status", [&]() -> crv::Status {
         // status returns a Result holding the line; this adapts it to a Status so all four
         // operations share the loop.
         auto r = status(sys);
         if (!r) return fail(r.error());
         return {};
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    w.log.clear();
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "service corvane-relay-agent.service is not installed: "
              "The specified service does not exist as an installed service.");
    // No service handle was opened, so only the manager is closed.
    EXPECT_THAT(w.log, ElementsAre("connect", "open corvane-relay-agent.service", "close manager"));
  }
}

TEST(Control, StartOfARunningServiceSucceeds) {
  World w;
  w.services["corvane-relay-agent.service"] = State::Running;
  FakeSystem sys(w);
  // Starting an already running service succeeds; an injected platform error is returned with its
  // text unchanged.
  EXPECT_TRUE(start(sys));
  w.fail.emplace("start", Error::New("The service did not respond."));
  auto st = start(sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The service did not respond.");
}

TEST(Control, StopOfAStoppedServiceFailsWithThePlatformsError) {
  World w;
  w.services["corvane-relay-agent.service"] = State::Stopped;
  FakeSystem sys(w);
  auto st = stop(sys);
  ASSERT_FALSE(st);
  // The platform's message comes back without a prefix.
  EXPECT_EQ(st.error().message(), "The service has not been started.");
  w.services["corvane-relay-agent.service"] = State::Running;
  w.log.clear();
  EXPECT_TRUE(stop(sys));
  // Handles are closed service first, then the manager.
  EXPECT_THAT(w.log, ElementsAre("connect", "open corvane-relay-agent.service", "stop", "close service", "close manager"));
}

TEST(Control, UninstallIgnoresTheStopAndReturnsTheDeletionsError) {
  World w;
  w.services["corvane-relay-agent.service"] = State::Stopped;
  FakeSystem sys(w);
  // The stop of a stopped service fails, but uninstall ignores that and deletes.
  ASSERT_TRUE(uninstall(sys));
  EXPECT_FALSE(w.services.contains("corvane-relay-agent.service"));

  w.services["corvane-relay-agent.service"] = State::Running;
  const Error denied = Error::New("Access is denied.");
  w.fail.emplace("delete", denied);
  auto st = uninstall(sys);
  ASSERT_FALSE(st);
  // The deletion's error is returned as is.
  EXPECT_EQ(st.error().message(), "Access is denied.");
}

TEST(Control, StatusLineCarriesTheStateWord) {
  // Five states have a word; ContinuePending, PausePending and Unknown yield an empty word after
  // the colon.
  const std::vector<std::pair<State, std::string>> words = {
      {State::Stopped, "stopped"},   {State::StartPending, "starting"}, {State::StopPending, "stopping"},
      {State::Running, "running"},   {State::Paused, "paused"},         {State::ContinuePending, ""},
      {State::PausePending, ""},     {State::Unknown, ""},
  };
  for (const auto& [state, word] : words) {
    World w;
    w.services["corvane-relay-agent.service"] = state;
    FakeSystem sys(w);
    auto line = status(sys);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "systemd service corvane-relay-agent.service: " + word);
    // Under the Windows texts the service has another name, so it is registered under that name
    // with the same state.
    w.texts = &kWindowsTexts;
    w.services["CorvaneRelayAgent"] = state;
    EXPECT_EQ(*status(sys), "Windows service CorvaneRelayAgent: " + word);
  }
  World w;
  w.services["corvane-relay-agent.service"] = State::Running;
  const Error e = Error::New("query failed");
  w.fail.emplace("query", e);
  FakeSystem sys(w);
  auto line = status(sys);
  ASSERT_FALSE(line);
  // A query failure is returned unwrapped instead of a status line.
  EXPECT_EQ(line.error().message(), "query failed");
}

TEST(Texts, DescriptionNamesTheHostOfTheBaseAddress) {
  EXPECT_EQ(service_description("https://relay.example.com"),
            "Forwards players from Corvane Relay to local game servers (relay.example.com).");
  // api_host drops the scheme, user info, port, path, query and fragment, removes IPv6 brackets,
  // and returns a bare host unchanged.
  EXPECT_EQ(api_host("https://user@relay.example.com:8443/api?x#y"), "relay.example.com");
  EXPECT_EQ(api_host("https://[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(api_host("relay.example.com"), "relay.example.com");
}

}  // namespace
}  // namespace crv::svc
