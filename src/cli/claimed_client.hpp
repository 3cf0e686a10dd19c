// Loading the identity file and making a control-plane client with its credentials.
#pragma once

#include <string_view>
#include <utility>

#include "agent/client.hpp"
#include "agent/identity.hpp"
#include "base/error.hpp"

namespace crv::cli {

// Loads the identity file at `path` (errors unchanged), refuses an agent that is not
// linked, and returns the record with a client for its API base and credentials.
Result<std::pair<agent::File, agent::Client>> claimedClient(std::string_view path);

}  // namespace crv::cli
