/*
 * Tests the control-line codec. Encode turns a Message into one JSON line ending in a line feed,
 * DecodeMessage parses a line back, and readLine, ReadMessage and WriteMessage move lines over a
 * stream through a LineReader. Encoding is checked byte for byte, including member order, the
 * omission of empty members and the repair of bad UTF-8, and every encodable record must decode
 * back to itself. The decoding tables set out the rules: keys match regardless of case, the last
 * duplicate wins, null clears, unknown members are ignored and integers are strict. The stream
 * tests fix MaxLine at 4096 bytes, counting CR and LF, and check what stays buffered behind a line
 * and how end of input and stream errors surface.
 */
#include "protocol/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/mem_stream.hpp"

namespace crv::protocol {
namespace {

using test::MemStream;
using test::run_sync;

TEST(Encode, ExactLines) {
  struct Case {
    const char* name;
    Message m;
    std::string line;
  };
  // Members left at their zero value are omitted from the line. Only type is always written.
  Message hello;
  hello.type = "hello";
  hello.version = ProtocolVersion;
  hello.token = "key-1";
  hello.agent_id = "ag_1";
  hello.agent_version = "1.0.0";
  hello.platform = "linux/amd64";
  Message reject;
  reject.type = "reject";
  reject.conn_id = "c-9";
  reject.message = "tunnel unknown to the agent";
  Message pong;
  pong.type = "pong";
  Message pong_ts = pong;
  // A negative ts is written as it is. Only a zero ts is omitted, as the pong case shows.
  pong_ts.ts = -1700000000123;
  Message welcome;
  welcome.type = "welcome";
  // Inside tunnels, an empty tunnel_id and an empty status are still written, but an empty message
  // is not.
  welcome.tunnels = {{"t1", "online", ""}, {"", "", "port taken"}};
  Message escaped;
  escaped.type = "x";
  escaped.message = "q\"b\\n\n\r\t\x01\x1f \xc3\xa9 \xff\xc3 \xed\xa0\x80 \xf0\x9f\x98\x80";
  Message empty;
  // Every member is set, so that the expected line fixes the order in which Encode writes them.
  Message all;
  all.type = "t";
  all.version = 2;
  all.token = "k";
  all.local_name = "ln";
  all.name = "n";
  all.tunnel_id = "ti";
  all.public_host = "ph";
  all.public_port = 25565;
  all.max_ips = 3;
  all.heartbeat_interval = 20;
  all.public_name = "pn";
  all.name_status = "ns";
  all.name_port = 4;
  all.conn_id = "c";
  all.remote_addr = "ra";
  all.ts = 5;
  all.agent_id = "a";
  all.agent_version = "av";
  all.platform = "p";
  all.node = "no";
  all.proto = "udp";
  all.tunnels = {{"x", "y", "z"}};
  all.secret = "s";
  all.player = "pl";
  all.code = "co";
  all.message = "m";
  const Case cases[] = {
      {"hello", hello,
       R"({"type":"hello","version":2,"token":"key-1","agent_id":"ag_1","agent_version":"1.0.0","platform":"linux/amd64"})"
       "\n"},
      {"reject", reject, R"({"type":"reject","conn_id":"c-9","message":"tunnel unknown to the agent"})" "\n"},
      {"pong with zero ts", pong, R"({"type":"pong"})" "\n"},
      {"negative ts", pong_ts, R"({"type":"pong","ts":-1700000000123})" "\n"},
      {"tunnel states", welcome,
       R"({"type":"welcome","tunnels":[{"tunnel_id":"t1","status":"online"},{"tunnel_id":"","status":"","message":"port taken"}]})"
       "\n"},
      {"escapes and bad UTF-8", escaped,
       "{\"type\":\"x\",\"message\":\"q\\\"b\\\\n\\n\\r\\t\\u0001\\u001f \xc3\xa9 \\ufffd\\ufffd \\ufffd\\ufffd\\ufffd "
       "\xf0\x9f\x98\x80\"}\n"},
      {"empty type is still written", empty, R"({"type":""})" "\n"},
      {"every member in order", all,
       R"({"type":"t","version":2,"token":"k","local_name":"ln","name":"n","tunnel_id":"ti","public_host":"ph",)"
       R"("public_port":25565,"max_ips":3,"heartbeat_interval":20,"public_name":"pn","name_status":"ns","name_port":4,)"
       R"("conn_id":"c","remote_addr":"ra","ts":5,"agent_id":"a","agent_version":"av","platform":"p","node":"no",)"
       R"("proto":"udp","tunnels":[{"tunnel_id":"x","status":"y","message":"z"}],"secret":"s","player":"pl",)"
       R"("code":"co","message":"m"})"
       "\n"},
  };
  for (const Case& c : cases) {
    auto line = Encode(c.m);
    ASSERT_TRUE(line) << c.name << ": " << line.error().message();
    EXPECT_EQ(*line, c.line) << c.name;
    // Whatever was written reads back as the same record (bad UTF-8 aside).
    if (std::string_view(c.name) != "escapes and bad UTF-8" && !c.m.type.empty()) {
      // The trailing line feed is dropped because DecodeMessage takes a line without its end.
      auto back = DecodeMessage(std::string_view(*line).substr(0, line->size() - 1));
      ASSERT_TRUE(back) << c.name << ": " << back.error().message();
      EXPECT_EQ(*back, c.m) << c.name;
    }
  }
}

// {"type":"x","token":"..."} with the token padded to make `json_len` bytes of JSON.
Message padded(std::size_t json_len) {
  // The base is 23 bytes, the JSON with an empty token, so json_len must be at least 23. For
  // example, padded(4095) gets a 4072-byte token.
  Message m;
  m.type = "x";
  const std::size_t base = std::string_view(R"({"type":"x","token":""})").size();
  m.token.assign(json_len - base, 'a');
  return m;
}

TEST(Encode, LineLimitCountsTheLineFeed) {
  // 4095 bytes of JSON plus the line feed make exactly MaxLine (4096) and are allowed. One more
  // byte of JSON is refused.
  auto ok = Encode(padded(MaxLine - 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), MaxLine);
  EXPECT_EQ(ok->back(), '\n');

  auto over = Encode(padded(MaxLine));
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrLineTooLong));
  EXPECT_EQ(over.error().message(), "protocol: line exceeds 4096 bytes");
}

