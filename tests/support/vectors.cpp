/*
 * Reads JSON files and decodes hex text for the test-vector helpers.
 */
#include "support/vectors.hpp"

#include <fstream>

namespace crv::test {

std::optional<nlohmann::json> load_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value instead of throwing, and that
  // value is mapped to nullopt.
  auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Two characters per byte; a trailing odd character is skipped because the loop needs a full
  // pair.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace crv::test
