// The control session with a relay node: its node error, its serialised writer and the
// helpers around one session. The session itself is Agent::session (session.cpp).
//
// Thread safety: ServerError is a value. A SessionWriter and a Watchdog belong to the
// executor of their connection: call them from coroutines running there (the engine
// runs one io_context on one thread).
#pragma once

#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>

#include "agent/node_stream.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "protocol/message.hpp"

namespace crv::agent {

// A node's refusal: an "error" message on the control connection, or any reply other
// than "attached" to an attach. Its text is "node error <code>: <msg>".
struct ServerError {
  std::string code;
  std::string msg;
  std::string text() const { return "node error " + code + ": " + msg; }
};

// The error value of a ServerError (its text, with the record as its kind).
Error server_error(std::string code, std::string msg);

// The hello the agent opens a session with.
protocol::Message hello_message(const std::string& token, const std::string& agent_id,
                                const std::string& agent_version);

// "unexpected reply %q to hello".
Error unexpected_reply(const std::string& type);

// "node is restarting: %s".
Error node_restarting(const std::string& message);

// A deadline on a connection, in the manner of a socket deadline: when it passes
// before it is cleared or re-armed, the connection is closed, so that the operation in
// progress fails; expired() then tells the caller to report a time-out.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::shared_ptr<NodeStream> conn);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(Duration d);
  void clear();
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The "i/o timeout" error of an operation whose deadline passed.
Error io_timeout(const char* op);

// Writes whole control messages on one connection, one at a time in the order they
// were asked for, each within the write deadline. A write whose deadline passes closes
// the connection (a half-written line cannot be taken back), and every later write
// fails. Shared by the session and every open task it started; outlives the session.
class SessionWriter : public std::enable_shared_from_this<SessionWriter> {
 public:
  SessionWriter(asio::any_io_executor ex, std::shared_ptr<NodeStream> conn, Duration write_deadline);

  asio::awaitable<Status> write(protocol::Message m);

 private:
  std::shared_ptr<NodeStream> conn_;
  Duration deadline_;
  // Capacity one: holding the one slot is holding the write lock.
  asio::experimental::channel<void(asio::error_code, bool)> lock_;
  Error broken_;
  Watchdog watchdog_;
};

}  // namespace crv::agent
