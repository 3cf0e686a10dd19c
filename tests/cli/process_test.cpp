// The test helper that runs programs (tests/support/process.hpp), which the
// end-to-end tests rely on.
#include "support/process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace crv::test {
namespace {

// The 30 s default bounds any script that hangs.
ProcessResult sh(const std::string& script, const Env& env = {}, std::string_view in = {},
                 std::chrono::milliseconds timeout = 30s) {
  return run_process({"/bin/sh", "-c", script}, env, in, timeout);
}

TEST(Process, StatusAndBothStreams) {
  // A normal exit reports its status with term_signal 0, and the two streams are captured
  // separately.
  auto r = sh("printf 'out'; printf 'err' >&2; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(Process, StdinIsFedAndClosed) {
  // cat ends only at end of input, so "done" appearing proves stdin was closed after the data was
  // written.
  auto r = sh("cat; echo done", {}, "line one\nline two\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "line one\nline two\ndone\n");
}

TEST(Process, ChildIgnoringStdinDoesNotHurt) {
  // One MiB is more than a pipe buffer holds on common systems, so writes to a child that closed
  // stdin fail. The run must still return the child's normal result.
  std::string big(1 << 20, 'x');
  auto r = sh("exec 0<&-; echo ok", {}, big);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok\n");
}

TEST(Process, LargeOutputDoesNotBlock) {
  // Large output on both streams at once would stall if one pipe were drained only after the other
  // finished.
  auto r = sh("head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(Process, Environment) {
  Env env;
  // set and unset chain on the same Env. With inheritance on by default, the test's own CRV_T2
  // still reaches the child while HOME is removed.
  env.set("CRV_T1", "one").unset("HOME");
  ::setenv("CRV_T2", "inherited", 1);
  auto r = sh("echo \"$CRV_T1|$CRV_T2|${HOME-unset}\"", env);
  EXPECT_EQ(r.out, "one|inherited|unset\n");
  Env bare;
  // With inheritance off, the child sees only the variables set here.
  bare.inherit = false;
  bare.set("ONLY", "1");
  r = run_process({"/usr/bin/env"}, bare);
  EXPECT_EQ(r.out, "ONLY=1\n");
}

TEST(Process, StartFailure) {
  // A program that cannot start reports 127 with its path in err, as a shell does for a missing
  // command.
  auto r = run_process({"/nonexistent/program"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos);
}

// A hung child is killed at the timeout, with the helpers it started.
TEST(Process, TimeoutKillsTheGroup) {
  // The shell waits on a background sleep. At 300 ms both are killed with SIGKILL, and output
  // already written is kept.
  auto r = sh("sleep 60 & echo started; wait", {}, {}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(Process, LongRunningChildSignalled) {
  // The trap turns SIGTERM into exit 7. "ready" prints after the trap is set, so a signal sent
  // after seeing it cannot arrive too early.
  auto child = Child::start({"/bin/sh", "-c", "trap 'echo got-term; exit 7' TERM; echo ready >&2; while :; do sleep 0.01; done"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE(child->wait_for(Stream::Err, "ready", 10s));
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(child->signal(SIGTERM));
  auto r = child->wait(10s);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "got-term\n");
  EXPECT_FALSE(child->running());
  // Once the child has been reaped, signal reports failure, and wait returns the stored result
  // again.
  EXPECT_FALSE(child->signal(SIGTERM));
  EXPECT_EQ(child->wait().exit_code, 7);  // the same result again
}

TEST(Process, WaitForGivesUpWhenTheStreamEnds) {
  auto child = Child::start({"/bin/sh", "-c", "echo something"});
  ASSERT_TRUE(child.has_value());
  // The child exits without printing the text, so wait_for returns false when the stream closes
  // instead of waiting the full 30 s.
  EXPECT_FALSE(child->wait_for(Stream::Out, "never printed", 30s));
  EXPECT_EQ(child->wait().out, "something\n");
}

TEST(Process, DestructorKillsARunningChild) {
  pid_t pid;
  {
    auto child = Child::start({"/bin/sh", "-c", "sleep 60"});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // kill with signal 0 only tests existence; -1 means the destructor killed the child and also
  // reaped it.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: no such process
}

TEST(Process, KillEndsTheChild) {
  // .cwd sets the child's working directory; kill() ends the child with SIGKILL, as term_signal
  // then shows.
  auto child = Child::start({"/bin/sh", "-c", "sleep 60"}, {.cwd = "/"});
  ASSERT_TRUE(child.has_value());
  child->kill();
  auto r = child->wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

}  // namespace
}  // namespace crv::test