TEST(DecodeMessage, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* line;
    Message want;
  };
  // Builds an expected Message by letting a lambda fill in a fresh one.
  auto msg = [](auto&& fill) {
    Message m;
    fill(m);
    return m;
  };
  const Case cases[] = {
      {R"({"type":"ping","ts":1700000000123})", msg([](Message& m) { m.type = "ping"; m.ts = 1700000000123; })},
      {R"({"TYPE":"open","Tunnel_ID":"t","CONN_id":"c","Proto":"udp"})", msg([](Message& m) {
         m.type = "open"; m.tunnel_id = "t"; m.conn_id = "c"; m.proto = "udp";
       })},
      // The Kelvin sign and the long s fold to k and s.
      {"{\"type\":\"x\",\"to\\u212aen\":\"v\",\"\xc5\xbf" "ecret\":\"s\"}", msg([](Message& m) {
         m.type = "x"; m.token = "v"; m.secret = "s";
       })},
      {R"({"type":"x","extra":{"a":[1,{"b":null}],"c":"d"},"zzz":1.5,"big":18446744073709551616,"more":[true,false,"s"],"n":null})",
       msg([](Message& m) { m.type = "x"; })},
      {R"({"type":"a","Type":"b","TYPE":"c"})", msg([](Message& m) { m.type = "c"; })},
      {R"({"type":"x","token":"t","token":null})", msg([](Message& m) { m.type = "x"; })},
      {R"({"type":"x","version":null,"tunnels":null})", msg([](Message& m) { m.type = "x"; })},
      {R"({"type":"x","tunnels":[{"tunnel_id":"a"}],"tunnels":[{"Status":"online","junk":[{}]},null]})",
       msg([](Message& m) { m.type = "x"; m.tunnels = {{"", "online", ""}, {}}; })},
      {R"({"type":"x","tunnels":[{"tunnel_id":"a"}],"tunnels":null})", msg([](Message& m) { m.type = "x"; })},
      {" \t{\"type\" : \"x\" , \"version\" : 2 }\t ", msg([](Message& m) { m.type = "x"; m.version = 2; })},
      {R"({"type":"x","version":9223372036854775807,"ts":-9223372036854775808,"max_ips":-0})", msg([](Message& m) {
         // The exact int64 bounds are accepted, and -0 reads as 0, which leaves max_ips unset.
         m.type = "x"; m.version = INT64_MAX; m.ts = INT64_MIN;
       })},
      {R"({"type":"a\u00e9\"\n\ud83d\ude00"})", msg([](Message& m) { m.type = "a\xc3\xa9\"\n\xf0\x9f\x98\x80"; })},
  };
  for (const Case& c : cases) {
    auto got = DecodeMessage(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(DecodeMessage, RefusesWhatDoesNotFit) {
  // Each line must fail as InvalidJSON with a cause. The cases are malformed or trailing text, a
  // top level that is not an object, a wrong type for a known member, a number with a fraction or
  // exponent (even 1.0 or 1e3), a number outside int64, and a raw control byte or invalid UTF-8
  // inside a string.
  const char* invalid[] = {
      "",
      " ",
      "{",
      R"({"type":"x",})",
      R"({"type":"x"} {"type":"y"})",
      R"({"type":"x"}x)",
      "[]",
      R"("hello")",
      "1",
      "true",
      R"({"type":1})",
      R"({"type":true})",
      R"({"type":["x"]})",
      R"({"type":{}})",
      R"({"type":"x","version":"2"})",
      R"({"type":"x","ts":1.5})",
      R"({"type":"x","ts":1.0})",
      R"({"type":"x","ts":1e3})",
      R"({"type":"x","ts":9223372036854775808})",
      R"({"type":"x","ts":-9223372036854775809})",
      R"({"type":"x","ts":18446744073709551616})",
      R"({"type":"x","tunnels":{}})",
      R"({"type":"x","tunnels":"a"})",
      R"({"type":"x","tunnels":[1]})",
      R"({"type":"x","tunnels":[[]]})",
      R"({"type":"x","tunnels":[{"status":5}]})",
      R"({"type":"x","tunnels":[{"message":{}}]})",
      "{\"type\":\"a\x01\"}",
      "{\"type\":\"\xff\"}",
  };
  for (const char* line : invalid) {
    auto got = DecodeMessage(line);
    ASSERT_FALSE(got) << line;
    EXPECT_TRUE(got.error().message().starts_with("protocol: invalid json: ")) << got.error().message();
    EXPECT_GT(got.error().message().size(), std::string_view("protocol: invalid json: ").size());
    EXPECT_NE(got.error().as<InvalidJSON>(), nullptr) << line;
    ASSERT_NE(got.error().cause(), nullptr) << line;
  }
  // These lines parse but leave type empty, so they get their own error instead of InvalidJSON. A
  // bare null is accepted as input. In the last line, the later lowercase "type" wins and blanks
  // out "x".
  for (const char* line : {"null", " null ", "{}", R"({"type":""})", R"({"type":null})", R"({"Type":"x","type":""})"}) {
    auto got = DecodeMessage(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().message(), "protocol: message without type") << line;
  }
}

TEST(DecodeMessage, NamesTheFieldInTypeErrors) {
  auto got = DecodeMessage(R"({"type":"x","version":"2"})");
  ASSERT_FALSE(got);
  // The text names the member and the type it expected.
  EXPECT_EQ(got.error().message(), "protocol: invalid json: cannot unmarshal string into field version of type int64");
}

// ---- Reading and writing over a stream ----------------------------------------------

struct StreamTest : ::testing::Test {
  // Fixture that owns the io_context that run_sync drives.
  asio::io_context io;
};

TEST_F(StreamTest, ReadsLinesOneByteAtATimeAndKeepsWhatFollows) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1} << 20}) {
    // The tail holds NUL and 0xFF bytes, like frame data. The explicit length of 15 is needed
    // because of the embedded NULs.
    const std::string tail("HELLO\x00\x01world\x00\xff", 15);
    MemStream s(io.get_executor(), "{\"type\":\"ping\",\"ts\":7}\r\n{\"type\":\"attached\"}\n" + tail);
    s.read_chunk = chunk;
    LineReader r(LineReader::DataCapacity);
    auto ping = run_sync(io, ReadMessage(s, r));
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping->type, "ping");
    EXPECT_EQ(ping->ts, 7);
    auto attached = run_sync(io, ReadMessage(s, r));
    ASSERT_TRUE(attached) << attached.error().message();
    EXPECT_EQ(attached->type, "attached");
    // Whatever the node sent behind "attached" and came with the same read stays
    // buffered for the data stream.
    std::string rest(r.buffered().begin(), r.buffered().end());
    // The bytes still in the reader plus the unread part of the stream must equal the tail
    // exactly: nothing dropped and nothing consumed.
    rest.append(s.input.substr(s.read_pos));
    EXPECT_EQ(rest, tail) << "chunk " << chunk;
    // With large chunks, a single read brought everything, so the whole tail sits in the reader.
    if (chunk > 100) {
      EXPECT_EQ(s.reads, 1u);
      EXPECT_EQ(r.size(), tail.size());
    }
  }
}

