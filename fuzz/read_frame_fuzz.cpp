// ReadFrame over an in-memory stream against FrameDecoder on the same bytes: both give
// the same frames and the same final error, and every frame read writes back to its
// own bytes. Input: byte 0 picks the read size and reader size, byte 1 the payload
// buffer size, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "../tests/support/mem_stream.hpp"
#include "protocol/frame.hpp"

using namespace crv::protocol;

namespace {

std::string show(const Frame& f) {
  return std::to_string(f.kind) + "/" + std::to_string(f.flow) + "/" +
         std::string(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
}

asio::awaitable<void> read_all(crv::test::MemStream& s, std::size_t cap, std::size_t bufsize,
                               std::vector<std::string>& out) {
  LineReader r(cap);
  std::vector<std::uint8_t> buf(bufsize);
  for (;;) {
    auto f = co_await ReadFrame(s, r, buf);
    if (!f) {
      out.push_back("!" + f.error().message());
      co_return;
    }
    out.push_back(show(*f));
    // Written back, the frame is the same bytes.
    crv::test::MemStream sink(s.get_executor());
    auto st = co_await WriteFrame(sink, f->kind, f->flow, f->payload);
    const auto h = EncodeFrameHeader(f->kind, f->flow, static_cast<std::uint16_t>(f->payload.size()));
    if (!st || sink.writes != 1 || sink.written.compare(0, 7, reinterpret_cast<const char*>(h.data()), 7) != 0 ||
        sink.written.size() != 7 + f->payload.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] % 64 == 0 ? 1 << 20 : data[0] % 64;
  const std::size_t cap = data[0] & 0x80 ? LineReader::DataCapacity : LineReader::ControlCapacity;
  const std::size_t bufsize = data[1] < 128 ? MaxDatagram : data[1] * 8;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  asio::io_context io;
  crv::test::MemStream s(io.get_executor(), input);
  s.read_chunk = chunk;
  std::vector<std::string> via_stream;
  crv::test::run_sync(io, read_all(s, cap, bufsize, via_stream));

  std::vector<std::uint8_t> buf(bufsize);
  FrameDecoder d(buf);
  std::vector<std::string> via_decoder;
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  bool failed = false;
  while (!in.empty() && !failed) {
    std::span<const std::uint8_t> piece = in.first(std::min(chunk, in.size()));
    in = in.subspan(piece.size());
    while (!piece.empty()) {
      auto f = d.feed(piece);
      if (!f) {
        via_decoder.push_back("!" + f.error().message());
        failed = true;
        break;
      }
      if (*f) via_decoder.push_back(show(**f));
    }
  }
  if (!failed) via_decoder.push_back("!" + d.end_of_stream().message());
  if (via_stream != via_decoder) std::abort();
  return 0;
}
