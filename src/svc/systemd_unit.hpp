// The text of the systemd unit that runs the agent as a system service.
//
// The identity file reaches the service as a credential (LoadCredential=), so the
// service, which runs under a dynamic user, reads it from its credentials directory:
// its command line says --config %d/agent.json, which systemd expands to that
// directory. The configuration cache goes to the service's cache directory.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "svc/manager.hpp"

namespace crv::svc {

// One word of an ExecStart= line, quoted so that systemd's parser gives back exactly
// `word`: % and $ are doubled (specifiers and variables), and a word with blanks,
// quotes, backslashes or control characters, an empty word and a lone ";" are put in
// double quotes with C-style escapes.
std::string systemd_exec_quote(std::string_view word);

// `value` for a unit setting that takes the rest of its line with specifiers
// expanded (Description=, the path of LoadCredential=): % doubled. Fails for values a
// unit file line cannot carry (line ends and other control characters).
Result<std::string> systemd_escape_value(std::string_view value);

// The credential name under which the service receives the identity file.
inline constexpr std::string_view kCredentialName = "agent.json";

// The complete unit file for `reg`. The service's --config argument is replaced by the
// credential's path; the identity file path goes into LoadCredential=.
Result<std::string> render_unit(const Registration& reg);

}  // namespace crv::svc
