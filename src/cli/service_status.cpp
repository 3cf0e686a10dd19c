/*
 * Forwards to svc::status, so both status commands print one line.
 */
#include "cli/service_status.hpp"

#include "svc/control.hpp"

namespace crv::cli {
Result<std::string> service_status_line() { return svc::status(); }
}  // namespace crv::cli
