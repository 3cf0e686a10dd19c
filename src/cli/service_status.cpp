#include "cli/service_status.hpp"

namespace crv::cli {
// Replaced by the service layer's query once it is wired in.
Result<std::string> service_status_line() { return fail(Error::New("the service layer is not available yet")); }
}  // namespace crv::cli
