// Control messages of the relay protocol: one compact JSON object per line, over the
// control connection of a node session and as the first line each way on a data
// connection (attach / attached).
//
// Reading: ReadMessage(stream, reader) reads one line through the connection's one
// LineReader and decodes it. Keys match without regard to letter case, unknown keys
// are ignored, the last of duplicate keys wins, and null leaves a field empty. The
// reader may hold bytes beyond the line (the next line, or the start of the data
// stream after "attached"); keep using the same reader for that connection.
//
// Writing: WriteMessage(stream, msg) encodes the message into one line and hands it to
// one write; it does not serialise concurrent writers (the caller holds a lock).
//
// Thread safety: the functions keep no state; Message is a plain value. Stream and
// reader belong to the calling task for the duration of a call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/error.hpp"
#include "protocol/io.hpp"
#include "protocol/line_reader.hpp"

namespace crv::protocol {

// The protocol version that hello and attach carry and that a welcome must carry.
inline constexpr std::int64_t ProtocolVersion = 2;

// The state of one tunnel as the node sees it (in welcome and tunnels messages).
// tunnel_id and status are always written; message only when not empty.
struct TunnelState {
  std::string tunnel_id;
  std::string status;
  std::string message;

  bool operator==(const TunnelState&) const = default;
};

// One control message: a flat record, each type using some of the fields. Empty
// means absent: on writing, "type" is always present and every other member only when
// it is not empty (empty text, 0, empty list); members are written in this order.
struct Message {
  std::string type;                  // "type"
  std::int64_t version = 0;          // "version"
  std::string token;                 // "token"
  std::string local_name;            // "local_name"
  std::string name;                  // "name"
  std::string tunnel_id;             // "tunnel_id"
  std::string public_host;           // "public_host"
  std::int64_t public_port = 0;      // "public_port"
  std::int64_t max_ips = 0;          // "max_ips"
  std::int64_t heartbeat_interval = 0;  // "heartbeat_interval", whole seconds
  std::string public_name;           // "public_name"
  std::string name_status;           // "name_status"
  std::int64_t name_port = 0;        // "name_port"
  std::string conn_id;               // "conn_id"
  std::string remote_addr;           // "remote_addr"
  std::int64_t ts = 0;               // "ts"
  std::string agent_id;              // "agent_id"
  std::string agent_version;         // "agent_version"
  std::string platform;              // "platform"
  std::string node;                  // "node"
  std::string proto;                 // "proto"
  std::vector<TunnelState> tunnels;  // "tunnels"
  std::string secret;                // "secret"
  std::string player;                // "player"
  std::string code;                  // "code"
  std::string message;               // "message"

  bool operator==(const Message&) const = default;
};

// The kind of the decoder's error that "protocol: invalid json: %w" wraps.
struct InvalidJSON {};

// The message as one line: compact JSON and a final "\n" (no carriage return).
// ErrLineTooLong when the line would be longer than MaxLine. Text that is not valid
// UTF-8 is written with U+FFFD in place of the bad bytes, so the line stays valid JSON.
Result<std::string> Encode(const Message& m);
// As Encode, into `out` (cleared first), so a caller can reuse one buffer.
Status EncodeTo(const Message& m, std::string& out);

// Decodes one line (without its line end). Errors: "protocol: invalid json: %w" for
// anything that is not one JSON value fitting Message, "protocol: message without
// type" when the decoded type is empty. Never throws.
Result<Message> DecodeMessage(std::string_view line);

// Reads one line through `r`: the line without its trailing carriage returns and line
// feeds, valid until the reader is used again. Errors: ErrLineTooLong, ErrEOF at a line
// boundary, ErrUnexpectedEOF inside a line, else the stream's error.
template <class Stream>
asio::awaitable<Result<std::string_view>> readLine(Stream& s, LineReader& r) {
  for (;;) {
    auto line = r.next_line();
    if (!line) co_return fail(line.error());
    if (*line) co_return **line;
    std::span<char> room = r.prepare();
    auto [ec, n] = co_await s.async_read_some(asio::buffer(room.data(), room.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    r.commit(n);
    if (!ec) continue;
    // Bytes that came with the error are looked at first: the line limit is tested
    // before anything else, and a complete line is still returned.
    line = r.next_line();
    if (!line) co_return fail(line.error());
    if (*line) co_return **line;
    if (ec == asio::error::eof) co_return fail(r.end_of_stream());
    r.end_of_stream();  // drops the partial line
    co_return fail(detail::stream_error(s, ec));
  }
}

// Reads and decodes one message (see readLine and DecodeMessage for the errors).
template <class Stream>
asio::awaitable<Result<Message>> ReadMessage(Stream& s, LineReader& r) {
  auto line = co_await readLine(s, r);
  if (!line) co_return fail(line.error());
  co_return DecodeMessage(*line);
}

// Encodes the message and writes the whole line with one write; nothing is written
// when encoding fails. Returns the write's error.
template <class Stream>
asio::awaitable<Status> WriteMessage(Stream& s, const Message& m) {
  auto line = Encode(m);
  if (!line) co_return fail(line.error());
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(*line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(detail::stream_error(s, ec));
  co_return Status{};
}

}  // namespace crv::protocol
