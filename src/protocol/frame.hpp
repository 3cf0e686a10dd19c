// UDP frames: once a data connection of a UDP tunnel is attached, everything on it, in
// both directions, is a sequence of frames
//
//   kind (1 byte: 1 data, 2 close) | flow (u32) | length (u16) | payload (length bytes)
//
// with big-endian numbers, no padding and at most MaxDatagram payload bytes.
//
// WriteFrame costs one gathered write (header and payload as two buffers, no copy, no
// allocation). ReadFrame reads through the connection's LineReader (which may already
// hold frames that arrived with "attached") into a caller-owned payload buffer that the
// caller reuses for every frame. FrameDecoder does the same on bytes already in hand,
// without any I/O.
//
// Thread safety: the functions keep no state. Frames written by several tasks on one
// connection must be serialised by the caller; one frame is one write, so frames never
// interleave while the caller holds its lock. One task reads a connection.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <cstring>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/error.hpp"
#include "protocol/io.hpp"
#include "protocol/line_reader.hpp"

namespace crv::protocol {

inline constexpr std::size_t MaxDatagram = 8192;
inline constexpr std::size_t FrameHeaderSize = 7;
inline constexpr std::uint8_t KindData = 1;
inline constexpr std::uint8_t KindClose = 2;

// "protocol: udp frame exceeds MaxDatagram"
extern const Error ErrFrameTooLarge;

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t flow = 0;
  std::uint16_t length = 0;
};

// One frame read: the payload is the front of the caller's buffer and stays valid until
// the caller reuses that buffer.
struct Frame {
  std::uint8_t kind = 0;
  std::uint32_t flow = 0;
  std::span<std::uint8_t> payload;
};

// The 7 header bytes. The kind is written unchanged.
std::array<std::uint8_t, FrameHeaderSize> EncodeFrameHeader(std::uint8_t kind, std::uint32_t flow,
                                                            std::uint16_t length);

// Reads a header and checks it: "protocol: unknown udp frame kind %d" for a kind other
// than 1 or 2; ErrFrameTooLarge for a length above MaxDatagram or above `room` (the
// caller's payload buffer).
Result<FrameHeader> DecodeFrameHeader(std::span<const std::uint8_t, FrameHeaderSize> h, std::size_t room);

// Writes one frame with one (gathered) write. ErrFrameTooLarge, and nothing written,
// for a payload above MaxDatagram; otherwise the write's error.
template <class Stream>
asio::awaitable<Status> WriteFrame(Stream& s, std::uint8_t kind, std::uint32_t flow,
                                   std::span<const std::uint8_t> payload) {
  if (payload.size() > MaxDatagram) co_return fail(ErrFrameTooLarge);
  const auto header = EncodeFrameHeader(kind, flow, static_cast<std::uint16_t>(payload.size()));
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(s, bufs, asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(detail::stream_error(s, ec));
  co_return Status{};
}

// Reads one frame through `r` into the front of `buf` (normally MaxDatagram bytes; a
// smaller buffer limits the payloads that can be read). Errors: ErrEOF when the stream
// ends at a frame boundary, ErrUnexpectedEOF inside a header or payload, the header
// errors of DecodeFrameHeader (the payload stays unread), else the stream's error.
template <class Stream>
asio::awaitable<Result<Frame>> ReadFrame(Stream& s, LineReader& r, std::span<std::uint8_t> buf) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  // The header: from the reader's buffer, reading as often as needed.
  while (r.size() < FrameHeaderSize) {
    std::span<char> room = r.prepare();
    auto [ec, n] = co_await s.async_read_some(asio::buffer(room.data(), room.size()), token);
    r.commit(n);
    if (ec && r.size() < FrameHeaderSize) {
      if (ec != asio::error::eof) co_return fail(detail::stream_error(s, ec));
      co_return fail(r.empty() ? ErrEOF : ErrUnexpectedEOF);
    }
  }
  std::uint8_t raw[FrameHeaderSize];
  std::memcpy(raw, r.buffered().data(), FrameHeaderSize);
  auto h = DecodeFrameHeader(std::span<const std::uint8_t, FrameHeaderSize>(raw), buf.size());
  if (!h) co_return fail(h.error());
  r.consume(FrameHeaderSize);

  // The payload: first what the reader holds, then more. A payload at least as large as
  // the reader's buffer is read straight into `buf`; smaller ones go through the reader
  // so that one read can bring the following frames too.
  std::size_t got = 0;
  const std::size_t want = h->length;
  while (got < want) {
    if (!r.empty()) {
      const std::size_t take = std::min(want - got, r.size());
      std::memcpy(buf.data() + got, r.buffered().data(), take);
      r.consume(take);
      got += take;
      continue;
    }
    std::error_code ec;
    std::size_t n = 0;
    if (want - got >= r.capacity()) {
      std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf.data() + got, want - got), token);
      got += n;
    } else {
      std::span<char> room = r.prepare();
      std::tie(ec, n) = co_await s.async_read_some(asio::buffer(room.data(), room.size()), token);
      r.commit(n);
    }
    if (ec && n == 0) {
      if (ec == asio::error::eof) co_return fail(ErrUnexpectedEOF);
      co_return fail(detail::stream_error(s, ec));
    }
  }
  co_return Frame{h->kind, h->flow, buf.first(want)};
}

// Decodes frames from bytes already in hand (for instance what a reader buffered), one
// frame at a time, copying each payload into the caller's buffer.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::span<std::uint8_t> buf) : buf_(buf) {}

  // Takes bytes from the front of `in` and advances it. Returns a frame as soon as one
  // is complete (its payload is the front of the buffer, valid until the next call),
  // nullopt when `in` is used up in the middle of a frame, or a header error. After an
  // error the decoder is not usable.
  Result<std::optional<Frame>> feed(std::span<const std::uint8_t>& in);

  // What the end of the stream means now: ErrEOF between frames, ErrUnexpectedEOF
  // inside one.
  Error end_of_stream() const;

 private:
  std::span<std::uint8_t> buf_;
  std::uint8_t header_[FrameHeaderSize] = {};
  std::size_t have_header_ = 0;
  std::optional<FrameHeader> current_;
  std::size_t have_payload_ = 0;
};

}  // namespace crv::protocol
