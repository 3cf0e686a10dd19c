/*
 * Starts a child program with posix_spawn as the leader of its own process group, with fresh
 * stdin, stdout and stderr pipes, an environment built from Env and reset signal state, and hands
 * a shared State to the Child handle. One reader thread per child polls the pipes: it feeds stdin
 * and appends stdout and stderr under the mutex, notifying the condition variable so wait_for and
 * the accessors see output as it arrives. wait polls waitid without reaping until the child ends
 * or the deadline passes, kills the whole group, reaps, gives the pipes a short grace to close,
 * then wakes and joins the reader and caches the ProcessResult. The destructor runs wait with a
 * zero timeout when no result is cached yet.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

// The process environment, which build_env copies when Env::inherit is set.
extern char** environ;

namespace crv::test {
namespace {

// Move-only owner of one descriptor; -1 means empty, and reset closes at most once, so moved-from
// and destroyed objects never close a number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// O_CLOEXEC keeps every pipe end out of the child. The dup2 file actions place copies at 0, 1 and
// 2 without that flag, so only those three survive the exec.
bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// The map lets overrides win over inherited values and sorts the result by name. Entries without
// '=' are skipped, and nullopt erases a name. Example: inherited PATH=/bin and HOME=/h, with vars
// {HOME: nullopt, X: "1"}, gives {"PATH=/bin", "X=1"}.
std::vector<std::string> build_env(const Env& env) {
  std::map<std::string, std::string> vars;
  if (env.inherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : env.vars) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into the strings of v, so v must outlive the result and stay unchanged; the
// trailing nullptr ends the list as exec expects.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Shared through a shared_ptr so a moved Child keeps it. The reader thread holds a raw pointer,
// which stays valid because wait joins the thread before the last owner can go away.
struct Child::State {
  pid_t pid = -1;
  Fd in_w, out_r, err_r;
  Fd wake_r, wake_w;  // wakes the reader thread to give up on the pipes
  std::string stdin_data;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool out_eof = false, err_eof = false;
  bool reaped = false;
  std::optional<ProcessResult> result;
  std::thread reader;

  // Drains stdout and stderr (and feeds stdin) until both pipes end or we are woken.
  void read_loop() {
    // A child that closes its stdin early must not kill the test with SIGPIPE: the
    // signal of a failed write goes to the writing thread, and here it is blocked.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    std::size_t written = 0;
    // With nothing to send, the write end closes at once and the child reads end of stream
    // immediately.
    if (stdin_data.empty()) in_w.reset();
    char buf[65536];
    for (;;) {
      pollfd fds[4];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (out_r.fd >= 0) fds[out_i = n++] = {out_r.fd, POLLIN, 0};
      if (err_r.fd >= 0) fds[err_i = n++] = {err_r.fd, POLLIN, 0};
      if (in_w.fd >= 0) fds[in_i = n++] = {in_w.fd, POLLOUT, 0};
      // The loop ends only when both output pipes have ended; a pending stdin write alone does not
      // keep it going.
      if (out_i < 0 && err_i < 0) break;
      const int wake_i = n;
      fds[n++] = {wake_r.fd, POLLIN, 0};
      // No timeout: only pipe activity or a byte on the wake pipe ends this wait.
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[wake_i].revents != 0) break;
      if (in_i >= 0 && fds[in_i].revents != 0) {
        const ssize_t w = ::write(in_w.fd, stdin_data.data() + written, stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A hard error such as EPIPE, from a child that closed its stdin, abandons the rest of the
        // data so the write end gets closed below.
        if (w < 0 && errno != EINTR && errno != EAGAIN) written = stdin_data.size();
        if (written == stdin_data.size()) in_w.reset();
      }
      for (auto [idx, fd, text, eof] : {std::tuple{out_i, &out_r, &out, &out_eof}, std::tuple{err_i, &err_r, &err, &err_eof}}) {
        if (idx < 0 || fds[idx].revents == 0) continue;
        const ssize_t r = ::read(fd->fd, buf, sizeof buf);
        // An interrupted read skips this pipe for now; the next poll reports it again.
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu);
        if (r > 0) {
          text->append(buf, static_cast<std::size_t>(r));
        } else {
          // A read of 0 bytes or an error ends that pipe: it is closed, so it drops out of later
          // polls.
          fd->reset();
          *eof = true;
        }
        cv.notify_all();
      }
    }
    // Whatever ended the loop (wake, poll error or both pipes), both streams now count as ended,
    // so waiters in wait_for return instead of running out their timeout.
    std::lock_guard lock(mu);
    out_eof = err_eof = true;
    cv.notify_all();
  }

  void stop_reader() {
    if (!reader.joinable()) return;
    const char c = 1;
    (void)!::write(wake_w.fd, &c, 1);
    reader.join();
  }
};

Child::Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  // A moved-from Child has no state and does nothing.
  if (!s_) return;
  if (!s_->result) wait(0ms);  // kills the group, reaps, joins
}

Result<Child> Child::start(const std::vector<std::string>& argv_in, SpawnOptions opts) {
  if (argv_in.empty()) return fail("start process: empty argument list");
  auto s = std::make_shared<State>();
  Fd in_r, out_w, err_w;
  // On any failure the pipes already made are closed by their Fd owners as this function returns.
  if (!make_pipe(in_r, s->in_w) || !make_pipe(s->out_r, out_w) || !make_pipe(s->err_r, err_w) ||
      !make_pipe(s->wake_r, s->wake_w)) {
    return fail(Error::FromErrno("pipe2", ""));
  }
  // Our end of stdin never blocks the reader thread.
  ::fcntl(s->in_w.fd, F_SETFL, ::fcntl(s->in_w.fd, F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  // posix_spawn_file_actions_addchdir_np is a glibc extension; the child changes directory before
  // the exec.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Empty mask, default disposition for every signal, and process group 0, which makes the child
  // the leader of a new group whose id is its pid, so kill(-pid) reaches it and its helpers.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // Copied because c_array needs non-const character data.
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envs = build_env(opts.env);
  auto c_argv = c_array(argv);
  auto c_env = c_array(envs);
  pid_t pid = -1;
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, c_argv.data(), c_env.data())
                     : ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so rc is passed on.
  if (rc != 0) return fail(Error::FromErrno("posix_spawn", argv[0], rc));

  s->pid = pid;
  s->stdin_data = std::move(opts.stdin_data);
  // in_r, out_w and err_w close here: the child holds the only copies.
  s->reader = std::thread([st = s.get()] { st->read_loop(); });
  return Child(std::move(s));
}

pid_t Child::pid() const { return s_->pid; }

// True until wait has reaped the child; a child that has exited but not been reaped still counts
// as running.
bool Child::running() const {
  std::lock_guard lock(s_->mu);
  return !s_->reaped;
}

bool Child::signal(int sig) {
  if (!running()) return false;
  return ::kill(s_->pid, sig) == 0;
}

void Child::kill() {
  if (running()) ::kill(-s_->pid, SIGKILL);
}

// Checking the needle again after the wait gives true when it arrived together with end of stream,
// and false on timeout or end without it.
bool Child::wait_for(Stream which, std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  const std::string& text = which == Stream::Out ? s_->out : s_->err;
  const bool& eof = which == Stream::Out ? s_->out_eof : s_->err_eof;
  s_->cv.wait_for(lock, timeout, [&] { return text.find(needle) != std::string::npos || eof; });
  return text.find(needle) != std::string::npos;
}

std::string Child::out() const {
  std::lock_guard lock(s_->mu);
  return s_->out;
}

std::string Child::err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  if (s_->result) return *s_->result;
  ProcessResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wait for the end without reaping (WNOWAIT): while the leader is an unreaped
  // zombie its group id cannot be reused, so killing the group stays safe.
  for (;;) {
    siginfo_t info{};
    // With WNOHANG, a child that has not ended yet leaves si_pid at 0, so only a matching pid
    // means it ended.
    const int w = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == s_->pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // A zero timeout, as the destructor passes, kills without reporting timed_out.
      r.timed_out = timeout > 0ms;
      ::kill(-s_->pid, SIGKILL);
      break;
    }
    // Polling keeps this free of SIGCHLD handlers that would disturb the test.
    std::this_thread::sleep_for(2ms);
  }
  // Helpers the child left behind in its group go too.
  ::kill(-s_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(s_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::unique_lock lock(s_->mu);
    s_->reaped = true;
    // Grandchildren may still hold the pipes; give the output a short while to end.
    s_->cv.wait_for(lock, 2s, [&] { return s_->out_eof && s_->err_eof; });
  }
  s_->stop_reader();
  // exit_code keeps -1 when a signal ended the child.
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  std::lock_guard lock(s_->mu);
  r.out = s_->out;
  r.err = s_->err;
  s_->result = r;
  return r;
}

// A start failure becomes exit_code 127 with the error message in err, so callers always get a
// ProcessResult.
ProcessResult run_process(const std::vector<std::string>& argv, const Env& env, std::string_view stdin_data,
                          std::chrono::milliseconds timeout) {
  auto child = Child::start(argv, SpawnOptions{.env = env, .stdin_data = std::string(stdin_data)});
  if (!child) {
    ProcessResult r;
    r.exit_code = 127;
    r.err = child.error().message();
    return r;
  }
  return child->wait(timeout);
}

}  // namespace crv::test