TEST_F(StreamTest, LineLimitBoundary) {
  struct Case {
    std::string input;
    const char* want;  // a line's length as text, or the error
  };
  const std::string x4094(4094, 'x'), x4095(4095, 'x'), x4096(4096, 'x'), x4097(4097, 'x');
  // MaxLine counts every byte up to and including the LF, CRs too. So 4095+LF (4096 bytes) passes,
  // 4094+CRLF passes with the CR dropped, and 4095+CRLF and 4094+CR+CR+LF (4097 bytes) fail.
  // Without an LF, 4096 bytes still end in unexpected EOF, while a 4097th byte raises the error
  // before any line feed arrives.
  const Case cases[] = {
      {x4095 + "\n", "4095"},
      {x4094 + "\r\n", "4094"},
      {x4096 + "\n", "protocol: line exceeds 4096 bytes"},
      {x4095 + "\r\n", "protocol: line exceeds 4096 bytes"},
      {x4094 + "\r\r\n", "protocol: line exceeds 4096 bytes"},
      {x4095, "unexpected EOF"},
      {x4096, "unexpected EOF"},
      {x4097, "protocol: line exceeds 4096 bytes"},
      {x4096 + "y", "protocol: line exceeds 4096 bytes"},
      {x4097 + "\n", "protocol: line exceeds 4096 bytes"},
      {std::string(40000, 'x') + "\n", "protocol: line exceeds 4096 bytes"},
  };
  for (std::size_t cap : {LineReader::ControlCapacity, LineReader::DataCapacity}) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      for (const Case& c : cases) {
        MemStream s(io.get_executor(), c.input);
        s.read_chunk = chunk;
        LineReader r(cap);
        // readLine yields the line without its ending, so the expected values are content lengths.
        auto line = run_sync(io, readLine(s, r));
        std::string got = line ? std::to_string(line->size()) : line.error().message();
        EXPECT_EQ(got, c.want) << "input " << c.input.size() << " bytes, cap " << cap << ", chunk " << chunk;
        if (!line && std::string_view(c.want).starts_with("protocol")) {
          EXPECT_TRUE(is(line.error(), ErrLineTooLong));
        }
        // Never more than one line's worth is held.
        EXPECT_LE(r.size(), std::max(cap, MaxLine + 1));
      }
    }
  }
}

