// The service runtime against in-memory request and report queues.
#include "svc/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace crv::svc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// kRunning carries accepts = 5 so the tests can check that a Running report keeps the value it was
// given. The pending states leave accepts at its default.
const ServiceStatus kStartPending{.state = State::StartPending};
const ServiceStatus kRunning{.state = State::Running, .accepts = 5};
const ServiceStatus kStopPending{.state = State::StopPending};

// Takes reports only until try_pop comes back empty and never blocks. It returns what is queued at
// that moment, which may be nothing.
std::vector<ServiceStatus> drain(Queue<ServiceStatus>& q) {
  std::vector<ServiceStatus> out;
  while (auto s = q.try_pop()) out.push_back(*s);
  return out;
}

// An agent that runs until its stop signal, then ends with `on_stop`.
struct WaitingAgent {
  std::shared_ptr<std::promise<void>> stopped = std::make_shared<std::promise<void>>();
  crv::Status on_stop;
  AgentFunc fn() {
    // The init-captures copy the pointer and the current on_stop. A later change to on_stop does
    // not reach an agent function that was already made.
    return [stopped = stopped, end = on_stop](Context stop) -> crv::Status {
      std::promise<void> seen;
      // reg is kept in a local so the registration lasts through the wait below. The callback only
      // sets seen, and seen lives on this frame.
      auto reg = stop.on_cancel([&] { seen.set_value(); });
      seen.get_future().wait();
      // Set only after the cancel callback fires. A ready future therefore shows the agent saw its
      // stop signal.
      stopped->set_value();
      return end;
    };
  }
};

TEST(Execute, StopAndShutdownRequestsStopTheAgent) {
  // Both controls must end the agent in the same way. SCOPED_TRACE names the failing one by its
  // integer value.
  for (Control c : {Control::Stop, Control::Shutdown}) {
    SCOPED_TRACE(static_cast<int>(c));
    WaitingAgent agent;
    agent.on_stop = fail("context canceled");  // an error after a stop is not looked at
    auto stopped = agent.stopped->get_future();
    Handler h(agent.fn(), 10s);
    Queue<ChangeRequest> requests;
    Queue<ServiceStatus> reports;
    // The stop is queued before execute starts, so execute finds it right after reporting Running.
    requests.push({c, kRunning});
    // The agent returns an error here, yet the exit code stays {false, 0}. The agent's result
    // after a requested stop does not change the exit code.
    EXPECT_EQ(h.execute({}, requests, reports), (ExitCode{false, 0}));
    // wait_for(0s) does not wait. Ready here means the agent had already finished when execute
    // returned.
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::ready) << "execute waited for the agent";
    EXPECT_THAT(drain(reports), ElementsAre(kStartPending, kRunning, kStopPending));
  }
}

TEST(Execute, AgentEndingOnItsOwn) {
  struct Case {
    crv::Status result;
    ExitCode want;
    ServiceStatus final_report;
  };
  // In the error case the expected exit code is {true, 1}. stopped_report turns that into Stopped
  // with the Win32 code 1066 and service code 1.
  const std::vector<Case> cases = {
      {{}, {false, 0}, {.state = State::Stopped}},
      {fail("read agent.json: permission denied"),
       {true, 1},
       {.state = State::Stopped, .win32_exit_code = 1066, .service_exit_code = 1}},
  };
  for (const Case& c : cases) {
    // No requests are queued, so the only way execute returns is the agent returning. No
    // StopPending report is expected.
    Handler h([r = c.result](Context) { return r; });
    Queue<ChangeRequest> requests;
    Queue<ServiceStatus> reports;
    ExitCode got = h.execute({}, requests, reports);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(stopped_report(got), c.final_report);
    EXPECT_THAT(drain(reports), ElementsAre(kStartPending, kRunning));
  }
}

