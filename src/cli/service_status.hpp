// The service's status line, as `status` and `service status` print it.
#pragma once

#include <string>

#include "base/error.hpp"

namespace crv::cli {
Result<std::string> service_status_line();
}  // namespace crv::cli
