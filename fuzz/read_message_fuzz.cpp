// ReadMessage over an in-memory stream in small reads: it never throws or crashes, and
// every message it accepts encodes to a line that decodes to the same message.
// Input: byte 0 picks the read size, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio/io_context.hpp>

#include "../tests/support/mem_stream.hpp"
#include "protocol/message.hpp"

using namespace crv::protocol;

namespace {

asio::awaitable<void> read_all(crv::test::MemStream& s) {
  LineReader r(LineReader::DataCapacity);
  for (int i = 0; i < 64; ++i) {
    auto m = co_await ReadMessage(s, r);
    if (!m) {
      const auto& e = m.error();
      const bool known = crv::is(e, ErrLineTooLong) || crv::is(e, crv::ErrEOF) || crv::is(e, crv::ErrUnexpectedEOF) ||
                         e.message() == "protocol: message without type" ||
                         (e.message().starts_with("protocol: invalid json: ") && e.as<InvalidJSON>() != nullptr);
      if (!known) std::abort();
      if (!e.message().starts_with("protocol: ")) co_return;  // the stream is over
      continue;
    }
    if (m->type.empty()) std::abort();
    auto line = Encode(*m);
    if (!line) {
      if (!crv::is(line.error(), ErrLineTooLong)) std::abort();
      continue;
    }
    if (line->size() > MaxLine || line->back() != '\n' || line->find('\n') != line->size() - 1) std::abort();
    auto back = DecodeMessage(std::string_view(*line).substr(0, line->size() - 1));
    if (!back || !(*back == *m)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  asio::io_context io;
  crv::test::MemStream s(io.get_executor(), std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  s.read_chunk = data[0] == 0 ? 1 << 20 : data[0];
  crv::test::run_sync(io, read_all(s));
  return 0;
}
