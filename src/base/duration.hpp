// Duration text, in the form used on the command line and in the log: "1h30m0s",
// "2.345s", "75ms", "1.5µs", "0s".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"  // crv::Duration
#include "base/error.hpp"

namespace crv {

// Hours, minutes and seconds ("1h2m3.5s", "1m0s") for a second or more, otherwise the
// largest unit of ns, µs (U+00B5) or ms that keeps an integer part ("1.5µs", "75ms");
// fractions without trailing zeros; "0s" for zero; a leading "-" when negative.
std::string format_duration(Duration d);
void append_duration(std::string& out, Duration d);

// A possibly signed sequence of decimal numbers, each with an optional fraction and a
// unit: "300ms", "-1.5h", "2h45m", ".5s". Units: ns, us, µs (U+00B5 or U+03BC), ms, s,
// m, h. A lone "0" needs no unit. Errors read
//   time: invalid duration "1.5x!"
//   time: missing unit in duration "1h30"
//   time: unknown unit "x" in duration "1x"
// and overflow beyond the signed 64-bit nanosecond range is an invalid duration.
Result<Duration> parse_duration(std::string_view s);

}  // namespace crv
