/*
 * POSIX implementations of process facts and settings: environment lookup, ignored SIGPIPE and
 * SIGXFSZ, raising the open-file soft limit, the root check, the host name and the program path
 * read from /proc/self/exe.
 */
#include "platform/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>

namespace crv::platform {

std::string getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_limit_signal() { ::signal(SIGXFSZ, SIG_IGN); }

void raise_open_files_limit() {
  rlimit rl{};
  // Nothing changes when the query fails or the soft limit already reaches the hard one; a
  // setrlimit refusal is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

bool is_elevated() { return ::geteuid() == 0; }

Result<std::string> hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back in a zeroed buffer, so even a truncated name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(Error::FromErrno("gethostname", ""));
  return std::string(buf);
}

Result<std::string> executable_path() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return fail(Error::FromErrno("readlink", "/proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace crv::platform
