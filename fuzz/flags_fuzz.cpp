// Feeds arbitrary argument lists to a flag set with one flag of each kind, and the
// value texts to the integer and boolean readers. Parsing never ends the process;
// what remains is always a tail of the arguments; a refusal prints its message
// followed by the usage listing; a value that was accepted reads back the same.
// Input: arguments separated by NUL bytes.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/flags.hpp"

namespace {

bool plain_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The integer reader agrees with the standard one on plain decimal texts, and every
// value it gives reads back from its decimal text.
void check_int(std::string_view s) {
  auto v = crv::parse_int(s);
  if (plain_decimal(s)) {
    std::int64_t want = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), want);
    if (r.ec == std::errc{} ? !v || *v != want : v.has_value()) std::abort();
  }
  if (!v) {
    const std::string& m = v.error().message();
    if (m != "parse error" && m != "value out of range") std::abort();
    return;
  }
  auto back = crv::parse_int(std::to_string(*v));
  if (!back || *back != *v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (;;) {
      const auto nul = in.find('\0');
      args.emplace_back(in.substr(0, nul));
      if (nul == std::string_view::npos) break;
      in.remove_prefix(nul + 1);
    }
    if (args.size() > 64) args.resize(64);
  }

  std::string out;
  crv::FlagSet fs("fuzz", [&](std::string_view text) { out += text; });
  std::string& text = fs.add_string("config", "/x", "path of `file`");
  bool& force = fs.add_bool("force", false, "claim again");
  bool& v = fs.add_bool("v", false, "verbose");
  std::int64_t& port = fs.add_int("port", 25565, "local port");
  crv::Duration& timeout = fs.add_duration("timeout", std::chrono::seconds(10), "how long");

  auto st = fs.parse(args);
  const auto& rest = fs.args();
  if (rest.size() > args.size()) std::abort();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
  }
  if (st) {
    if (!out.empty()) std::abort();
  } else if (crv::is(st.error(), crv::ErrHelp)) {
    if (!out.starts_with("Usage of fuzz:\n")) std::abort();
  } else {
    const std::string line = st.error().message() + "\n";
    if (!out.starts_with(line) || out.find("Usage of fuzz:\n", line.size()) != line.size()) std::abort();
  }
  (void)text;
  (void)force;
  (void)v;
  (void)port;
  (void)timeout;

  for (const auto& a : args) {
    check_int(a);
    (void)crv::parse_bool(a);
  }
  return 0;
}
