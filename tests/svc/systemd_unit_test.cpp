// The systemd unit text and the quoting of its command line.
#include "svc/systemd_unit.hpp"

#include <gtest/gtest.h>

#include "svc/control.hpp"
#include "svc/posix/systemd.hpp"
#include "svc/test_dir.hpp"

namespace crv::svc {
namespace {

TEST(SystemdExecQuote, GivesBackEveryWordExactly) {
  // Plain words pass unchanged. Blanks, quotes, an empty word, a lone ; and control bytes force
  // double quotes, with backslash escapes inside. % and $ are doubled whether quoted or not, and
  // bytes above 0x7f pass through as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/lib/corvane-relay/corvane-relay-agent", "/usr/local/lib/corvane-relay/corvane-relay-agent"},
      {"run", "run"},
      {"--config", "--config"},
      {"/opt/my games/corvane-relay/agent.json", "\"/opt/my games/corvane-relay/agent.json\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"50%", "50%%"},
      {"%d", "%%d"},
      {"$HOME", "$$HOME"},
      {"${HOME} x", "\"$${HOME} x\""},
      {";", "\";\""},
      {";x", ";x"},
      {"-x", "-x"},
      {"a-b", "a-b"},
      {"tab\there", "\"tab\\there\""},
      {"line\nend", "\"line\\nend\""},
      {std::string("bell\x07", 5), "\"bell\\x07\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [word, want] : cases) {
    // The word is streamed so a failure names the input.
    EXPECT_EQ(systemd_exec_quote(word), want) << word;
  }
}

TEST(SystemdEscapeValue, DoublesPercentAndRefusesWhatALineCannotCarry) {
  // Only % is doubled. The blank stays, because this value is not split into words.
  EXPECT_EQ(*systemd_escape_value("/srv/my games/100%/agent.json"), "/srv/my games/100%%/agent.json");
  // Each of these would be read differently on a unit line, because of a line end, a leading or
  // trailing blank, or a trailing backslash. Each is refused.
  for (std::string bad : {"/x\n/agent.json", " /lead", "/trail ", "/cont\\"}) {
    EXPECT_FALSE(systemd_escape_value(bad)) << bad;
  }
}

// Builds the registration the same way the systemd backend does, from its texts, the program path
// and the config path.
Registration sample(std::string program, std::string config) {
  return detail::registration(kSystemdTexts, std::move(program), std::move(config));
}

TEST(RenderUnit, FullText) {
  Registration reg = sample("/usr/local/lib/corvane-relay/corvane-relay-agent", "/etc/corvane-relay/agent.json");
  // The description is fixed here so the expected text does not depend on the build's default API
  // host.
  reg.description = "Forwards players from Corvane Relay to local game servers (relay.example).";
  auto text = render_unit(reg);
  ASSERT_TRUE(text) << text.error().message();
  // ExecStart reads the config from %d, the credentials directory filled by LoadCredential. The
  // cache variable points into %C, the cache root.
  EXPECT_EQ(*text,
            "# Corvane Relay Agent (corvane-relay-agent.service), written by `corvane-relay-agent service install`.\n"
            "[Unit]\n"
            "Description=Forwards players from Corvane Relay to local game servers (relay.example).\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=exec\n"
            "ExecStart=/usr/local/lib/corvane-relay/corvane-relay-agent run --config %d/agent.json --service\n"
            "LoadCredential=agent.json:/etc/corvane-relay/agent.json\n"
            "Environment=CRV_RELAY_CACHE_DIR=%C/corvane-relay\n"
            "CacheDirectory=corvane-relay\n"
            "CacheDirectoryMode=0700\n"
            "DynamicUser=yes\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "TimeoutStopSec=15\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "SystemCallArchitectures=native\n"
            "CapabilityBoundingSet=\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(RenderUnit, PathsWithBlanksAndPercentSurvive) {
  auto text = render_unit(sample("/opt/my games/corvane-relay/corvane-relay-agent", "/srv/100% sure/corvane-relay/agent.json"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExecStart=\"/opt/my games/corvane-relay/corvane-relay-agent\" run --config %d/agent.json "
                       "--service\n"),
            std::string::npos)
      << *text;
  // The config path is doubled at % but left unquoted, even though it has a blank.
  EXPECT_NE(text->find("\nLoadCredential=agent.json:/srv/100%% sure/corvane-relay/agent.json\n"), std::string::npos);
}

TEST(RenderUnit, RefusesAnIdentityFilePathWithALineEnd) {
  // A line end in the config path would let a [Service] section be injected into the unit.
  // render_unit refuses the path and names the field in its error.
  auto text = render_unit(sample("/usr/local/lib/corvane-relay/corvane-relay-agent", "/etc/x\n[Service]/agent.json"));
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("identity file path: "), std::string::npos);
}

// systemd's own parser accepts the unit and finds the program at a path with blanks.
TEST(RenderUnit, SystemdAnalyzeVerifiesIt) {
  // The test needs systemd-analyze on PATH and is skipped on machines without it.
  if (!look_path("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze on this machine";
  test::TempDir tmp;
  std::string dir = tmp.path() + "/my games/corvane-relay";
  tmp.mkdirs(dir);
  std::string program = dir + "/corvane-relay-agent";
  // The program must exist and be executable, because verify reports an ExecStart target that is
  // not.
  tmp.write(program, "#!/bin/sh\nexit 0\n", 0755);
  auto text = render_unit(sample(program, tmp.path() + "/100% sure/corvane-relay/agent.json"));
  ASSERT_TRUE(text);
  std::string unit = tmp.path() + "/corvane-relay-agent.service";
  tmp.write(unit, *text, 0644);
  // --man=no stops verify from also checking the documentation references.
  auto out = run_program({"systemd-analyze", "verify", "--man=no", unit});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  EXPECT_EQ(out->err.find("not executable"), std::string::npos) << out->err;

  // The check has teeth: the same path unquoted splits at the blank.
  std::string broken = *text;
  std::string quoted = "\"" + program + "\"";
  // Replaces the quoted program path with the bare path. systemd then splits the command at the
  // blank and verify must fail.
  broken.replace(broken.find(quoted), quoted.size(), program);
  tmp.write(unit, broken, 0644);
  out = run_program({"systemd-analyze", "verify", "--man=no", unit});
  ASSERT_TRUE(out);
  EXPECT_NE(out->exit_code, 0);
}

}  // namespace
}  // namespace crv::svc
