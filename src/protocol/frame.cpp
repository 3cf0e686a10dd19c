/*
 * Encodes and decodes UDP frame headers of a kind byte, a big-endian 32-bit flow and a big-endian
 * 16-bit length, and reassembles frames from a byte stream. FrameDecoder::feed collects the
 * header, then the payload into its buffer, and yields a frame once both are complete;
 * end_of_stream tells a clean end between frames from one inside a frame.
 */
#include "protocol/frame.hpp"

namespace crv::protocol {

const Error ErrFrameTooLarge = Error::New("protocol: udp frame exceeds MaxDatagram");

std::array<std::uint8_t, FrameHeaderSize> EncodeFrameHeader(std::uint8_t kind, std::uint32_t flow,
                                                            std::uint16_t length) {
  // E.g. kind 1, flow 0x01020304 and length 300 encode as 1, 1, 2, 3, 4, 1, 44.
  return {kind,
          static_cast<std::uint8_t>(flow >> 24),
          static_cast<std::uint8_t>(flow >> 16),
          static_cast<std::uint8_t>(flow >> 8),
          static_cast<std::uint8_t>(flow),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

Result<FrameHeader> DecodeFrameHeader(std::span<const std::uint8_t, FrameHeaderSize> h, std::size_t room) {
  FrameHeader out;
  out.kind = h[0];
  out.flow = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
  out.length = static_cast<std::uint16_t>((h[5] << 8) | h[6]);
  if (out.kind != KindData && out.kind != KindClose) {
    return fail(errorf("protocol: unknown udp frame kind {}", out.kind));
  }
  // The length must fit both MaxDatagram and the caller's room, so a payload always fits the
  // decoder's buffer.
  if (out.length > MaxDatagram || out.length > room) return fail(ErrFrameTooLarge);
  return out;
}

// Returns at most one frame per call and advances `in` past the bytes used, leaving the rest for
// the next call; nullopt means more bytes are needed.
Result<std::optional<Frame>> FrameDecoder::feed(std::span<const std::uint8_t>& in) {
  if (!current_) {
    const std::size_t take = std::min(FrameHeaderSize - have_header_, in.size());
    std::memcpy(header_ + have_header_, in.data(), take);
    have_header_ += take;
    in = in.subspan(take);
    if (have_header_ < FrameHeaderSize) return std::nullopt;
    auto h = DecodeFrameHeader(std::span<const std::uint8_t, FrameHeaderSize>(header_), buf_.size());
    if (!h) return fail(h.error());
    current_ = *h;
    have_payload_ = 0;
  }
  const std::size_t take = std::min<std::size_t>(current_->length - have_payload_, in.size());
  if (take > 0) std::memcpy(buf_.data() + have_payload_, in.data(), take);
  have_payload_ += take;
  in = in.subspan(take);
  if (have_payload_ < current_->length) return std::nullopt;
  // The payload refers to buf_, so the next frame overwrites it.
  Frame f{current_->kind, current_->flow, buf_.first(current_->length)};
  current_.reset();
  have_header_ = 0;
  return f;
}

Error FrameDecoder::end_of_stream() const {
  // Ending between frames is a clean EOF; ending inside a header or payload is unexpected.
  return (have_header_ == 0 && !current_) ? ErrEOF : ErrUnexpectedEOF;
}

}  // namespace crv::protocol
