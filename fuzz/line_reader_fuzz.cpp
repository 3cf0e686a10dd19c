// LineReader against a plain model of the line rules, under arbitrary chunking.
// Input: byte 0 picks the reader size, bytes 1-4 the chunk sizes, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/line_reader.hpp"

using crv::protocol::LineReader;
using crv::protocol::MaxLine;

namespace {

// The rules written the simple way: lines at line feeds, at most MaxLine bytes with
// the line feed, trailing CR/LF stripped, end of stream inside a line is unexpected.
std::vector<std::string> model(std::string_view in) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = in.find('\n', pos);
    if (lf == std::string_view::npos) {
      const std::size_t rest = in.size() - pos;
      out.push_back(rest > MaxLine ? "!too long" : rest == 0 ? "!EOF" : "!unexpected EOF");
      return out;
    }
    if (lf + 1 - pos > MaxLine) {
      out.push_back("!too long");
      return out;
    }
    std::string_view line = in.substr(pos, lf - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    out.emplace_back(line);
    pos = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t cap = data[0] % 2 ? LineReader::DataCapacity : LineReader::ControlCapacity;
  std::size_t chunks[4];
  for (int i = 0; i < 4; ++i) chunks[i] = data[1 + i] == 0 ? 9000 : data[1 + i] * (data[1 + i] > 200 ? 40 : 1);
  const std::string_view in(reinterpret_cast<const char*>(data) + 5, size - 5);

  LineReader r(cap);
  std::vector<std::string> got;
  std::size_t pos = 0, k = 0;
  for (;;) {
    auto line = r.next_line();
    if (!line) {
      if (!crv::is(line.error(), crv::protocol::ErrLineTooLong)) std::abort();
      got.push_back("!too long");
      break;
    }
    if (*line) {
      got.emplace_back(**line);
      continue;
    }
    if (r.size() > MaxLine) std::abort();  // never more than one line's worth held
    if (pos == in.size()) {
      got.push_back(crv::is(r.end_of_stream(), crv::ErrEOF) ? "!EOF" : "!unexpected EOF");
      break;
    }
    std::span<char> room = r.prepare();
    if (room.empty()) std::abort();
    const std::size_t n = std::min({room.size(), chunks[k++ % 4], in.size() - pos});
    std::memcpy(room.data(), in.data() + pos, n);
    r.commit(n);
    pos += n;
  }
  if (got != model(in)) std::abort();
  return 0;
}
