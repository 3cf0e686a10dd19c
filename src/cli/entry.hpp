// The process entry point: picks the command by its first argument.
//
// Thread safety: called once, from the main thread.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.hpp"

namespace crv::cli {

// Runs the program with the process's arguments and returns the exit status: 0, or
// 1 after printing "corvane-relay-agent: <error>" on standard error.
int main_entry(int argc, char** argv);

// Dispatches the arguments after the program path. Usage text and version line go to
// `out`; any other command gets `out` for its output. Returns the command's error
// unchanged, or the error for an unknown command.
Status run(std::span<const std::string> args, std::ostream& out);

// The usage text with the current default identity-file path.
std::string usage_text();

// "corvane-relay-agent 1.0.0 (linux/amd64)\n"
std::string version_line();

}  // namespace crv::cli
