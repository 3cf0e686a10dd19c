/*
 * Formats log events into single text lines and hands them to a sink. format_log_line builds each
 * line from format_log_time, level_name and append_text; append_text leaves a text bare or passes
 * it to append_quoted when needs_quoting asks for it. parse_level reverses level_name and gives
 * log_level_from_env the threshold that make_stderr_logger uses. Logger keeps its threshold, sink
 * and clock fixed from construction. log_attrs and the header's log templates filter by level
 * first and then meet in write, the one place that takes the mutex.
 */
#include "base/log.hpp"

#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/duration.hpp"
#include "base/quote.hpp"

namespace crv {
namespace {

// Bytes below 0x80 are judged one at a time without decoding. The rest go through decode_rune, so
// an invalid byte (kRuneError with size 1) or a code point that is_print rejects forces quoting. A
// backslash alone does not.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    const auto [r, size] = decode_rune(s);
    if ((r == kRuneError && size == 1) || !is_print(r)) return true;
    s.remove_prefix(size);
  }
  return false;
}

void append_text(std::string& out, std::string_view s) {
  if (needs_quoting(s)) {
    append_quoted(out, s);
  } else {
    out += s;
  }
}

void append_int(std::string& out, long long v) {
  // 24 bytes hold any long long: at most 19 digits and a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Always two digits; callers pass 0 to 99, e.g. 7 gives "07".
void append_2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Picks the highest named level not above the value and appends the difference; to_chars supplies
// a minus sign, the code only the plus. E.g. 2 gives "INFO+2", -6 gives "DEBUG-2", 8 gives
// "ERROR".
std::string level_name(int level) {
  std::string_view base;
  int offset;
  if (level < LevelInfo) {
    base = "DEBUG";
    offset = level - LevelDebug;
  } else if (level < LevelWarn) {
    base = "INFO";
    offset = level - LevelInfo;
  } else if (level < LevelError) {
    base = "WARN";
    offset = level - LevelWarn;
  } else {
    base = "ERROR";
    offset = level - LevelError;
  }
  std::string out(base);
  if (offset > 0) out.push_back('+');
  if (offset != 0) append_int(out, offset);
  return out;
}

std::optional<int> parse_level(std::string_view text) {
  std::string_view name = text;
  long long offset = 0;
  // The first '+' or '-' splits the name from the offset, so "warn+1" gives 4 + 1 = 5. The
  // magnitude is read unsigned, so "info+-2", an empty number or trailing characters fail. The cap
  // of INT_MAX + 1 admits "-2147483648", and the sum is range-checked below.
  if (const auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    std::string_view num = text.substr(i);
    const bool neg = num[0] == '-';
    num.remove_prefix(1);
    if (num.empty()) return std::nullopt;
    unsigned long long mag = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), mag);
    if (ec != std::errc() || p != num.data() + num.size() || mag > static_cast<unsigned long long>(INT_MAX) + 1) {
      return std::nullopt;
    }
    offset = neg ? -static_cast<long long>(mag) : static_cast<long long>(mag);
  }
  const std::string upper = ascii_upper(name);
  long long base;
  if (upper == "DEBUG") {
    base = LevelDebug;
  } else if (upper == "INFO") {
    base = LevelInfo;
  } else if (upper == "WARN") {
    base = LevelWarn;
  } else if (upper == "ERROR") {
    base = LevelError;
  } else {
    return std::nullopt;
  }
  const long long level = base + offset;
  if (level < INT_MIN || level > INT_MAX) return std::nullopt;
  return static_cast<int>(level);
}

int log_level_from_env() {
  const char* v = std::getenv("CRV_RELAY_LOG_LEVEL");
  std::string_view text = v != nullptr ? std::string_view(v) : std::string_view();
  if (text.empty()) text = "info";
  return parse_level(text).value_or(LevelInfo);
}

