// The systemd backend against a stand-in systemctl (first on PATH) that records its
// arguments, with the unit and program directories under a temporary directory. The
// protected directories are real, so these tests need root (CI runs as root).
#include "svc/posix/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crv/build_info.hpp"
#include "platform/process.hpp"
#include "secfs/secfs.hpp"
#include "svc/control.hpp"
#include "svc/systemd_unit.hpp"
#include "svc/test_dir.hpp"

namespace crv::svc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kUnit = "corvane-relay-agent.service";

class SystemdBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp skips the test body as well. TearDown still runs, and old_path_ is
    // empty then.
    if (::geteuid() != 0) GTEST_SKIP() << "protected directories need root";
    bin_ = tmp_.path() + "/bin";
    units_ = tmp_.path() + "/units";
    tmp_.mkdirs(bin_);
    tmp_.mkdirs(units_);
    // Each call is one line of [argument] groups; `show` prints the state kept in a
    // file; a file fail-<verb> makes that verb fail with its contents on stderr.
    tmp_.write(bin_ + "/systemctl",
               "#!/bin/sh\n"
               "d='" + tmp_.path() + "'\n"
               "line=''\n"
               "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
               "printf '%s\\n' \"$line\" >> \"$d/calls\"\n"
               "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 1; fi\n"
               "if [ \"$1\" = show ]; then cat \"$d/active-state\" 2>/dev/null || echo inactive; fi\n"
               "exit 0\n",
               0755);
    // Saved so that TearDown can undo the PATH change. Putting bin_ first makes the backend find
    // this script before any systemctl on the machine.
    old_path_ = platform::getenv("PATH");
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);

    program_ = tmp_.path() + "/download/corvane-relay-agent";
    tmp_.mkdirs(tmp_.path() + "/download");
    // The download copy that install must place under program_dir_ with mode 0755.
    tmp_.write(program_, "\x7f" "ELF pretend program", 0755);
    // The last directory of config_'s path is named corvane-relay.
    // InstallRefusesAWronglyNamedDataDirectory shows that install requires that name.
    program_dir_ = tmp_.path() + "/lib/corvane-relay";
    config_ = tmp_.path() + "/etc/corvane-relay/agent.json";
  }
  void TearDown() override {
    // The PATH is restored only when there was one to restore.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  std::unique_ptr<System> system() {
    // The pause hook records each duration instead of sleeping. Tests can then check that the
    // backend waits, and for how long, without slowing down.
    return systemd_system({.unit_dir = units_, .program_dir = program_dir_, .pause = [this](Duration d) {
                             pauses_.push_back(d);
                           }});
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string all = test::TempDir::read(tmp_.path() + "/calls");
    // Each recorded call ends with the newline printf wrote. Each line becomes one entry.
    for (size_t i = 0; i < all.size();) {
      size_t nl = all.find('\n', i);
      out.push_back(all.substr(i, nl - i));
      i = nl + 1;
    }
    ::unlink((tmp_.path() + "/calls").c_str());
    return out;
  }
  void set_state(const std::string& s) { tmp_.write(tmp_.path() + "/active-state", s + "\n", 0644); }
  std::string unit_path() const { return units_ + "/" + kUnit; }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits. A failed stat leaves st zeroed, which
    // yields 0.
    return st.st_mode & 07777;
  }

  test::TempDir tmp_;
  std::string bin_, units_, old_path_, program_, program_dir_, config_;
  std::vector<Duration> pauses_;
};

