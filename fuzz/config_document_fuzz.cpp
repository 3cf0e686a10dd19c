// Feeds arbitrary bytes to the configuration document reader. A document that reads
// must write, read back equal, and write to the same bytes again; a refusal must say
// why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = crv::agent::decode_config(in);
  if (!cfg) {
    if (cfg.error().message().empty()) std::abort();
    return 0;
  }
  std::string once = crv::agent::encode_config(*cfg);
  auto back = crv::agent::decode_config(once);
  if (!back) std::abort();
  if (!(*back == *cfg)) std::abort();
  if (crv::agent::encode_config(*back) != once) std::abort();
  for (const auto& t : cfg->Tunnels) {
    (void)t.Active();
    (void)crv::agent::AddressList(t.Addresses);
  }
  for (const auto& [name, node] : cfg->Nodes) (void)node.target();
  return 0;
}
