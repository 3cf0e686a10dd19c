// The log's two contacts with the system: the local zone offset and standard error.
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"

namespace crv {

LogTime local_now() {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm tm{};
  int offset = 0;
  if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  return LogTime{now, offset};
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace crv