TEST_F(SystemdBackend, InstallCopiesTheProgramWritesTheUnitAndEnablesIt) {
  auto sys = system();
  auto st = install(*sys, program_, config_);
  ASSERT_TRUE(st) << st.error().message();

  const std::string installed = program_dir_ + "/corvane-relay-agent";
  EXPECT_EQ(test::TempDir::read(installed), "\x7f" "ELF pretend program");
  EXPECT_EQ(mode_of(installed), 0755u);
  EXPECT_EQ(mode_of(program_dir_), 0755u);
  // Install creates the directory holding agent.json with mode 0700. It does not create agent.json
  // itself.
  EXPECT_EQ(mode_of(tmp_.path() + "/etc/corvane-relay"), 0700u) << "data directory created and protected";
  EXPECT_FALSE(secfs::Exists(config_)) << "the identity file is not created";

  // The expected unit is rendered from the same registration install builds, so the file must
  // match it byte for byte.
  Registration reg = detail::registration(kSystemdTexts, installed, config_);
  EXPECT_EQ(test::TempDir::read(unit_path()), *render_unit(reg));
  EXPECT_EQ(mode_of(unit_path()), 0644u);
  std::string unit = test::TempDir::read(unit_path());
  // ExecStart names the installed copy, not the download path. The config is read from %d, the
  // credentials directory that systemd fills through LoadCredential.
  EXPECT_NE(unit.find("\nExecStart=" + installed + " run --config %d/agent.json --service\n"), std::string::npos);
  EXPECT_NE(unit.find("\nLoadCredential=agent.json:" + config_ + "\n"), std::string::npos);
  EXPECT_NE(unit.find("\nDescription=Forwards players from Corvane Relay to local game servers (" +
                      api_host(build::default_api) + ").\n"),
            std::string::npos);

  // A first install has no unit to stop, so it only reloads and then enables.
  EXPECT_THAT(calls(), ElementsAre("[daemon-reload]", "[enable][corvane-relay-agent.service]"));
  EXPECT_THAT(pauses_, IsEmpty());
}

TEST_F(SystemdBackend, ReinstallStopsDeletesPausesAndRegistersAnew) {
  auto sys = system();
  ASSERT_TRUE(install(*sys, program_, config_));
  (void)calls();
  set_state("active");
  // The identity file exists now: judged where it is.
  tmp_.write(config_, "{}\n", 0600);
  ASSERT_TRUE(install(*sys, program_, config_));
  // The active unit is stopped without blocking, then disabled and removed, with one reload. A
  // second reload precedes enable for the new unit.
  EXPECT_THAT(calls(), ElementsAre("[show][--property=ActiveState][--value][corvane-relay-agent.service]",
                                   "[stop][--no-block][corvane-relay-agent.service]",
                                   "[disable][corvane-relay-agent.service]", "[daemon-reload]", "[daemon-reload]",
                                   "[enable][corvane-relay-agent.service]"));
  // Exactly one pause of two seconds separates stopping the old service from registering the new
  // one.
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::seconds(2)));
  EXPECT_TRUE(secfs::Exists(unit_path()));
}

TEST_F(SystemdBackend, InstallRefusesAnIdentityFileOthersMayWrite) {
  auto sys = system();
  tmp_.mkdirs(tmp_.path() + "/etc/corvane-relay");
  // Mode 0666 lets others write the file, so install must refuse it before copying, writing the
  // unit or running systemctl.
  tmp_.write(config_, "{}\n", 0666);
  auto st = install(*sys, program_, config_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), secfs::ErrInsecurePath)) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" (service installs keep agent.json in /etc/corvane-relay)"))
      << st.error().message();
  EXPECT_FALSE(secfs::Exists(unit_path()));
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(SystemdBackend, InstallRefusesAWronglyNamedDataDirectory) {
  auto sys = system();
  // The data directory here is named elsewhere instead of corvane-relay, and install must refuse
  // it.
  auto st = install(*sys, program_, tmp_.path() + "/etc/elsewhere/agent.json");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), secfs::ErrInsecurePath));
  EXPECT_NE(st.error().message().find("a service directory must be named corvane-relay"), std::string::npos)
      << st.error().message();
}

TEST_F(SystemdBackend, AUnitSystemdRefusesIsRemovedAgain) {
  auto sys = system();
  // Only enable fails. Its stderr becomes the end of the error message.
  tmp_.write(tmp_.path() + "/fail-enable", "Failed to enable unit: Access denied\n", 0644);
  auto st = install(*sys, program_, config_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "create service: systemctl enable corvane-relay-agent.service: exit status 1: "
            "Failed to enable unit: Access denied");
  EXPECT_FALSE(secfs::Exists(unit_path()));
  // After enable fails, the unit file is deleted and a further daemon-reload follows, so systemd
  // forgets it again.
  EXPECT_THAT(calls(), ElementsAre("[daemon-reload]", "[enable][corvane-relay-agent.service]", "[daemon-reload]"));
}

