/*
 * Checks Logger and its helpers. Each line is key=value text with time, level, msg and the
 * attributes, and the clock and sink are injected so output is fixed. Values are quoted only when
 * needed, levels have names with numeric offsets that parse back, and the level can come from
 * CRV_RELAY_LOG_LEVEL. Records below the threshold are dropped, and concurrent callers each reach
 * the sink as one whole line.
 */
#include "base/log.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace crv {
namespace {

using namespace std::chrono;

// 2026-12-15T06:13:27.123456Z
LogTime fixed_time(int offset_seconds) {
  // The instant is built in UTC; offset_seconds changes only how it prints, so an offset of 3600
  // prints one hour later with +01:00.
  const auto day = sys_days{year{2026} / December / 15};
  return LogTime{time_point_cast<system_clock::duration>(day + 6h + 13min + 27s + 123456us), offset_seconds};
}

struct Captured {
  std::vector<std::string> lines;
};

// The sink appends to c by reference, so c must outlive the logger.
std::shared_ptr<Logger> capture_logger(int level, Captured& c, int offset = 3600) {
  return std::make_shared<Logger>(
      level, [&c](std::string_view line) { c.lines.emplace_back(line); }, [offset] { return fixed_time(offset); });
}

// Attributes follow msg in call order, and a message holding a blank is quoted. The time is the
// UTC instant shifted by the one-hour offset and cut to milliseconds.
TEST(Log, LineLayout) {
  Captured c;
  auto log = capture_logger(LevelDebug, c);
  log->info("agent starting", attr("agent", "abc"), attr("api", "https://x.example"), attr("version", "1.0.0"));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0],
            "time=2026-12-15T07:13:27.123+01:00 level=INFO msg=\"agent starting\" agent=abc "
            "api=https://x.example version=1.0.0\n");
}

// A zero offset prints Z. A negative offset can move the date back a day (06:13 minus 7h is 23:13
// the day before), and half-hour offsets print their minutes.
TEST(Log, TimeForms) {
  EXPECT_EQ(format_log_time(fixed_time(0)), "2026-12-15T06:13:27.123Z");
  EXPECT_EQ(format_log_time(fixed_time(-5 * 3600 - 30 * 60)), "2026-12-15T00:43:27.123-05:30");
  EXPECT_EQ(format_log_time(fixed_time(-7 * 3600)), "2026-12-14T23:13:27.123-07:00");
  EXPECT_EQ(format_log_time(fixed_time(14 * 3600)), "2026-12-15T20:13:27.123+14:00");
  // Truncated, not rounded, to milliseconds.
  LogTime t{sys_days{year{2027} / January / 1} - 1us, 0};
  // One microsecond before a new year still prints the old year's last second.
  EXPECT_EQ(format_log_time(t), "2026-12-31T23:59:59.999Z");
}

// The real clock allows only a shape check: 24 characters ending in Z for UTC, or 29 with a signed
// hh:mm offset.
TEST(Log, LocalNowHasThreeDigitsAndZone) {
  const std::string s = format_log_time(local_now());
  ASSERT_GE(s.size(), 24u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19], '.');
  EXPECT_TRUE(s.size() == 24 ? s[23] == 'Z' : (s.size() == 29 && (s[23] == '+' || s[23] == '-')));
}

// A value is quoted when it is empty or holds a blank, '=', '"', a control byte, invalid UTF-8 or
// certain non-ASCII characters, which are escaped inside the quotes. Other non-ASCII text and a
// lone backslash print as they are.
TEST(Log, ValueQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"del\x7f", R"("del\x7f")"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"bad\xff", R"("bad\xff")"},
      {"127.0.0.1:25565", "127.0.0.1:25565"},
  };
  for (const auto& [value, want] : cases) {
    Captured c;
    capture_logger(LevelInfo, c, 0)->info("m", attr("k", value));
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "time=2026-12-15T06:13:27.123Z level=INFO msg=m k=" + want + "\n") << value;
  }
}

// An Error prints its message and a default Error prints <nil>, while a Duration uses the duration
// text (2500 ms prints 2.5s). A string list prints in brackets joined by blanks and is quoted once
// it holds a blank, but an empty list prints [] unquoted.
TEST(Log, AttributeKinds) {
  Captured c;
  auto log = capture_logger(LevelInfo, c, 0);
  const std::vector<std::string> list{"a", "b c"};
  log->warn("session ended", attr("err", Error::New("dial tcp 10.0.0.1:443: connection refused")),
            attr("retry_in", Duration(std::chrono::milliseconds(2500))), attr("status", 403), attr("n", std::uint64_t{7}),
            attr("ok", true), attr("list", list), attr("none", std::vector<std::string>{}), attr("nil", Error()),
            attr("neg", -5L));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0],
            "time=2026-12-15T06:13:27.123Z level=WARN msg=\"session ended\" "
            "err=\"dial tcp 10.0.0.1:443: connection refused\" retry_in=2.5s status=403 n=7 ok=true "
            "list=\"[a b c]\" none=[] nil=<nil> neg=-5\n");
}

