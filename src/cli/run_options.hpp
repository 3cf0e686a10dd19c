// The run command's pieces: the engine's options and the agent function.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace crv::cli {

// The log threshold from CRV_RELAY_LOG_LEVEL (INFO when unset or unparsable).
int logLevel();

// The engine's options for an absolute identity-file path: version, the stderr
// logger, and plain TCP to nodes only when CRV_RELAY_INSECURE_PLAINTEXT is exactly "1"
// (logged as a warning).
agent::Options agentOptions(std::string configPath);

// The agent function: makes the engine and runs it until `stop` ends. The end by
// cancellation is success.
asio::awaitable<Status> runAgent(agent::Options opts, Context stop);

}  // namespace crv::cli
