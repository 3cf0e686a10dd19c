// Quoting of texts for messages: double quotes with backslash escapes, the form every
// message of this program uses to show outside text (%q in the message formats).
//
// Escapes: \" and \\, the C escapes \a \b \f \n \r \t \v, \xNN for other control
// characters and for every byte that is not part of valid UTF-8, \uNNNN or \UNNNNNNNN
// for other non-printing code points. Printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII blank) are kept as they are, so "héllo" stays
// readable while U+00A0 or U+2028 become visible escapes.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crv {

// The text in double quotes with the escapes above.
std::string quote(std::string_view s);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view s);

// Whether the code point is printable: a letter, mark, number, punctuation or symbol,
// or the ASCII blank. Other blanks, controls, format characters, surrogates, private
// use and unassigned code points are not.
bool is_print(char32_t r);

// One UTF-8 sequence decoded from the front of `s`. An empty, invalid, overlong,
// surrogate or truncated sequence gives {kRuneError, 1} (or {kRuneError, 0} for empty
// input), so callers can step over a bad byte.
inline constexpr char32_t kRuneError = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune decode_rune(std::string_view s);

}  // namespace crv
