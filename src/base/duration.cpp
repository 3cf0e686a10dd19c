#include "base/duration.hpp"

#include <array>
#include <cstdint>

namespace crv {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Writes the fraction v / 10^prec backwards into buf ending at w, without trailing
// zeros and without the point when the fraction is zero. Returns the new start and
// the integer part.
std::size_t fmt_frac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t* integer) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *integer = v;
  return w;
}

std::size_t fmt_int(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The error texts quote the input the way the duration parser always has: ASCII as
// is (with \" and \\), every other byte as \xNN.
std::string time_quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error invalid(std::string_view orig) { return Error::New("time: invalid duration " + time_quote(orig)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t unit_value(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

}  // namespace

void append_duration(std::string& out, Duration d) {
  std::array<char, 32> arr;
  char* buf = arr.data();
  std::size_t w = arr.size();
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;  // two's complement negation, also right for INT64_MIN

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    }
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmt_frac(buf, w, u, prec, &u);
    w = fmt_int(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmt_frac(buf, w, u, 9, &u);
    w = fmt_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmt_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmt_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, arr.size() - w);
}

std::string format_duration(Duration d) {
  std::string out;
  append_duration(out, d);
  return out;
}

Result<Duration> parse_duration(std::string_view s) {
  const std::string_view orig = s;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(orig));

  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return fail(invalid(orig));

    // The integer part: [0-9]*
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kTwo63 / 10) return fail(invalid(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kTwo63) return fail(invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: (\.[0-9]*)?  Digits beyond what 63 bits hold are skipped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));  // "." or ".s" alone

    // The unit: everything up to the next number.
    std::size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || is_digit(s[k]))) ++k;
    if (k == 0) return fail(Error::New("time: missing unit in duration " + time_quote(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const std::uint64_t unit = unit_value(u);
    if (unit == 0) {
      return fail(Error::New("time: unknown unit " + time_quote(u) + " in duration " + time_quote(orig)));
    }
    if (v > kTwo63 / unit) return fail(invalid(orig));
    v *= unit;
    if (f > 0) {
      // float64 keeps the arithmetic of long fractions simple; the result is exact
      // for every fraction with up to 15 significant digits.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return fail(invalid(orig));
    }
    if (v > kTwo63 - d) return fail(invalid(orig));  // d never exceeds 2^63 here
    d += v;
  }
  if (neg) return Duration(static_cast<std::int64_t>(~d + 1));
  if (d > kTwo63 - 1) return fail(invalid(orig));
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace crv
