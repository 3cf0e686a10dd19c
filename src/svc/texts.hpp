// The words of the service layer that name a platform's own things (the service's name,
// its manager, where a service install keeps agent.json). Everything else the service
// commands print is the same on every platform and lives with the code that prints it.
//
// Thread safety: immutable data.
#pragma once

#include <string>
#include <string_view>

namespace crv::svc {

struct Texts {
  // The name under which the service manager knows the service.
  std::string_view service_name;
  // File name of the installed program copy in the program directory.
  std::string_view program_name;
  // Start of the status line: "<status_kind> <service_name>: <word>".
  std::string_view status_kind;
  // What to do when `service install` cannot reach the service manager.
  std::string_view install_manager_hint;
  // The same for the other service operations.
  std::string_view manager_hint;
  // Appended to a refused identity-file location during `service install`.
  std::string_view config_hint;
};

// The Windows service control manager (service CorvaneRelayAgent). The Windows build
// returns these from platform_texts().
extern const Texts kWindowsTexts;
// systemd (unit corvane-relay-agent.service).
extern const Texts kSystemdTexts;

// The texts of this build's service backend.
const Texts& platform_texts();

inline constexpr std::string_view kDisplayName = "Corvane Relay Agent";

// "Forwards players from Corvane Relay to local game servers (<host>)." with the host
// name of the control plane's base address `api` (scheme, user info, port and path
// removed).
std::string service_description(std::string_view api);

// The host name of a base address such as "https://host:8443/path".
std::string api_host(std::string_view api);

}  // namespace crv::svc
