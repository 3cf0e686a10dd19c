// Command-line flags in the classic single-or-double-dash style:
//
//   -name=value  --name=value  -name value  --name value
//   -force  --force  --force=false      (booleans take a value only after '=')
//
// Parsing stops at the first argument that is not a flag ("-" alone is not a flag,
// and neither is anything not starting with '-') or just after "--"; args() holds
// what remains. Errors never end the process: parse() writes the message line and
// then the usage listing to the output and returns the error. "-h", "-help", "--h"
// and "--help" (when no such flag is defined) write only the usage listing and
// return ErrHelp ("flag: help requested").
//
// Messages, word for word:
//   flag provided but not defined: -x
//   bad flag syntax: ---x
//   flag needs an argument: -config
//   invalid value "abc" for flag -timeout: parse error
//   invalid boolean value "maybe" for -force: parse error
// Usage listing: "Usage of NAME:" and one entry per flag, sorted by name:
//   "  -config string\n    \tpath of agent.json (default \"/x\")\n"
//   "  -force\n    \tclaim again\n"
// with the default shown only when it differs from the type's zero value.
//
// Values: text; booleans 1 0 t f T F true false TRUE FALSE True False; 64-bit
// integers with optional sign, decimal or with a 0x / 0o / 0b / 0 prefix and
// '_' between digits; durations as in base/duration.hpp.
//
// Thread safety: a FlagSet and the variables bound to it belong to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"  // crv::Duration
#include "base/error.hpp"

namespace crv {

// The error of a help request: "flag: help requested".
extern const Error ErrHelp;

class FlagSet {
 public:
  // Receives everything the set prints: messages and the usage listing.
  using Output = std::function<void(std::string_view text)>;

  // An empty output writes to standard error.
  explicit FlagSet(std::string name, Output output = {});
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  ~FlagSet();

  const std::string& name() const { return name_; }
  void set_output(Output output);

  // Define a flag bound to a variable owned by the caller; the variable is set to
  // the default now. Defining a name twice is a programming error (aborts).
  void string_var(std::string& target, std::string name, std::string def, std::string usage);
  void bool_var(bool& target, std::string name, bool def, std::string usage);
  void int_var(std::int64_t& target, std::string name, std::int64_t def, std::string usage);
  void duration_var(Duration& target, std::string name, Duration def, std::string usage);

  // Define a flag whose variable the set owns. The reference stays valid for the
  // life of the set, also when the set is moved.
  std::string& add_string(std::string name, std::string def, std::string usage);
  bool& add_bool(std::string name, bool def, std::string usage);
  std::int64_t& add_int(std::string name, std::int64_t def, std::string usage);
  Duration& add_duration(std::string name, Duration def, std::string usage);

  // Parses the arguments (without the program or command word). May be called once.
  Status parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool was_set(std::string_view name) const;

  // "Usage of NAME:\n" and the listing, to the output.
  void usage() const;
  // The listing alone, as text.
  std::string defaults_text() const;

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string def_text;  // the default as text, compared with the zero value's text
    void* target;
    bool set = false;
  };
  struct Storage;

  void define(Kind kind, void* target, std::string name, std::string def_text, std::string usage);
  Error failf(std::string msg);
  void print(std::string_view text) const;

  std::string name_;
  Output output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::unique_ptr<Storage> storage_;  // values of add_* flags, at stable addresses
  std::vector<std::string> rest_;
};

// Parsing of the value kinds, shared with other readers of the same texts.
std::optional<bool> parse_bool(std::string_view s);
// A 64-bit integer as the flags take it (sign, base prefix, underscores). Errors are
// "parse error" or "value out of range".
Result<std::int64_t> parse_int(std::string_view s);

}  // namespace crv