Attr attr(std::string key, std::string_view value) { return Attr{std::move(key), std::string(value)}; }
// A null pointer becomes the empty text, which the line shows as "".
Attr attr(std::string key, const char* value) { return Attr{std::move(key), value != nullptr ? value : ""}; }
Attr attr(std::string key, const std::string& value) { return Attr{std::move(key), value}; }
Attr attr(std::string key, std::int64_t value) { return Attr{std::move(key), std::to_string(value)}; }
Attr attr(std::string key, std::uint64_t value) { return Attr{std::move(key), std::to_string(value)}; }
Attr attr(std::string key, Duration value) { return Attr{std::move(key), format_duration(value)}; }
Attr attr(std::string key, const Error& value) {
  return Attr{std::move(key), value ? value.message() : std::string("<nil>")};
}
// Elements are joined with single blanks and not quoted one by one; the blank makes the whole
// value quoted in the line, e.g. "[a b]".
Attr attr(std::string key, std::span<const std::string> list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += list[i];
  }
  text.push_back(']');
  return Attr{std::move(key), std::move(text)};
}
Attr attr(std::string key, const std::vector<std::string>& list) {
  return attr(std::move(key), std::span<const std::string>(list));
}

std::string format_log_time(const LogTime& t) {
  using namespace std::chrono;
  // Cut to whole milliseconds and shifted by the zone offset, so the calendar fields below read
  // local wall-clock time; floor moves instants before the epoch to the earlier millisecond.
  const auto local = floor<milliseconds>(t.when) + seconds(t.utc_offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{local - day};
  std::string out;
  out.reserve(29);
  const int y = static_cast<int>(ymd.year());
  // Years 0 to 9999 are padded to four digits; others are written plainly, with a sign when
  // negative.
  if (y >= 0 && y <= 9999) {
    append_2(out, y / 100);
    append_2(out, y % 100);
  } else {
    append_int(out, y);
  }
  out.push_back('-');
  append_2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out.push_back('-');
  append_2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out.push_back('T');
  append_2(out, static_cast<int>(tod.hours().count()));
  out.push_back(':');
  append_2(out, static_cast<int>(tod.minutes().count()));
  out.push_back(':');
  append_2(out, static_cast<int>(tod.seconds().count()));
  out.push_back('.');
  // The hundreds digit and then append_2, so 7 ms gives "007".
  const auto ms = static_cast<int>(tod.subseconds().count());
  out.push_back(static_cast<char>('0' + ms / 100));
  append_2(out, ms % 100);
  // Whole minutes of the offset, as RFC 3339 has them; Z only at exactly zero.
  int off_min = t.utc_offset_seconds / 60;
  if (off_min == 0) {
    out.push_back('Z');
  } else {
    // E.g. an offset of -19800 s gives -330 minutes and "-05:30".
    out.push_back(off_min < 0 ? '-' : '+');
    if (off_min < 0) off_min = -off_min;
    append_2(out, off_min / 60);
    out.push_back(':');
    append_2(out, off_min % 60);
  }
  return out;
}

std::string format_log_line(const LogTime& t, int level, std::string_view msg, std::span<const Attr* const> attrs) {
  std::string line;
  line.reserve(64 + msg.size() + attrs.size() * 24);
  line += "time=";
  line += format_log_time(t);
  line += " level=";
  line += level_name(level);
  line += " msg=";
  append_text(line, msg);
  for (const Attr* a : attrs) {
    line.push_back(' ');
    append_text(line, a->key);
    line.push_back('=');
    append_text(line, a->value);
  }
  line.push_back('\n');
  return line;
}

// An empty sink becomes write_stderr and an empty clock local_now, so write never calls an empty
// function.
Logger::Logger(int level, Sink sink, ClockFn clock)
    : level_(level),
      sink_(sink ? std::move(sink) : Sink([](std::string_view line) { write_stderr(line); })),
      clock_(clock ? std::move(clock) : ClockFn(local_now)) {}

void Logger::write(int level, std::string_view msg, std::span<const Attr* const> attrs) {
  // The clock is read and the line built before taking the lock, so only the sink call is
  // serialized; lines from two threads may reach the sink in a different order than their times.
  const std::string line = format_log_line(clock_(), level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

void Logger::log_attrs(int level, std::string_view msg, std::span<const Attr> attrs) {
  // Checked again because this path does not go through log. The pointers point into the caller's
  // attrs and are used only during write.
  if (level < level_) return;
  std::vector<const Attr*> list;
  list.reserve(attrs.size());
  for (const Attr& a : attrs) list.push_back(&a);
  write(level, msg, list);
}

std::shared_ptr<Logger> make_stderr_logger() { return std::make_shared<Logger>(log_level_from_env()); }

}  // namespace crv
