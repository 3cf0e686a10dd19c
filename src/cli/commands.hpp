// The commands the entry point dispatches to. Each takes the arguments after its
// command word; all but run also take the writer for their normal output (standard
// output). They return an error instead of printing it; the entry point prints it.
//
// Thread safety: called once, from the main thread.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.hpp"

namespace crv::cli {

using Args = std::span<const std::string>;

Status cmdClaim(Args args, std::ostream& out);
Status cmdRun(Args args);
Status cmdService(Args args, std::ostream& out);
Status cmdTunnel(Args args, std::ostream& out);
Status cmdRotate(Args args, std::ostream& out);
Status cmdStatus(Args args, std::ostream& out);

}  // namespace crv::cli
