/*
 * Holds the per-platform service texts and builds the service description from the host part of
 * the control plane's address, which api_host extracts by stripping pieces off the front and back.
 */
#include "svc/texts.hpp"

#include <fmt/format.h>

namespace crv::svc {

const Texts kWindowsTexts = {
    .service_name = "CorvaneRelayAgent",
    .program_name = "corvane-relay-agent.exe",
    .status_kind = "Windows service",
    .install_manager_hint = "run PowerShell as Administrator",
    .manager_hint = "run as Administrator",
    .config_hint = "service installs keep agent.json in %ProgramData%\\CorvaneRelay",
};

const Texts kSystemdTexts = {
    .service_name = "corvane-relay-agent.service",
    .program_name = "corvane-relay-agent",
    .status_kind = "systemd service",
    .install_manager_hint = "is systemctl installed and on PATH?",
    .manager_hint = "is systemctl installed and on PATH?",
    .config_hint = "service installs keep agent.json in /etc/corvane-relay",
};

std::string api_host(std::string_view api) {
  std::string_view rest = api;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // This runs after the path is cut off, so an '@' inside the path or query is never taken for
  // user info.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {  // [v6 address]:port
    auto close = rest.find(']');
    // An unclosed bracket yields everything after '['.
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
  }
  // With no ':' the whole rest is the host.
  return std::string(rest.substr(0, rest.find(':')));
}

std::string service_description(std::string_view api) {
  return fmt::format("Forwards players from Corvane Relay to local game servers ({}).", api_host(api));
}

}  // namespace crv::svc
