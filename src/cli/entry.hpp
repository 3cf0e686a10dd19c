// The process entry point: picks the command by its first argument.
#pragma once

namespace crv::cli {
// Runs the program with the process's arguments and returns the exit status.
int main_entry(int argc, char** argv);
}  // namespace crv::cli
