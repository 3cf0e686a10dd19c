/*
 * Classifies and quotes UTF-8 text. decode_rune validates one sequence, and is_print decides from
 * Latin-1 rules or the kPrintRanges table whether a code point shows as it is. append_quoted
 * combines the two into the escaped form that quote returns.
 */
#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace crv {
namespace {

struct Range {
  std::uint32_t lo, hi;
};

// Inclusive ranges of printable code points above 0xFF; the binary search in is_print needs them
// sorted by lo and not overlapping.
constexpr Range kPrintRanges[] = {
#include "base/unicode_print.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t v, int digits) {
  // Exactly `digits` lowercase hex digits, most significant first, e.g. 0xA0 with 4 gives "00a0".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool is_print(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r < 0x7F) return true;
    return r >= 0xA1 && r != 0xAD;  // Latin-1: the no-break space and soft hyphen are not
  }
  // The first range starting above r; only the range before it can contain r.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), static_cast<std::uint32_t>(r),
                             [](std::uint32_t v, const Range& rg) { return v < rg.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

DecodedRune decode_rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0, 0xC1, 0xF5 to 0xFF and lone continuation bytes fall to the error case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kRuneError, 1};
    // E.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, "é".
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto [r, size] = decode_rune(s);
    // Only an invalid byte is shown raw as \xNN; a validly encoded U+FFFD has size 3 and goes to
    // is_print.
    if (size == 1 && r == kRuneError) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, size);
    s.remove_prefix(size);
    // Both are printable, so they must be escaped before the is_print test.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (is_print(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          append_hex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          append_hex(out, r, 4);
        } else {
          out += "\\U";
          append_hex(out, r, 8);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace crv
