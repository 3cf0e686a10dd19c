// Running programs from tests: the built binary, fake system tools, test peers.
//
// Two ways:
//
//   // Run to completion (killed after the timeout) and collect everything.
//   auto r = crv::test::run_process({CRV_AGENT_BINARY, "version"}, env);
//   EXPECT_EQ(r.exit_code, 0);  EXPECT_EQ(r.out, "...");  EXPECT_EQ(r.err, "");
//
//   // Start a long-running child, watch its output, stop it.
//   auto child = crv::test::Child::start({CRV_AGENT_BINARY, "run"}, {.env = env});
//   ASSERT_TRUE(child) << child.error().message();
//   ASSERT_TRUE(child->wait_for(crv::test::Stream::Err, "tunnel online", 10s));
//   child->signal(SIGINT);
//   auto r = child->wait(10s);   // exit status and all output
//
// The child gets fresh pipes for stdin, stdout and stderr (nothing else of the test
// process leaks into it), default signal dispositions and an empty signal mask, and
// is the leader of its own process group: a timeout or the destructor kills the whole
// group with SIGKILL, so helpers the child started die with it. stdin receives the
// given bytes and is then closed. Output is drained continuously by a thread of the
// Child, so a chatty child never blocks on a full pipe.
//
// The environment is the test's own plus the overrides of Env (or only the overrides
// with inherit = false).
//
// Timeouts are safety nets for a hung child, not part of what a test asserts.
//
// Thread safety: a Child is used by one test thread; its output accessors may be
// called while the child runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace crv::test {

using namespace std::chrono_literals;

struct Env {
  bool inherit = true;                                     // start from the test's environment
  std::map<std::string, std::optional<std::string>> vars;  // nullopt: removed

  Env& set(std::string key, std::string value) {
    vars[std::move(key)] = std::move(value);
    return *this;
  }
  Env& unset(std::string key) {
    vars[std::move(key)] = std::nullopt;
    return *this;
  }
};

struct SpawnOptions {
  Env env;
  std::string stdin_data;  // written to the child's stdin, which is then closed
  std::string cwd;         // empty: the test's current directory
};

struct ProcessResult {
  int exit_code = -1;    // the exit status, or -1 when ended by a signal
  int term_signal = 0;   // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed by the helper after the timeout
  std::string out;       // everything written to stdout
  std::string err;       // everything written to stderr
};

enum class Stream { Out, Err };

class Child {
 public:
  // Starts argv[0] (looked up in PATH when it has no '/').
  static Result<Child> start(const std::vector<std::string>& argv, SpawnOptions opts = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // kills the process group if still running, reaps, joins the reader

  pid_t pid() const;
  bool running() const;

  // Sends a signal to the child alone (not its group). False once it has been reaped.
  bool signal(int sig);
  // Sends SIGKILL to the whole group.
  void kill();

  // Waits until the stream's output so far contains `needle`; false on timeout or when
  // the stream ended without it.
  bool wait_for(Stream s, std::string_view needle, std::chrono::milliseconds timeout = 30s);

  // The output so far.
  std::string out() const;
  std::string err() const;

  // Waits for the child to end; after the timeout kills the group and reports
  // timed_out. Collects all output (grandchildren holding the pipes get at most a
  // short grace period). Calling it again returns the same result.
  ProcessResult wait(std::chrono::milliseconds timeout = 30s);

 private:
  struct State;
  explicit Child(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Starts the program, waits up to `timeout`, and returns its exit status and output.
// A failure to start is reported as exit_code 127 and the reason in err.
ProcessResult run_process(const std::vector<std::string>& argv, const Env& env = {}, std::string_view stdin_data = {},
                          std::chrono::milliseconds timeout = 30s);

}  // namespace crv::test
