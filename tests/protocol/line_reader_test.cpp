#include "protocol/line_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace crv::protocol {
namespace {

// Feeds `input` to the reader in chunks of the given sizes (cycled) and collects lines
// until the input is used up; the last entry is the end-of-stream or line error.
std::vector<std::string> feed(LineReader& r, std::string_view input, const std::vector<std::size_t>& chunks) {
  std::vector<std::string> out;
  std::size_t pos = 0, k = 0;
  for (;;) {
    auto line = r.next_line();
    if (!line) {
      out.push_back(line.error().message());
      return out;
    }
    if (*line) {
      out.emplace_back(**line);
      continue;
    }
    if (pos == input.size()) {
      out.push_back(r.end_of_stream().message());
      return out;
    }
    std::span<char> room = r.prepare();
    EXPECT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), chunks[k++ % chunks.size()], input.size() - pos});
    std::memcpy(room.data(), input.data() + pos, n);
    r.commit(n);
    pos += n;
  }
}

TEST(LineReader, NoBufferUntilUsedAndGivenBackWhenEmpty) {
  LineReader r(LineReader::DataCapacity);
  EXPECT_FALSE(r.allocated());
  EXPECT_EQ(r.capacity(), LineReader::DataCapacity);
  EXPECT_EQ(LineReader().capacity(), MaxLine + 1) << "room for a whole line and the byte after it";
  auto none = r.next_line();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  std::span<char> room = r.prepare();
  EXPECT_TRUE(r.allocated());
  std::memcpy(room.data(), "ab\ncd", 5);
  r.commit(5);
  auto ab = r.next_line();
  ASSERT_TRUE(ab && *ab);
  EXPECT_EQ(**ab, "ab");
  EXPECT_FALSE(r.release()) << "cd is still buffered";
  EXPECT_EQ(std::string(r.buffered().begin(), r.buffered().end()), "cd");
  r.consume(2);
  EXPECT_TRUE(r.release());
  EXPECT_FALSE(r.allocated());
}

TEST(LineReader, AnyChunkingGivesTheSameLines) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    // Lines of random lengths around the limit and small ones, with LF or CRLF ends.
    std::string input;
    std::vector<std::string> want;
    const int lines = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < lines; ++i) {
      const std::size_t len = rng() % 3 == 0 ? MaxLine - 3 + rng() % 6 : rng() % 100;
      const bool crlf = rng() % 2;
      std::string text(len, static_cast<char>('a' + i));
      input += text + (crlf ? "\r\n" : "\n");
      if (len + 1 + crlf > MaxLine) {
        want.push_back(ErrLineTooLong.message());
        break;
      }
      want.push_back(text);
    }
    if (want.back() != ErrLineTooLong.message()) want.push_back("EOF");
    for (std::size_t cap : {LineReader::ControlCapacity, LineReader::DataCapacity}) {
      std::vector<std::size_t> chunks;
      for (int i = 0; i < 5; ++i) chunks.push_back(1 + rng() % (rng() % 2 ? 10 : 9000));
      LineReader r(cap);
      EXPECT_EQ(feed(r, input, chunks), want) << "round " << round << " cap " << cap;
    }
  }
}

TEST(LineReader, TooLongIsNoticedBeforeTheLineEnds) {
  // More than MaxLine bytes without a line feed: refused without waiting for the end.
  LineReader r(LineReader::DataCapacity);
  std::span<char> room = r.prepare();
  std::memset(room.data(), 'x', MaxLine + 1);
  r.commit(MaxLine + 1);
  auto line = r.next_line();
  ASSERT_FALSE(line);
  EXPECT_TRUE(is(line.error(), ErrLineTooLong));
}

}  // namespace
}  // namespace crv::protocol