TEST_F(StreamTest, MessageAtTheLimit) {
  auto line = Encode(padded(MaxLine - 1));
  ASSERT_TRUE(line);
  // The second line is 23 + 4073 = 4096 bytes of JSON, plus the LF, which makes 4097, one byte
  // over.
  MemStream s(io.get_executor(), *line + "{\"type\":\"x\",\"token\":\"" + std::string(MaxLine - 23, 'a') + "\"}\n");
  s.read_chunk = 1000;
  LineReader r;
  auto first = run_sync(io, ReadMessage(s, r));
  ASSERT_TRUE(first) << first.error().message();
  // The first line is 4096 bytes with its LF, so its token is 4095 - 23 = 4072 bytes.
  EXPECT_EQ(first->token.size(), MaxLine - 1 - 23);
  auto second = run_sync(io, ReadMessage(s, r));
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrLineTooLong));
}

TEST_F(StreamTest, EndOfStreamAndErrors) {
  struct Case {
    std::string input;
    std::error_code end;
    std::vector<std::string> want;  // lines, then the final error text
  };
  const auto eof = make_error_code(asio::error::eof);
  const auto reset = make_error_code(asio::error::connection_reset);
  // "a\r\r\n" yields "a", so every CR before the LF is dropped, while the CR inside "b\rc" is
  // kept. Input that ends without an LF gives unexpected EOF. With a reset end, the reset is
  // reported even when "bc" is still buffered.
  const Case cases[] = {
      {"", eof, {"EOF"}},
      {"a\n", eof, {"a", "EOF"}},
      {"a\nb", eof, {"a", "unexpected EOF"}},
      {"a\r\r\n\r\nb\rc\n", eof, {"a", "", "b\rc", "EOF"}},
      {"a\n", reset, {"a", reset.message()}},
      {"a\nbc", reset, {"a", reset.message()}},
  };
  for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
    for (const Case& c : cases) {
      MemStream s(io.get_executor(), c.input);
      s.read_chunk = chunk;
      s.read_end = c.end;
      LineReader r;
      std::vector<std::string> got;
      for (;;) {
        auto line = run_sync(io, readLine(s, r));
        if (!line) {
          got.push_back(line.error().message());
          // An eof end produces one of the protocol's own end errors. Any other end must come
          // through as the stream's std::error_code.
          if (c.end == eof) {
            EXPECT_TRUE(is(line.error(), ErrEOF) || is(line.error(), ErrUnexpectedEOF));
          } else {
            ASSERT_NE(line.error().as<std::error_code>(), nullptr);
            EXPECT_EQ(*line.error().as<std::error_code>(), c.end);
          }
          break;
        }
        got.emplace_back(*line);
      }
      EXPECT_EQ(got, c.want) << c.input;
    }
  }
}