TEST(Execute, AnAgentThatIgnoresTheStopIsAbandonedAfterTheGrace) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto release_f = release->get_future().share();
  // The agent blocks on release_f and ignores its Context. Only the 20ms grace lets execute
  // return.
  Handler h(
      [release_f, finished](Context) -> crv::Status {
        release_f.wait();
        finished->set_value();
        return {};
      },
      20ms);
  Queue<ChangeRequest> requests;
  Queue<ServiceStatus> reports;
  requests.push({Control::Stop, kRunning});
  // Execute gives up after the grace and returns the normal stopped code while the agent's thread
  // is still blocked.
  EXPECT_EQ(h.execute({}, requests, reports), (ExitCode{false, 0}));
  EXPECT_THAT(drain(reports), ElementsAre(kStartPending, kRunning, kStopPending));
  // The abandoned agent can still deliver its result and end.
  auto done = finished->get_future();
  // The agent is released only after execute has returned. Waiting on done keeps the test alive
  // until the agent's thread has used the shared promises for the last time.
  release->set_value();
  done.wait();
}

TEST(Execute, InterrogateIsAnsweredWithTheCarriedStatusAndOtherRequestsAreIgnored) {
  WaitingAgent agent;
  auto stopped = agent.stopped->get_future();
  Handler h(agent.fn(), 10s);
  Queue<ChangeRequest> requests;
  Queue<ServiceStatus> reports;
  const ServiceStatus carried{.state = State::Running, .accepts = 5, .win32_exit_code = 7};
  // The carried status differs from kRunning in its Win32 code. The answer can then only come from
  // the request, not from an internal state.
  requests.push({Control::Interrogate, carried});
  requests.push({Control::Pause, kRunning});
  requests.push({Control::Continue, kRunning});
  // This thread consumes StartPending, Running and the interrogate answer. The final drain
  // therefore sees only what follows the stop.
  std::thread later([&] {
    // The stop comes only after the interrogate has been answered.
    reports.pop();
    reports.pop();
    auto answer = reports.pop();
    EXPECT_EQ(answer, carried);
    // This stop carries the same status, and the only report expected after it is StopPending.
    requests.push({Control::Stop, carried});
  });
  EXPECT_EQ(h.execute({}, requests, reports), (ExitCode{false, 0}));
  later.join();
  // Pause and Continue were queued between the interrogate and the stop. No report for them
  // appears.
  EXPECT_THAT(drain(reports), ElementsAre(kStopPending)) << "pause and continue changed nothing";
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::ready);
}

TEST(Execute, AStopWhileTheAgentIsStillStartingReachesIt) {
  // The agent looks at its stop signal only after execute has already been asked to
  // stop: the signal is already given then.
  auto go = std::make_shared<std::promise<void>>();
  auto go_f = go->get_future().share();
  // This is atomic because the agent's thread writes it while the test thread reads it after
  // execute returns.
  std::atomic<bool> saw_stop{false};
  Handler h(
      [go_f, &saw_stop](Context stop) -> crv::Status {
        go_f.wait();  // still "loading its configuration"
        std::promise<void> seen;
        // Registration happens only after cancellation was requested. The test expects the
        // callback to fire at once for an already-given stop.
        auto reg = stop.on_cancel([&] { seen.set_value(); });
        seen.get_future().wait();
        saw_stop = true;
        return {};
      },
      10s);
  Queue<ChangeRequest> requests;
  Queue<ServiceStatus> reports;
  // This thread pops StartPending and Running, requests a stop, and waits for StopPending. Only
  // then does it let the agent go on to register for the stop signal.
  std::thread stopper([&] {
    reports.pop();
    reports.pop();
    requests.push({Control::Stop, kRunning});
    reports.pop();  // stop pending
    go->set_value();
  });
  EXPECT_EQ(h.execute({}, requests, reports), (ExitCode{false, 0}));
  stopper.join();
  EXPECT_TRUE(saw_stop);
}

// Stands in for the platform dispatcher. started is what started_by_manager returns, and ran_name
// stays empty unless run is called.
class FakeDispatcher final : public Dispatcher {
 public:
  Result<bool> started = false;
  std::string ran_name;
  std::vector<ServiceStatus> reported;
  crv::Status run_error;

