#include "svc/systemd_unit.hpp"

#include <fmt/format.h>

namespace crv::svc {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Doubles what systemd expands in an ExecStart= line before it splits the words.
std::string double_specials(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string systemd_exec_quote(std::string_view word) {
  // A lone ";" separates commands unless quoted.
  bool quote = word.empty() || word == ";";
  for (unsigned char c : word) {
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || is_control(c)) quote = true;
  }
  if (!quote) return double_specials(word);
  std::string out = "\"";
  for (unsigned char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> systemd_escape_value(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (is_control(c)) return fail(errorf("{:?} cannot be written into a systemd unit", value));
    if (c == '%') out.push_back('%');
    out.push_back(static_cast<char>(c));
  }
  // The unit parser strips blanks around a value and reads a final backslash as a
  // line continuation.
  if (!out.empty() && (out.front() == ' ' || out.back() == ' ' || out.back() == '\\')) {
    return fail(errorf("{:?} cannot be written into a systemd unit", value));
  }
  return out;
}

Result<std::string> render_unit(const Registration& reg) {
  // ExecStart: the program, then its arguments, with the identity file's path swapped
  // for the credential that systemd copies it into (readable by the dynamic user).
  // systemd reads leading @-:+! of the program word as flags, even quoted; an
  // absolute path has none.
  if (reg.program.empty() || reg.program.front() != '/') {
    return fail(errorf("program path {:?} is not absolute", reg.program));
  }
  std::string exec = systemd_exec_quote(reg.program);
  bool after_config = false;
  for (const std::string& arg : reg.args) {
    exec += ' ';
    if (after_config) {
      exec += fmt::format("%d/{}", kCredentialName);  // %d: the credentials directory
    } else {
      exec += systemd_exec_quote(arg);
    }
    after_config = arg == "--config";
  }

  auto description = systemd_escape_value(reg.description);
  if (!description) return fail(description.error());
  auto config = systemd_escape_value(reg.config_path);
  if (!config) return fail(errorf("identity file path: {}", config.error()));
  std::chrono::seconds restart = reg.restart_delays.empty() ? std::chrono::seconds(5) : reg.restart_delays.front();

  return fmt::format(
      "# {display} ({name}), written by `corvane-relay-agent service install`.\n"
      "[Unit]\n"
      "Description={description}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart={exec}\n"
      "LoadCredential={cred}:{config}\n"
      "Environment=CRV_RELAY_CACHE_DIR=%C/corvane-relay\n"
      "CacheDirectory=corvane-relay\n"
      "CacheDirectoryMode=0700\n"
      "DynamicUser=yes\n"
      "Restart=on-failure\n"
      "RestartSec={restart}\n"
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
      "WantedBy=multi-user.target\n",
      fmt::arg("display", reg.display_name), fmt::arg("name", reg.name), fmt::arg("description", *description),
      fmt::arg("exec", exec), fmt::arg("cred", kCredentialName), fmt::arg("config", *config),
      fmt::arg("restart", restart.count()));
}

}  // namespace crv::svc
