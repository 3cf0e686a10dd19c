/*
 * Runs an external program without a shell and collects what it writes: look_path resolves a bare
 * name through PATH, run_program spawns it with stdin from /dev/null and stdout and stderr on two
 * pipes, drains both, then reaps it. Fd and FileActions tie the descriptors and the spawn action
 * list to scope, so each early return closes them.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "platform/process.hpp"
#include "svc/posix/systemd.hpp"

extern char** environ;

namespace crv::svc {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // The descriptor held before is closed first, so assigning over an open Fd does not leak it.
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

Status make_pipe(Fd& r, Fd& w) {
  int p[2];
  // O_CLOEXEC keeps the pipe ends out of the child; only the copies that dup2 puts on 1 and 2
  // survive the exec, since dup2's new descriptor does not inherit the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::FromErrno("pipe", ""));
  r = Fd(p[0]);
  w = Fd(p[1]);
  return {};
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

Result<std::string> look_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = platform::getenv("PATH");
  std::size_t pos = 0;
  // Uses <= so an empty element after a final ':' is still tried; an empty element means the
  // current directory, e.g. PATH "/bin::/usr/bin" tries "./name" second, and an empty PATH tries
  // only "./name".
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > pos ? path.substr(pos, end - pos) : std::string(".");
    candidate.append("/").append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    pos = end + 1;
  }
  return fail(errorf("exec: \"{}\": executable file not found in $PATH", name));
}

Result<ProgramOutput> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("run: no program");
  auto prog = look_path(argv[0]);
  if (!prog) return fail(prog.error());

  Fd out_r, out_w, err_r, err_w;
  if (auto st = make_pipe(out_r, out_w); !st) return fail(st.error());
  if (auto st = make_pipe(err_r, err_w); !st) return fail(st.error());

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err_w.fd, 2);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog->c_str(), &fa.fa, nullptr, args.data(), environ);
  if (rc != 0) return fail(Error::FromErrno("fork/exec", *prog, rc));
  // The parent's write ends must close here: while they stay open the pipes never reach end of
  // file and the poll loop below would not end.
  out_w.reset();
  err_w.reset();

  // Both pipes are drained together so a chatty child never blocks on a full one.
  ProgramOutput res;
  std::array<pollfd, 2> fds{pollfd{out_r.fd, POLLIN, 0}, pollfd{err_r.fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&res.out, &res.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::FromErrno("wait", *prog));
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by a signal reports minus its number, e.g. -9 for SIGKILL.
    res.exit_code = -WTERMSIG(status);
  }
  return res;
}

}  // namespace crv::svc
