// What every command uses to read its flags: the flag set with the common --config
// flag, and the absolute form of the identity-file path.
//
// Thread safety: used by the command's own thread only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/flags.hpp"

namespace crv::cli {

struct CommandFlags {
  FlagSet flags;
  // The value of --config after parsing; owned by `flags`, valid for its life.
  std::string* config;
};

// A flag set named `name` ("claim", "run", "tunnel add", ...) whose errors come
// back from parse() and whose messages and usage go to standard error, with the
// string flag "config" (default DefaultConfigPath(), evaluated now; help text
// "path of agent.json").
CommandFlags newFlags(std::string name);

// The absolute, cleaned form of path: made absolute against the current directory
// when relative. Fails only when the current directory cannot be found.
Result<std::string> absConfig(std::string_view path);

}  // namespace crv::cli
