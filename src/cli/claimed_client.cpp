/*
 * Builds a control-plane client for a linked agent: loads the identity file, refuses one that is
 * not claimed, and copies its API base, agent ID and key plus the build version into the client,
 * returning both.
 */
#include "cli/claimed_client.hpp"

#include "crv/build_info.hpp"

namespace crv::cli {

Result<std::pair<agent::File, agent::Client>> claimedClient(std::string_view path) {
  auto file = agent::LoadFile(path);
  if (!file) return fail(file.error());
  if (!file->Claimed()) {
    return fail(errorf("this agent is not linked yet: run `corvane-relay-agent claim` (config {})", path));
  }
  agent::Client client;
  client.Base = file->apiBase();
  client.AgentID = file->AgentID;
  client.AgentKey = file->AgentKey;
  client.Version = std::string(build::version);
  return std::pair{std::move(*file), std::move(client)};
}

}  // namespace crv::cli
