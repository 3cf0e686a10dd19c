// Feeds arbitrary bytes to the readers of the control plane's other answers: the claim
// and the created tunnel. Neither crashes; a refusal says why; a tunnel that reads
// writes back to a document that reads the same and writes the same bytes again.
// Input: byte 0 picks the reader, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/client.hpp"
#include "agent/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto c = crv::agent::decode_claim(in);
    if (!c && c.error().message().empty()) std::abort();
    return 0;
  }
  auto t = crv::agent::decode_tunnel(in);
  if (!t) {
    if (t.error().message().empty()) std::abort();
    return 0;
  }
  const std::string once = crv::agent::encode_tunnel(*t);
  auto back = crv::agent::decode_tunnel(once);
  if (!back || !(*back == *t)) std::abort();
  if (crv::agent::encode_tunnel(*back) != once) std::abort();
  (void)t->Active();
  (void)crv::agent::AddressList(t->Addresses);
  return 0;
}
