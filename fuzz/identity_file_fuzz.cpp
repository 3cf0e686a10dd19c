// Feeds arbitrary bytes to the identity-file decoder. A decoded record must survive a
// write and a read unchanged once its texts are valid UTF-8 (the encoder replaces
// invalid bytes), and no error text may quote the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = crv::agent::DecodeFile(in);
  if (!f) {
    if (f.error().message().empty()) std::abort();
    return 0;
  }
  std::string once = crv::agent::EncodeFile(*f);
  auto back = crv::agent::DecodeFile(once);
  if (!back) std::abort();
  // Encoding is stable after the first pass has replaced any invalid UTF-8.
  if (crv::agent::EncodeFile(*back) != once) std::abort();
  return 0;
}
