// Feeds arbitrary bytes to the reader of the control plane's error bodies (answers of
// status 400 and above). What reads must read again the same once written back in the
// documented shape; the error text follows its two forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/client.hpp"
#include "agent/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = crv::agent::decode_error_body(404, in);
  if (!e) {
    if (e.error().message().empty()) std::abort();
    return 0;
  }
  if (e->Status != 404) std::abort();
  crv::agent::json::Writer w;
  w.begin_object().key("error").begin_object();
  w.key("code").string(e->Code).key("message").string(e->Message);
  w.end_object().end_object();
  auto back = crv::agent::decode_error_body(404, w.str());
  if (!back || !(*back == *e)) std::abort();
  std::string text = e->Text();
  if (e->Code.empty() ? text != "control plane answered HTTP 404" : !text.ends_with(" HTTP 404)")) std::abort();
  crv::Error err = e->ToError();
  if (err.as<crv::agent::APIError>() == nullptr || err.message() != text) std::abort();
  return 0;
}
