/*
 * Checks format_duration and parse_duration against inline tables and an optional shared vector
 * file. It covers the text for counts from zero to the int64 extremes, accepted and rejected
 * inputs, the exact error messages, and that formatting then parsing returns the same count.
 */
#include "base/duration.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/vectors.hpp"

namespace crv {
namespace {

using std::chrono::nanoseconds;

// One expected rendering of a nanosecond count.
struct TextCase {
  std::int64_t ns;
  std::string text;
};

// From one minute up, the text nests hours, minutes and seconds and keeps zero parts, so
// 60000000000 prints as 1m0s. Below a second a single smaller unit is used. The minimum prints a
// magnitude one larger than the maximum.
const TextCase kTextCases[] = {
    {0, "0s"},
    {1, "1ns"},
    {999, "999ns"},
    {1500, "1.5\xc2\xb5s"},
    {1000000, "1ms"},
    {75000000, "75ms"},
    {1500000000, "1.5s"},
    {2345000000, "2.345s"},
    {60000000000, "1m0s"},
    {75123000000, "1m15.123s"},
    {5400000000000, "1h30m0s"},
    {7205000000000, "2h0m5s"},
    {-3000000000, "-3s"},
    {-1, "-1ns"},
    {1000000001, "1.000000001s"},
    {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
    {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
};

TEST(DurationText, InlineCases) {
  for (const auto& c : kTextCases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

struct ParseCase {
  std::string text;
  std::optional<std::int64_t> ns;  // nullopt: an error
};

// A fraction scales the unit that follows, so 1.5h is 1.5 × 3600000000000 = 5400000000000. Only a
// bare zero may omit the unit. 2562048h exceeds the int64 maximum, which is just over 2562047h47m.
const ParseCase kParseCases[] = {
    {"15m", 900000000000},
    {"90s", 90000000000},
    {"1h30m", 5400000000000},
    {"1.5h", 5400000000000},
    {"300ms", 300000000},
    {"0", 0},
    {"-0", 0},
    {"+0", 0},
    {"0s", 0},
    {"-1s", -1000000000},
    {"+5s", 5000000000},
    {".5s", 500000000},
    {"5.s", 5000000000},
    {"1us", 1000},
    {"1\xc2\xb5s", 1000},
    {"1\xce\xbcs", 1000},
    {"1ns", 1},
    {"2h45m0.5s", 9900500000000},
    {"1.0000000001s", 1000000000},  // digits below a nanosecond are dropped
    {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
    {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
    {"9223372036854775808ns", std::nullopt},
    {"2562048h", std::nullopt},
    {"-9223372036854775808ns9223372036854775808ns", std::nullopt},
    {"1.5", std::nullopt},
    {"1h30", std::nullopt},
    {"", std::nullopt},
    {"-", std::nullopt},
    {".s", std::nullopt},
    {"1x", std::nullopt},
    {"s", std::nullopt},
    {"1 s", std::nullopt},
};

// The streamed text is built only when its check fails, so d.error() and d->count() are read only
// on the side that actually holds them.
TEST(DurationParse, InlineCases) {
  for (const auto& c : kParseCases) {
    auto d = parse_duration(c.text);
    if (c.ns) {
      ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
      EXPECT_EQ(d->count(), *c.ns) << c.text;
    } else {
      EXPECT_FALSE(d.has_value()) << c.text << " gave " << d->count();
    }
  }
}

// A number with no unit gives "missing unit", and a suffix that is not a unit is named as an
// unknown unit. Overflow and bad syntax share "invalid duration", and the input is quoted with its
// own quotes escaped.
TEST(DurationParse, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {".", R"(time: invalid duration ".")"},
      {"", R"(time: invalid duration "")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"a\"b", R"(time: invalid duration "a\"b")"},
  };
  for (const auto& [in, want] : cases) {
    auto d = parse_duration(in);
    ASSERT_FALSE(d.has_value()) << in;
    EXPECT_EQ(d.error().message(), want);
  }
}

// Values such as 1001 ns and 3600000000001 ns need every digit printed to parse back exactly.
TEST(DurationText, RoundTrip) {
  for (std::int64_t ns : {1LL, 999LL, 1001LL, 123456789LL, 3600000000001LL, -86400000000000LL}) {
    auto back = parse_duration(format_duration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

// When the file is absent the test skips. An entry whose nanoseconds is null must fail to parse.
TEST(Duration, SharedVectors) {
  auto doc = test::load_format_vectors();
  if (!doc) GTEST_SKIP() << "no " << test::format_vectors_path();
  for (const auto& c : doc->at("duration_text")) {
    EXPECT_EQ(format_duration(nanoseconds(c.at("nanoseconds").get<std::int64_t>())), c.at("text").get<std::string>());
  }
  for (const auto& c : doc->at("duration_parse")) {
    const auto text = c.at("text").get<std::string>();
    auto d = parse_duration(text);
    if (c.at("nanoseconds").is_null()) {
      EXPECT_FALSE(d.has_value()) << text;
    } else {
      ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message();
      EXPECT_EQ(d->count(), c.at("nanoseconds").get<std::int64_t>()) << text;
    }
  }
}

}  // namespace
}  // namespace crv
