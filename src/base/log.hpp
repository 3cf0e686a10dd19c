// The text log: one line of key=value pairs per event, written to standard error.
//
//   time=2026-12-15T07:13:27.123+01:00 level=INFO msg="agent starting" agent=abc version=1.0.0
//
// The time is local, RFC 3339 with exactly three fractional digits (truncated) and
// the zone offset, or Z at offset zero. Levels are DEBUG (-4), INFO (0), WARN (4) and
// ERROR (8); a level in between is the name below it with a signed offset ("INFO+2",
// "DEBUG-2"). The message and every value are written bare unless they are empty or
// contain a blank, '=', '"', or a control, non-printing or invalid UTF-8 character;
// then they are quoted with quote() (base/quote.hpp).
//
// Thread safety: a Logger is immutable after construction and may be shared by any
// number of threads (it is handed around as std::shared_ptr<Logger>). Each event is
// formatted into one buffer and handed to the sink as one whole line under a lock, so
// lines never interleave; the default sink writes the line with one write(2) call on
// file descriptor 2 (repeated only if the system writes less than the whole line).
// An event below the threshold costs one comparison.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"  // crv::Duration
#include "base/error.hpp"

namespace crv {

inline constexpr int LevelDebug = -4;
inline constexpr int LevelInfo = 0;
inline constexpr int LevelWarn = 4;
inline constexpr int LevelError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or the name below with an offset ("INFO+2").
std::string level_name(int level);

// A level name in any letter case, optionally followed directly by a sign and a
// decimal integer that is added to it: "debug", "Warn", "error+1", "INFO-4".
// Anything else (also an offset that leaves the int range) gives nullopt.
std::optional<int> parse_level(std::string_view text);

// The threshold from CRV_RELAY_LOG_LEVEL: "info" when it is empty; LevelInfo,
// silently, when it does not parse.
int log_level_from_env();

// One attribute of an event: its key and its value's text (not yet quoted).
struct Attr {
  std::string key;
  std::string value;
};

// Attribute makers. Texts are kept as they are; integers in decimal; booleans as
// true/false; durations as duration text ("1m30s"); errors as their message ("<nil>"
// for the empty error); lists of texts as "[a b c]".
Attr attr(std::string key, std::string_view value);
Attr attr(std::string key, const char* value);
Attr attr(std::string key, const std::string& value);
Attr attr(std::string key, std::int64_t value);
Attr attr(std::string key, std::uint64_t value);
Attr attr(std::string key, Duration value);
Attr attr(std::string key, const Error& value);
Attr attr(std::string key, std::span<const std::string> list);
Attr attr(std::string key, const std::vector<std::string>& list);
// Booleans only; a pointer or number never converts to bool here.
template <class T>
  requires std::same_as<T, bool>
Attr attr(std::string key, T value) {
  return Attr{std::move(key), value ? "true" : "false"};
}
// Other integer types, through the 64-bit makers.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t> &&
           !std::same_as<T, char>)
Attr attr(std::string key, T value) {
  if constexpr (std::is_signed_v<T>) {
    return attr(std::move(key), static_cast<std::int64_t>(value));
  } else {
    return attr(std::move(key), static_cast<std::uint64_t>(value));
  }
}

// The moment of an event: the instant and the local zone's offset from UTC then.
struct LogTime {
  std::chrono::system_clock::time_point when;
  int utc_offset_seconds = 0;
};

// "2026-12-15T07:13:27.123+01:00"; "...Z" at offset zero.
std::string format_log_time(const LogTime& t);
// The current time with the local zone's offset.
LogTime local_now();

// The line of one event (with its final line end), as a Logger writes it.
std::string format_log_line(const LogTime& t, int level, std::string_view msg, std::span<const Attr* const> attrs);

// Writes text to standard error (fd 2) in one write call, retrying only the rest of a
// short write and interrupted calls. Errors are ignored: there is nowhere to report them.
void write_stderr(std::string_view text);

class Logger {
 public:
  // Receives one whole line (ending in "\n") per event.
  using Sink = std::function<void(std::string_view line)>;
  using ClockFn = std::function<LogTime()>;

  // A logger with this threshold. An empty sink writes to standard error; an empty
  // clock reads the local time.
  explicit Logger(int level = LevelInfo, Sink sink = {}, ClockFn clock = {});

  int level() const { return level_; }
  bool enabled(int level) const { return level >= level_; }

  template <class... A>
  void log(int level, std::string_view msg, const A&... attrs) {
    if (level < level_) return;
    const std::array<const Attr*, sizeof...(A)> list{&attrs...};
    write(level, msg, list);
  }
  template <class... A>
  void debug(std::string_view msg, const A&... attrs) {
    log(LevelDebug, msg, attrs...);
  }
  template <class... A>
  void info(std::string_view msg, const A&... attrs) {
    log(LevelInfo, msg, attrs...);
  }
  template <class... A>
  void warn(std::string_view msg, const A&... attrs) {
    log(LevelWarn, msg, attrs...);
  }
  template <class... A>
  void error(std::string_view msg, const A&... attrs) {
    log(LevelError, msg, attrs...);
  }

  // For attributes gathered at run time.
  void log_attrs(int level, std::string_view msg, std::span<const Attr> attrs);

 private:
  void write(int level, std::string_view msg, std::span<const Attr* const> attrs);

  const int level_;
  const Sink sink_;
  const ClockFn clock_;
  std::mutex mu_;  // one line at a time into the sink
};

// A logger with the threshold of log_level_from_env() writing to standard error.
std::shared_ptr<Logger> make_stderr_logger();

}  // namespace crv
