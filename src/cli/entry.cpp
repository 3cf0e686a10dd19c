/*
 * Turns the process arguments into one command call: main_entry copies argv without the program
 * path, run matches the first word against the help and version words and the six commands, and
 * the command's error travels back to main_entry, which prints it on standard error with the
 * program prefix and returns 1. Usage and version output never fail, and an empty argument list
 * prints the usage with success.
 */
#include "cli/entry.hpp"

#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "agent/paths.hpp"
#include "base/log.hpp"  // write_stderr
#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "crv/build_info.hpp"

namespace crv::cli {

std::string usage_text() {
  return fmt::format(
      "Usage: corvane-relay-agent <command> [flags]\n"
      "\n"
      "Commands:\n"
      "  claim       link this computer to your Corvane Relay account (prints a link and a code)\n"
      "  run         forward players to your local servers (the service runs this)\n"
      "  service     install | uninstall | start | stop | status\n"
      "  tunnel      add | list\n"
      "  rotate      replace this agent's key\n"
      "  status      show the agent's account link, tunnels and service state\n"
      "  version     print the version\n"
      "\n"
      "Common flags: --config PATH (default {})\n",
      agent::DefaultConfigPath());
}

std::string version_line() {
  return fmt::format("corvane-relay-agent {} ({}/{})\n", build::version, build::os, build::arch);
}

Status run(std::span<const std::string> args, std::ostream& out) {
  if (args.empty()) {
    out << usage_text() << std::flush;  // a failed write of the usage is not an error
    return {};
  }
  const std::string& cmd = args[0];
  const Args rest = args.subspan(1);
  // Help and version words count only in first position; after a command word they reach that
  // command's arguments.
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out << usage_text() << std::flush;
    return {};
  }
  if (cmd == "-v" || cmd == "--version" || cmd == "version") {
    out << version_line() << std::flush;
    return {};
  }
  if (cmd == "claim") return cmdClaim(rest, out);
  // run is the only command that is not handed `out`.
  if (cmd == "run") return cmdRun(rest);
  if (cmd == "service") return cmdService(rest, out);
  if (cmd == "tunnel") return cmdTunnel(rest, out);
  if (cmd == "rotate") return cmdRotate(rest, out);
  if (cmd == "status") return cmdStatus(rest, out);
  return fail(Error::New("unknown command " + quote(cmd) + " (try `corvane-relay-agent help`)"));
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args;
  // argv[0] is skipped, so args[0] is the command word.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Status st = run(args, std::cout);
  // Standard output is flushed before any error is written, so the command's output comes first.
  std::cout.flush();
  if (!st) {
    write_stderr("corvane-relay-agent: " + st.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace crv::cli
