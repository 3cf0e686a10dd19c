/*
 * Tests the UDP frame codec. WriteFrame sends a 7-byte header (kind, big-endian 32-bit flow,
 * big-endian 16-bit length) and then the payload, all in one write. ReadFrame reads frames through
 * a LineReader that it shares with ReadMessage, and FrameDecoder decodes the same bytes when they
 * are fed by hand. The table tests run every input through both readers, at several chunk sizes
 * and with both LineReader capacities, and require identical results that end in the error text
 * that stopped reading. MemStream provides the stream, with settings for read and write chunk
 * sizes, a failing write and the error reported at end of input.
 */
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/message.hpp"
#include "support/mem_stream.hpp"

namespace crv::protocol {
namespace {

using test::MemStream;
using test::run_sync;

// Views a string's bytes as a span without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies a payload span into a string so that frames can be compared as text.
std::string text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Builds a byte string from integers. Each value is cast to char, so header bytes such as 0xFF can
// be written directly.
std::string raw(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Fixture that owns the io_context which run_sync drives for each asynchronous read and write.
struct FrameTest : ::testing::Test {
  asio::io_context io;
};

TEST_F(FrameTest, ExactEncodingsInOneWrite) {
  struct Case {
    std::uint8_t kind;
    std::uint32_t flow;
    std::string payload;
    std::string want;
  };
  // Worked header: flow 258 is 0x00000102, giving the bytes 0,0,1,2, and length 3 gives 0,3. The
  // last case shows that a MaxDatagram payload has the length bytes 0x20,0, which is 8192. Kind 1
  // is data and kind 2 is close.
  const Case cases[] = {
      {KindData, 258, "abc", raw({1, 0, 0, 1, 2, 0, 3, 0x61, 0x62, 0x63})},
      {KindClose, 7, "", raw({2, 0, 0, 0, 7, 0, 0})},
      {KindData, 0xFFFFFFFF, "", raw({1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0})},
      {KindData, 0x01020304, std::string(MaxDatagram, 'z'), raw({1, 1, 2, 3, 4, 0x20, 0}) + std::string(MaxDatagram, 'z')},
  };
  for (const Case& c : cases) {
    MemStream s(io.get_executor());
    // run_sync runs the coroutine on io until it finishes and returns its result.
    auto st = run_sync(io, WriteFrame(s, c.kind, c.flow, bytes(c.payload)));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(s.written, c.want);
    EXPECT_EQ(s.writes, 1u) << "header and payload go out in one write";
  }
}

TEST_F(FrameTest, WriteRefusesOversizeAndReportsWriteErrors) {
  MemStream s(io.get_executor());
  // The payload is one byte over the limit. It must be refused before anything reaches the stream,
  // so writes stays 0.
  const std::string big(MaxDatagram + 1, 'x');
  auto st = run_sync(io, WriteFrame(s, KindData, 1, bytes(big)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrFrameTooLarge));
  EXPECT_EQ(st.error().message(), "protocol: udp frame exceeds MaxDatagram");
  EXPECT_EQ(s.writes, 0u);

  // The first write call fails. The stream's connection_reset must come back as the error's own
  // std::error_code rather than as a protocol error.
  s.fail_write_at = 1;
  auto broken = run_sync(io, WriteFrame(s, KindData, 1, bytes("a")));
  ASSERT_FALSE(broken);
  ASSERT_NE(broken.error().as<std::error_code>(), nullptr);
  EXPECT_EQ(*broken.error().as<std::error_code>(), make_error_code(asio::error::connection_reset));

  // A short-writing stream still gets the whole frame, in order.
  MemStream slow(io.get_executor());
  // Each write call takes only two bytes, so the 10-byte frame needs five calls and WriteFrame has
  // to keep writing until all of it is taken.
  slow.write_chunk = 2;
  ASSERT_TRUE(run_sync(io, WriteFrame(slow, KindData, 258, bytes("abc"))));
  EXPECT_EQ(slow.written, raw({1, 0, 0, 1, 2, 0, 3, 0x61, 0x62, 0x63}));
}

// What reading `input` to its end yields, frame by frame: "kind/flow/payload" or the
// final error text. Done twice: through ReadFrame over a stream, and with FrameDecoder.
std::vector<std::string> read_all(asio::io_context& io, const std::string& input, std::size_t chunk,
                                  std::size_t bufsize, std::size_t cap) {
  // Each stream read hands out at most `chunk` bytes. `cap` sets the LineReader's capacity, and
  // `bufsize` sets the caller's payload buffer, which also limits the payload ReadFrame accepts.
  MemStream s(io.get_executor(), input);
  s.read_chunk = chunk;
  LineReader r(cap);
  std::vector<std::uint8_t> buf(bufsize);
  std::vector<std::string> out;
  for (;;) {
    // The payload is a span, so it is copied into text before the next read can reuse the memory
    // it views.
    auto f = run_sync(io, ReadFrame(s, r, buf));
    if (!f) {
      out.push_back(f.error().message());
      return out;
    }
    out.push_back(std::to_string(f->kind) + "/" + std::to_string(f->flow) + "/" + text(f->payload));
  }
}

// Cuts the input into chunks and feeds them to the decoder. The inner loop relies on feed taking
// bytes off `in` and on an empty optional meaning the frame is still incomplete. Once everything
// is fed, end_of_stream tells whether the input stopped between frames or inside one.
std::vector<std::string> decode_all(const std::string& input, std::size_t chunk, std::size_t bufsize) {
  std::vector<std::uint8_t> buf(bufsize);
  FrameDecoder d(buf);
  std::vector<std::string> out;
  std::span<const std::uint8_t> all = bytes(input);
  while (!all.empty()) {
    std::span<const std::uint8_t> in = all.first(std::min(chunk, all.size()));
    all = all.subspan(in.size());
    while (!in.empty()) {
      auto f = d.feed(in);
      if (!f) {
        out.push_back(f.error().message());
        return out;
      }
      if (*f) out.push_back(std::to_string((*f)->kind) + "/" + std::to_string((*f)->flow) + "/" + text((*f)->payload));
    }
  }
  out.push_back(d.end_of_stream().message());
  return out;
}

TEST_F(FrameTest, ReadTable) {
  const std::string abc = raw({1, 0, 0, 1, 2, 0, 3}) + "abc";
  const std::string full = raw({1, 0, 0, 0, 9, 0x20, 0}) + std::string(MaxDatagram, 'q');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // An error stops reading, but the frames before it are still returned. A length above 8192 is
  // refused from the header alone, without waiting for the payload; the 65535 case sends none.
  const Case cases[] = {
      {"nothing", "", {"EOF"}},
      {"one data frame", abc, {"1/258/abc", "EOF"}},
      {"empty data frame", raw({1, 0, 0, 0, 5, 0, 0}), {"1/5/", "EOF"}},
      {"close with payload", raw({2, 0, 0, 0, 5, 0, 2}) + "hi" + abc, {"2/5/hi", "1/258/abc", "EOF"}},
      {"largest payload", full + abc, {"1/9/" + std::string(MaxDatagram, 'q'), "1/258/abc", "EOF"}},
      {"kind 0", abc + raw({0, 0, 0, 0, 1, 0, 0}), {"1/258/abc", "protocol: unknown udp frame kind 0"}},
      {"kind 3", raw({3, 0, 0, 0, 1, 0, 1}) + "x", {"protocol: unknown udp frame kind 3"}},
      {"kind 255", raw({255, 0, 0, 0, 1, 0, 0}), {"protocol: unknown udp frame kind 255"}},
      {"length 8193", raw({1, 0, 0, 0, 1, 0x20, 1}) + std::string(8193, 'x'),
       {"protocol: udp frame exceeds MaxDatagram"}},
      {"length 65535", raw({1, 0, 0, 0, 1, 0xFF, 0xFF}), {"protocol: udp frame exceeds MaxDatagram"}},
      {"3 header bytes", abc + raw({1, 0, 0}), {"1/258/abc", "unexpected EOF"}},
      {"6 header bytes", raw({1, 0, 0, 0, 0, 0}), {"unexpected EOF"}},
      {"4 of 10 payload bytes", raw({1, 0, 0, 0, 1, 0, 10}) + "abcd", {"unexpected EOF"}},
      {"header and no payload", raw({1, 0, 0, 0, 1, 0, 10}), {"unexpected EOF"}},
  };
  for (const Case& c : cases) {
    // A chunk of 8199 is one 7-byte header plus a full 8192-byte payload, so the largest frame
    // arrives in a single read and the frame after it is split. A chunk of 1 splits every header,
    // and 1<<20 takes all the input at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{8199}, std::size_t{1} << 20}) {
      for (std::size_t cap : {LineReader::ControlCapacity, LineReader::DataCapacity}) {
        EXPECT_EQ(read_all(io, c.input, chunk, MaxDatagram, cap), c.want) << c.name << ", chunk " << chunk;
      }
      EXPECT_EQ(decode_all(c.input, chunk, MaxDatagram), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

// The caller's buffer size is a second limit on the payload. A 3-byte buffer refuses a 4-byte
// payload with the same error that MaxDatagram produces, through both ReadFrame and FrameDecoder.
TEST_F(FrameTest, SmallBufferLimitsThePayload) {
  const std::string input = raw({1, 0, 0, 0, 1, 0, 4}) + "abcd";
  EXPECT_EQ(read_all(io, input, 100, 4, LineReader::DataCapacity), (std::vector<std::string>{"1/1/abcd", "EOF"}));
  EXPECT_EQ(read_all(io, input, 100, 3, LineReader::DataCapacity),
            std::vector<std::string>{"protocol: udp frame exceeds MaxDatagram"});
  EXPECT_EQ(decode_all(input, 100, 3), std::vector<std::string>{"protocol: udp frame exceeds MaxDatagram"});
}

TEST_F(FrameTest, ErrorIdentityAndStreamErrors) {
  MemStream s(io.get_executor(), raw({1, 0, 0, 0, 1, 0x20, 1}));
  LineReader r;
  std::vector<std::uint8_t> buf(MaxDatagram);
  auto big = run_sync(io, ReadFrame(s, r, buf));
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), ErrFrameTooLarge));

  // When the stream ends in connection_reset, the reset is reported wherever the input stops: at a
  // frame boundary, in a header or in a payload. It is never turned into EOF or unexpected EOF.
  for (const std::string& input : {std::string(), raw({1, 0, 0}), raw({1, 0, 0, 0, 1, 0, 10}) + "ab"}) {
    MemStream broken(io.get_executor(), input);
    broken.read_end = asio::error::connection_reset;
    LineReader r2;
    auto f = run_sync(io, ReadFrame(broken, r2, buf));
    ASSERT_FALSE(f);
    ASSERT_NE(f.error().as<std::error_code>(), nullptr);
    EXPECT_EQ(*f.error().as<std::error_code>(), make_error_code(asio::error::connection_reset));
  }
  // On a plain end of input, having read nothing gives ErrEOF, and a partial header gives
  // ErrUnexpectedEOF.
  for (const std::string& input : {std::string(), raw({1, 0, 0})}) {
    MemStream ended(io.get_executor(), input);
    LineReader r3;
    auto f = run_sync(io, ReadFrame(ended, r3, buf));
    ASSERT_FALSE(f);
    EXPECT_TRUE(is(f.error(), input.empty() ? ErrEOF : ErrUnexpectedEOF));
  }
}

TEST_F(FrameTest, FramesRightBehindAttachedAreKept) {
  // A JSON line followed immediately by a data frame and a close frame for flow 258, the sequence
  // that follows "attached".
  const std::string input = "{\"type\":\"attached\"}\n" + raw({1, 0, 0, 1, 2, 0, 3}) + "abc" + raw({2, 0, 0, 1, 2, 0, 0});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
    MemStream s(io.get_executor(), input);
    s.read_chunk = chunk;
    // One reader r serves ReadMessage and then ReadFrame. Frame bytes that arrived in the same
    // read as the line are therefore taken from r's buffer and not lost.
    LineReader r(LineReader::DataCapacity);
    auto attached = run_sync(io, ReadMessage(s, r));
    ASSERT_TRUE(attached) << attached.error().message();
    EXPECT_EQ(attached->type, "attached");
    std::vector<std::uint8_t> buf(MaxDatagram);
    auto data = run_sync(io, ReadFrame(s, r, buf));
    ASSERT_TRUE(data) << data.error().message();
    EXPECT_EQ(text(data->payload), "abc");
    EXPECT_EQ(data->flow, 258u);
    auto close = run_sync(io, ReadFrame(s, r, buf));
    ASSERT_TRUE(close) << close.error().message();
    EXPECT_EQ(close->kind, KindClose);
    auto end = run_sync(io, ReadFrame(s, r, buf));
    ASSERT_FALSE(end);
    EXPECT_TRUE(is(end.error(), ErrEOF));
    // The first read brings the line and both frames. The second read only finds the end of input
    // that yields the final ErrEOF.
    if (chunk > 1) {
      EXPECT_EQ(s.reads, 2u) << "one read brought the line and both frames";
    }
  }
}

TEST_F(FrameTest, LargePayloadSkipsTheReaderBuffer) {
  // With a reader smaller than the payload the payload is read straight into the
  // caller's buffer; the result is the same.
  const std::string input = raw({1, 0, 0, 0, 1, 0x20, 0}) + std::string(MaxDatagram, 'p') + raw({1, 0, 0, 0, 2, 0, 1}) + "x";
  // With 3000-byte chunks, the 8192-byte payload takes several reads, and the small
  // control-capacity reader still yields the same frames.
  EXPECT_EQ(read_all(io, input, 3000, MaxDatagram, LineReader::ControlCapacity),
            (std::vector<std::string>{"1/1/" + std::string(MaxDatagram, 'p'), "1/2/x", "EOF"}));
}

}  // namespace
}  // namespace crv::protocol