// A name is the nearest named level at or below the number plus the difference, so 5 is WARN+1
// because WARN is 4. Below DEBUG (-4) the count goes down, making -6 DEBUG-2.
TEST(Log, LevelNames) {
  const std::pair<int, std::string> cases[] = {
      {LevelDebug, "DEBUG"}, {LevelInfo, "INFO"},     {LevelWarn, "WARN"},     {LevelError, "ERROR"},
      {-6, "DEBUG-2"},       {-1, "DEBUG+3"},         {2, "INFO+2"},           {3, "INFO+3"},
      {5, "WARN+1"},         {9, "ERROR+1"},          {100, "ERROR+92"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(level_name(level), name) << level;
}

// Names match in any case, and an offset must be a sign followed only by digits. "WARN-1" gives 3,
// and an offset too large fails.
TEST(Log, ParseLevel) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"debug", -4},      {"Warn", 4},          {"error+1", 9},      {"INFO-4", -4},   {"info", 0},
      {"iNfO+2", 2},      {"WARN-1", 3},        {"error+0", 8},      {"debug-10", -14}, {"loud", std::nullopt},
      {"", std::nullopt}, {"info+", std::nullopt}, {"info+-1", std::nullopt}, {"info+1x", std::nullopt},
      {" info", std::nullopt}, {"+1", std::nullopt}, {"info 1", std::nullopt},
      {"info+99999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_level(text), want) << text;
}

TEST(Log, LevelFromEnvironment) {
  // Each test runs in a process of its own under ctest, so the environment is ours.
  const std::pair<const char*, int> cases[] = {
      {nullptr, LevelInfo}, {"", LevelInfo}, {"debug", LevelDebug}, {"loud", LevelInfo}, {"ERROR", LevelError},
  };
  // An unset, empty or unknown value falls back to INFO. The variable is removed after the loop so
  // it does not leak into later tests.
  for (const auto& [value, want] : cases) {
    if (value == nullptr) {
      ::unsetenv("CRV_RELAY_LOG_LEVEL");
    } else {
      ::setenv("CRV_RELAY_LOG_LEVEL", value, 1);
    }
    EXPECT_EQ(log_level_from_env(), want) << (value ? value : "(unset)");
  }
  ::unsetenv("CRV_RELAY_LOG_LEVEL");
}

// enabled() holds for levels at or above the threshold, so WARN+2, between named levels, still
// prints.
TEST(Log, Threshold) {
  Captured c;
  auto log = capture_logger(LevelWarn, c, 0);
  EXPECT_FALSE(log->enabled(LevelInfo));
  EXPECT_TRUE(log->enabled(LevelWarn));
  log->debug("d");
  log->info("i");
  log->log(LevelWarn - 1, "below");
  log->warn("w");
  log->error("e");
  log->log(LevelWarn + 2, "between");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_NE(c.lines[0].find("level=WARN msg=w\n"), std::string::npos);
  EXPECT_NE(c.lines[1].find("level=ERROR msg=e\n"), std::string::npos);
  EXPECT_NE(c.lines[2].find("level=WARN+2 msg=between\n"), std::string::npos);
}

// log_attrs takes attributes built at run time in a vector and formats them like the variadic
// calls.
TEST(Log, RuntimeAttributeList) {
  Captured c;
  auto log = capture_logger(LevelInfo, c, 0);
  std::vector<Attr> attrs{attr("a", 1), attr("b", "x y")};
  log->log_attrs(LevelInfo, "m", attrs);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], "time=2026-12-15T06:13:27.123Z level=INFO msg=m a=1 b=\"x y\"\n");
}

// Many threads: every line reaches the sink whole, one call per line, none lost.
TEST(Log, ConcurrentLinesStayWhole) {
  // Neither lines nor in_sink is atomic, so the test relies on Logger calling the sink for one
  // line at a time; overlapped records any entry while another call is in progress. Eight threads
  // times 200 calls gives the 1600 lines expected.
  std::vector<std::string> lines;
  int in_sink = 0;
  bool overlapped = false;
  auto log = std::make_shared<Logger>(LevelInfo, [&](std::string_view line) {
    overlapped = overlapped || ++in_sink != 1;
    lines.emplace_back(line);
    --in_sink;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([log, t] {
      for (int i = 0; i < 200; ++i) log->info("tick", attr("thread", t), attr("i", i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

}  // namespace
}  // namespace crv
