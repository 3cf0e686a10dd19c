/*
 * Checks quote, which wraps a byte string in double quotes. Printable UTF-8 passes through
 * unchanged. Backslash, quote, control characters, non-printing code points and invalid bytes come
 * out escaped. The checks use an inline table and, when present, a shared vector file. is_print
 * and decode_rune are checked directly against boundary values.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include "support/vectors.hpp"

namespace crv {
namespace {

// One row: the raw input bytes and the exact quoted output, surrounding quotes included.
struct QuoteCase {
  std::string input;
  std::string quoted;
};

// The key cases, kept here so the test checks something without the vector file.
const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"abc", R"("abc")"},
    {"a\"b", R"("a\"b")"},
    {"a\\b", R"("a\\b")"},
    {"tab\there", R"("tab\there")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"\x01\x7f", R"("\x01\x7f")"},
    {std::string("\0", 1), R"("\x00")"},
    {"\xff\xfe", R"("\xff\xfe")"},
    {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
    {"\xc2\xa0", R"("\u00a0")"},
    {"\xc2\xad", R"("\u00ad")"},
    {"\xe2\x80\xa8", R"("\u2028")"},
    {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"\xef\xbb\xbf", R"("\ufeff")"},                 // format character
    {"\xf3\xa0\x80\x81", R"("\U000e0001")"},         // language tag, above the BMP
    {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD is printable
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // encoded surrogate: invalid bytes
    {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong
    {"\xe2\x82", R"("\xe2\x82")"},                   // truncated
    {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
    {"\xc2\x85", R"("\u0085")"},                     // C1 control
    {"-help", R"("-help")"},
    {" x ", R"(" x ")"},
};

TEST(Quote, InlineCases) {
  // The quoted form labels a failing row, since the raw input may hold bytes that print badly.
  for (const auto& c : kQuoteCases) EXPECT_EQ(quote(c.input), c.quoted) << c.quoted;
}

TEST(Quote, SharedVectors) {
  auto doc = test::load_format_vectors();
  // A missing vector file skips this test instead of failing it, so the inline table still guards
  // the behaviour.
  if (!doc) GTEST_SKIP() << "no " << test::format_vectors_path();
  // at() throws if the document lacks a "quote" key, and an empty list fails, so a present file
  // must carry cases.
  const auto& cases = doc->at("quote");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // Inputs are kept as hex so NUL and invalid byte sequences can be stored in the text document.
    const std::string input = test::from_hex(c.at("input_hex").get<std::string>());
    EXPECT_EQ(quote(input), c.at("quoted").get<std::string>()) << c.at("input_hex");
  }
}

TEST(Quote, IsPrint) {
  EXPECT_TRUE(is_print(U' '));
  EXPECT_FALSE(is_print(U'\t'));
  // 0x7F, 0xA0 and 0xAD are rejected while 0xA1 and 0xE9 pass, pinning the edges of the
  // non-printing ranges near the start of the code space.
  EXPECT_FALSE(is_print(0x7F));
  EXPECT_FALSE(is_print(0xA0));
  EXPECT_TRUE(is_print(0xA1));
  EXPECT_FALSE(is_print(0xAD));
  EXPECT_TRUE(is_print(0xE9));
  EXPECT_TRUE(is_print(0x4E2D));      // CJK
  EXPECT_FALSE(is_print(0x3000));     // ideographic space
  EXPECT_FALSE(is_print(0xE000));     // private use
  EXPECT_FALSE(is_print(0xD800));     // surrogate
  EXPECT_TRUE(is_print(0x1F600));
  EXPECT_FALSE(is_print(0x10FFFF));
}

TEST(Quote, DecodeRune) {
  // Empty input consumes no bytes.
  EXPECT_EQ(decode_rune("").size, 0u);
  auto r = decode_rune("\xf0\x9f\x98\x80z");
  EXPECT_EQ(r.rune, 0x1F600u);
  EXPECT_EQ(r.size, 4u);
  // An invalid sequence reports kRuneError and consumes one byte, not the three it spans.
  r = decode_rune("\xe0\x80\x80");  // overlong three-byte form
  EXPECT_EQ(r.rune, kRuneError);
  EXPECT_EQ(r.size, 1u);
}

}  // namespace
}  // namespace crv
