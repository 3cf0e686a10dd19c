// Facts about the running process and its environment.
//
// Thread safety: all functions may be called from any thread; getenv reads the
// environment as it is at the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace crv::platform {

// The value of an environment variable; the empty text when it is unset.
std::string getenv(std::string_view name);

// Whether the process runs with administrative rights (effective uid 0 on POSIX).
bool is_elevated();

// The computer's host name.
Result<std::string> hostname();

// Makes writes to a closed pipe or socket fail with an error instead of ending the
// process (a long-running agent whose log reader went away must keep forwarding).
void ignore_broken_pipes();

// Makes a write past the file-size limit (RLIMIT_FSIZE) fail with an error instead of
// ending the process: the agent's cache write is optional, and a failed one must leave
// the agent forwarding, as a full disk does.
void ignore_file_size_limit_signal();

// Raises the soft limit on open descriptors to the hard limit: every forwarded player
// holds two sockets, and the common soft default (1024) would cap the agent at about
// 500 players while the hard limit allows far more. Best effort: a refusal leaves the
// limit as it was.
void raise_open_files_limit();

// The absolute path of the running program.
Result<std::string> executable_path();

}  // namespace crv::platform