TEST_F(SystemdBackend, PathsWithBlanksSurviveIntoTheUnit) {
  program_dir_ = tmp_.path() + "/my lib/corvane-relay";
  config_ = tmp_.path() + "/my etc/corvane-relay/agent.json";
  auto sys = system();
  ASSERT_TRUE(install(*sys, program_, config_));
  std::string unit = test::TempDir::read(unit_path());
  // A program path with a blank is wrapped in double quotes in ExecStart. LoadCredential keeps the
  // path unquoted.
  EXPECT_NE(unit.find("\nExecStart=\"" + program_dir_ + "/corvane-relay-agent\" run --config %d/agent.json --service\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nLoadCredential=agent.json:" + config_ + "\n"), std::string::npos);
}

TEST_F(SystemdBackend, StartStopStatusUninstall) {
  auto sys = system();
  ASSERT_TRUE(install(*sys, program_, config_));
  (void)calls();

  ASSERT_TRUE(start(*sys));
  EXPECT_THAT(calls(), ElementsAre("[start][corvane-relay-agent.service]"));

  // Each ActiveState value maps to the word shown by status. Both active and reloading read as
  // running, and inactive and failed read as stopped. maintenance gets an empty word, so that line
  // ends with the colon and blank.
  const std::vector<std::pair<std::string, std::string>> states = {
      {"active", "running"},       {"reloading", "running"}, {"activating", "starting"},
      {"deactivating", "stopping"}, {"inactive", "stopped"},  {"failed", "stopped"},
      {"maintenance", ""},
  };
  for (const auto& [active, word] : states) {
    set_state(active);
    auto line = status(*sys);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "systemd service corvane-relay-agent.service: " + word);
  }
  (void)calls();

  // stop asks show first and refuses an inactive unit without calling stop.
  set_state("inactive");
  auto st = stop(*sys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "corvane-relay-agent.service is not running");
  EXPECT_THAT(calls(), ElementsAre("[show][--property=ActiveState][--value][corvane-relay-agent.service]"));

  set_state("active");
  ASSERT_TRUE(stop(*sys));
  EXPECT_THAT(calls(), ElementsAre("[show][--property=ActiveState][--value][corvane-relay-agent.service]",
                                   "[stop][--no-block][corvane-relay-agent.service]"));

  // The state is still active, so uninstall stops the unit before disabling it and removing its
  // file.
  ASSERT_TRUE(uninstall(*sys));
  EXPECT_THAT(calls(), ElementsAre("[show][--property=ActiveState][--value][corvane-relay-agent.service]",
                                   "[stop][--no-block][corvane-relay-agent.service]",
                                   "[disable][corvane-relay-agent.service]", "[daemon-reload]"));
  EXPECT_FALSE(secfs::Exists(unit_path()));
  // Only the unit file goes. The installed program stays.
  EXPECT_TRUE(secfs::Exists(program_dir_ + "/corvane-relay-agent")) << "uninstall removes no file";
}

TEST_F(SystemdBackend, OperationsOnAMissingUnitSayNotInstalled) {
  auto sys = system();
  // Every operation checks for the unit file with lstat first. Each fails with the same
  // not-installed error before running systemctl.
  std::vector<crv::Status> results = {uninstall(*sys), start(*sys), stop(*sys)};
  auto line = status(*sys);
  results.push_back(line ? crv::Status{} : fail(line.error()));
  for (const crv::Status& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "service corvane-relay-agent.service is not installed: lstat " + unit_path() +
                  ": no such file or directory");
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(SystemdBackend, WithoutSystemctlTheManagerCannotBeReached) {
  ::setenv("PATH", (tmp_.path() + "/empty").c_str(), 1);
  auto sys = system();
  auto line = status(*sys);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(),
            "open the service manager (is systemctl installed and on PATH?): "
            "exec: \"systemctl\": executable file not found in $PATH");
  auto st = install(*sys, program_, config_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("open the service manager (")) << st.error().message();
  // Install fails at the systemctl lookup before it creates the program directory.
  EXPECT_FALSE(secfs::Exists(program_dir_)) << "nothing touched";
}

TEST(RunProgram, CollectsOutputAndExitStatus) {
  // run_program keeps stdout and stderr apart and returns the exit status instead of failing on a
  // nonzero one.
  auto out = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  // Arguments go to the program as they are: no shell sees them.
  out = run_program({"printf", "%s|", "a b", "$HOME", "; rm -rf /", ""});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "a b|$HOME|; rm -rf /||");
  // A program that cannot be found gives an error rather than an exit code.
  EXPECT_FALSE(run_program({"crv-no-such-program-anywhere"}));
}

}  // namespace
}  // namespace crv::svc