TEST_F(StreamTest, ReadMessageErrors) {
  // The empty line is decoded rather than skipped, so it fails as invalid JSON. A failed line does
  // not stop the reads that follow.
  MemStream s(io.get_executor(), "\n{}\n{\"type\":\"bye\",\"message\":\"m\"}\n");
  LineReader r;
  auto empty = run_sync(io, ReadMessage(s, r));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("protocol: invalid json: "));
  auto untyped = run_sync(io, ReadMessage(s, r));
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().message(), "protocol: message without type");
  auto bye = run_sync(io, ReadMessage(s, r));
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->message, "m");
  auto end = run_sync(io, ReadMessage(s, r));
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), ErrEOF));
}

TEST_F(StreamTest, WriteMessageIsOneWholeLine) {
  MemStream s(io.get_executor());
  Message m;
  m.type = "attach";
  m.version = ProtocolVersion;
  m.token = "k";
  m.agent_id = "a";
  m.conn_id = "c";
  auto st = run_sync(io, WriteMessage(s, m));
  ASSERT_TRUE(st) << st.error().message();
  // conn_id comes before agent_id because Encode writes members in its fixed order, not the order
  // they were set in.
  EXPECT_EQ(s.written, R"({"type":"attach","version":2,"token":"k","conn_id":"c","agent_id":"a"})" "\n");
  EXPECT_EQ(s.writes, 1u);

  // A writer that takes fewer bytes per call still gets the whole line, in order.
  MemStream slow(io.get_executor());
  // Each write call takes only three bytes, so WriteMessage must keep writing until the whole line
  // is out.
  slow.write_chunk = 3;
  ASSERT_TRUE(run_sync(io, WriteMessage(slow, m)));
  EXPECT_EQ(slow.written, s.written);
}

TEST_F(StreamTest, WriteMessageErrors) {
  MemStream s(io.get_executor());
  // An oversize message is refused by Encode before any write reaches the stream.
  auto too_long = run_sync(io, WriteMessage(s, padded(MaxLine)));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(is(too_long.error(), ErrLineTooLong));
  EXPECT_EQ(s.writes, 0u);
  EXPECT_EQ(s.written, "");

  // The first write call fails with connection_reset, which must come back as the error's
  // std::error_code.
  s.fail_write_at = 1;
  Message m;
  m.type = "pong";
  auto broken = run_sync(io, WriteMessage(s, m));
  ASSERT_FALSE(broken);
  ASSERT_NE(broken.error().as<std::error_code>(), nullptr);
  EXPECT_EQ(*broken.error().as<std::error_code>(), make_error_code(asio::error::connection_reset));
}

}  // namespace
}  // namespace crv::protocol