  Result<bool> started_by_manager() override { return started; }

  // Runs execute on a thread of its own, as the platform's dispatcher does, sends a
  // stop once running is reported, and reports the final state.
  crv::Status run(std::string_view name, Handler& h) override {
    ran_name = name;
    // A failing run_error is returned before execute starts, which lets a test check how a
    // dispatcher failure comes back.
    if (!run_error) return run_error;
    Queue<ChangeRequest> requests;
    Queue<ServiceStatus> reports;
    ExitCode code;
    // The Handler is run on its own thread. code is written there and read only after join.
    std::thread t([&] { code = h.execute({"CorvaneRelayAgent"}, requests, reports); });
    ServiceStatus last;
    // Copies every report up to and including the first Running. The stop is then sent with that
    // last status.
    do {
      last = reports.pop();
      reported.push_back(last);
    } while (last.state != State::Running);
    requests.push({Control::Stop, last});
    t.join();
    // Collects whatever execute queued after the stop, such as StopPending, before adding the
    // final Stopped report built from the exit code.
    for (auto s = reports.try_pop(); s; s = reports.try_pop()) reported.push_back(*s);
    reported.push_back(stopped_report(code));
    return {};
  }
};

TEST(RunService, FromAConsoleReturnsFalseAndRunsNothing) {
  FakeDispatcher d;
  bool called = false;
  // started is false, so run_service must answer false without calling the dispatcher or the
  // agent.
  auto r = run_service([&](Context) -> crv::Status { called = true; return {}; }, d, "svc");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(called);
  EXPECT_EQ(d.ran_name, "");
}

TEST(RunService, ThisBuildNeverRunsUnderADispatcher) {
  bool called = false;
  // Without a dispatcher argument, run_service uses its built-in dispatcher. This test expects
  // that dispatcher never to report a start by the manager.
  auto r = run_service([&](Context) -> crv::Status { called = true; return {}; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(called);
}

TEST(RunService, AFailedParentTestIsReturned) {
  FakeDispatcher d;
  const Error e = Error::New("query parent process: access denied");
  // The error from started_by_manager must come back unchanged, as the error of run_service. is()
  // checks it against the very same Error.
  d.started = fail(e);
  auto r = run_service([](Context) -> crv::Status { return {}; }, d, "svc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), e));
  EXPECT_EQ(d.ran_name, "");
}

TEST(RunService, UnderTheManagerRunsTheServiceUntilStopped) {
  FakeDispatcher d;
  d.started = true;
  WaitingAgent agent;
  // The name passed here reaches Dispatcher::run. ran_name records it.
  auto r = run_service(agent.fn(), d, "CorvaneRelayAgent", 10s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(d.ran_name, "CorvaneRelayAgent");
  EXPECT_THAT(d.reported, ElementsAre(kStartPending, kRunning, kStopPending, ServiceStatus{.state = State::Stopped}));

  // The second run reuses d, and run_error now fails. run_service must hand that error back as its
  // own.
  d.run_error = fail("The service process could not connect to the service controller.");
  auto failed = run_service(agent.fn(), d, "CorvaneRelayAgent", 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The service process could not connect to the service controller.");
}

TEST(Queue, WakerSeesPushesFromEitherQueue) {
  Queue<int> a;
  Queue<std::string> b;
  Waker w;
  // Both watches share one Waker, so a push to either queue ends w.wait().
  Watch<int> wa(a, w);
  Watch<std::string> wb(b, w);
  std::thread t([&] { b.push("x"); });
  w.wait();
  t.join();
  EXPECT_EQ(b.try_pop(), "x");
  EXPECT_EQ(a.try_pop(), std::nullopt);
  // The deadline is 1ms away and a is empty, so pop_until gives up and returns nullopt instead of
  // blocking.
  EXPECT_EQ(a.pop_until(Clock::now() + 1ms), std::nullopt);
}

}  // namespace
}  // namespace crv::svc
