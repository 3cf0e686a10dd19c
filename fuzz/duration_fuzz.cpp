// Feeds arbitrary text to the duration parser, and arbitrary 64-bit values to the
// formatter. Whatever parses formats to a text that parses back to the same value; a
// signed text is the negation of the unsigned one; refusals read "time: ...".
// Input: the first 8 bytes are also a value for the formatter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/duration.hpp"

namespace {

void check_format(crv::Duration d) {
  const std::string text = crv::format_duration(d);
  auto back = crv::parse_duration(text);
  if (!back || *back != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, data, 8);
    check_format(crv::Duration(n));
  }
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = crv::parse_duration(in);
  if (!d) {
    if (!d.error().message().starts_with("time: ")) std::abort();
    return 0;
  }
  check_format(*d);
  if (!in.empty() && in[0] != '-' && in[0] != '+') {
    // The leading sign flips the value, except at the one value only a negative holds.
    auto neg = crv::parse_duration("-" + std::string(in));
    auto pos = crv::parse_duration("+" + std::string(in));
    if (!neg || neg->count() != -d->count()) std::abort();
    if (!pos || *pos != *d) std::abort();
  }
  return 0;
}
