// Reference outputs for the program's text formats (quoting, duration text and
// parsing, the tunnel table), kept in shared/vectors/formats.json beside the
// repository. Tests that use them skip when the file is absent and keep a few inline
// cases of their own.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace crv::test {

// A JSON file parsed, or nullopt when it does not exist or does not parse.
std::optional<nlohmann::json> load_json_file(const std::string& path);

// Bytes from a hex text ("c3a9" -> "\xc3\xa9").
std::string from_hex(const std::string& hex);

// The path the vectors are looked for at: $CRV_FORMAT_VECTORS when set (for a
// checkout elsewhere), else shared/vectors/formats.json beside the source tree.
// Inline because CRV_SOURCE_DIR is defined for the test programs only.
#ifdef CRV_SOURCE_DIR
inline std::string format_vectors_path() {
  if (const char* p = std::getenv("CRV_FORMAT_VECTORS"); p != nullptr && *p != '\0') return p;
  return CRV_SOURCE_DIR "/../shared/vectors/formats.json";
}

inline std::optional<nlohmann::json> load_format_vectors() { return load_json_file(format_vectors_path()); }
#endif

}  // namespace crv::test
