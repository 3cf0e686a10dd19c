/*
 * Parses command-line flags in Go's style. Each *_var call registers a flag by name, with a kind
 * tag and a pointer to its variable, and writes the default into that variable at once. parse
 * walks the arguments, converts each value according to its kind, writes it through the pointer
 * and marks the flag as set. Parsing stops at the first non-flag argument, at a lone "-", or after
 * "--", and rest_ receives what remains on every exit, including errors. Each syntax or value
 * error prints its message and the usage text, then returns an Error with the same message.
 */
#include "base/flags.hpp"

#include <cstdlib>
#include <deque>

#include "base/duration.hpp"
#include "base/log.hpp"  // write_stderr
#include "base/quote.hpp"

namespace crv {

// Returned by parse for -help or -h when no flag of that name is defined; callers can tell it
// apart from syntax errors with is().
const Error ErrHelp = Error::New("flag: help requested");

namespace {

// Only their messages reach the user, appended to the "invalid value" text, for example "value out
// of range".
const Error ErrParse = Error::New("parse error");
const Error ErrRange = Error::New("value out of range");

// Setting bit 0x20 makes an ASCII upper-case letter lower-case, so 'X' and 'x' compare alike;
// callers only compare the result against letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscore_ok(std::string_view s) {
  // saw records the class of the last character: '^' for the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. "1_000" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // After a 0b, 0o or 0x prefix an underscore may follow at once, as in "0x_ff", because the
  // prefix counts as a digit.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Exactly these twelve spellings are accepted; "yes" or "TrUe" give nullopt.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

Result<std::int64_t> parse_int(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return fail(ErrParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(ErrParse);
  // Kept together with its base prefix for underscore_ok, which lets an underscore follow the
  // prefix.
  const std::string_view digits_with_prefix = s;
  unsigned base = 10;
  // A prefix needs at least one character after it; otherwise a leading zero means octal. So "0"
  // parses as 0 from empty digits, "017" as 15, and "0x" fails on 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  // n >= cutoff means n * base would exceed UINT64_MAX; for base 10 the cutoff is
  // 1844674407370955162. The n1 < n test below handles the addition of d.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(ErrParse);
    }
    if (d >= base) return fail(ErrParse);
    if (n >= cutoff) return fail(ErrRange);
    const std::uint64_t n1 = n * base + d;
    if (n1 < n) return fail(ErrRange);
    n = n1;
  }
  // Underscores are skipped while digits are read, and their placement is checked only at the end.
  if (underscores && !underscore_ok(digits_with_prefix)) return fail(ErrParse);
  // A positive result may reach 2^63 - 1 and a negative one -2^63. ~n + 1 negates in unsigned
  // arithmetic, so n = 2^63 becomes INT64_MIN without signed overflow.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!neg && n >= kLimit) return fail(ErrRange);
  if (neg && n > kLimit) return fail(ErrRange);
  return neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

// Storage of add_* values: a deque never moves its elements.
struct FlagSet::Storage {
  std::deque<std::string> strings;
  std::deque<bool> bools;
  std::deque<std::int64_t> ints;
  std::deque<Duration> durations;
};

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)), storage_(std::make_unique<Storage>()) {}

FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;
FlagSet::~FlagSet() = default;

void FlagSet::set_output(Output output) { output_ = std::move(output); }

void FlagSet::print(std::string_view text) const {
  if (output_) {
    output_(text);
  } else {
    write_stderr(text);
  }
}

// Aborts on a duplicate name after printing it. target is stored untyped; kind is the only record
// of what it points at, and parse casts it back according to that kind.
void FlagSet::define(Kind kind, void* target, std::string name, std::string def_text, std::string usage) {
  if (flags_.contains(name)) {
    // A second definition is a bug in the program, not a user error.
    print(name_ + " flag redefined: " + name + "\n");
    std::abort();
  }
  Flag f{name, std::move(usage), kind, std::move(def_text), target};
  flags_.emplace(std::move(name), std::move(f));
}

// The default is written into target before the flag is registered, so the variable holds it even
// if parse is never called; def_text keeps the printed form for the usage text.
void FlagSet::string_var(std::string& target, std::string name, std::string def, std::string usage) {
  target = def;
  define(Kind::String, &target, std::move(name), std::move(def), std::move(usage));
}
void FlagSet::bool_var(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  define(Kind::Bool, &target, std::move(name), def ? "true" : "false", std::move(usage));
}
void FlagSet::int_var(std::int64_t& target, std::string name, std::int64_t def, std::string usage) {
  target = def;
  define(Kind::Int, &target, std::move(name), std::to_string(def), std::move(usage));
}
void FlagSet::duration_var(Duration& target, std::string name, Duration def, std::string usage) {
  target = def;
  define(Kind::Duration, &target, std::move(name), format_duration(def), std::move(usage));
}

std::string& FlagSet::add_string(std::string name, std::string def, std::string usage) {
  std::string& v = storage_->strings.emplace_back();
  string_var(v, std::move(name), std::move(def), std::move(usage));
  return v;
}
bool& FlagSet::add_bool(std::string name, bool def, std::string usage) {
  bool& v = storage_->bools.emplace_back();
  bool_var(v, std::move(name), def, std::move(usage));
  return v;
}
std::int64_t& FlagSet::add_int(std::string name, std::int64_t def, std::string usage) {
  std::int64_t& v = storage_->ints.emplace_back();
  int_var(v, std::move(name), def, std::move(usage));
  return v;
}
Duration& FlagSet::add_duration(std::string name, Duration def, std::string usage) {
  Duration& v = storage_->durations.emplace_back();
  duration_var(v, std::move(name), def, std::move(usage));
  return v;
}

// False both for unknown names and for flags that parse never assigned, even when the stored value
// equals the default.
bool FlagSet::was_set(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

// The same text is printed, then the usage text, and the text is returned as a new error.
Error FlagSet::failf(std::string msg) {
  print(msg + "\n");
  usage();
  return Error::New(std::move(msg));
}

Status FlagSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  // Keeps every argument from index i onward; it is called on each return path so that rest_
  // matches where parsing stopped.
  auto finish = [&] { rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-", or any argument not starting with '-', ends flag parsing and stays in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return fail(failf("bad flag syntax: " + s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts after the first character, which was checked above not to be '='. "-n=5"
    // gives name "n" and value "5"; "-n=" gives an empty value.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      finish();
      // Help names count only when they are not defined as flags; then usage is printed and
      // ErrHelp is returned without the "not defined" message.
      if (name == "help" || name == "h") {
        usage();
        return fail(ErrHelp);
      }
      return fail(failf("flag provided but not defined: -" + name));
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" in
    // rest_; only "-v=false" clears it.
    if (f.kind == Kind::Bool) {
      bool v = true;
      if (has_value) {
        const auto b = parse_bool(value);
        if (!b) {
          finish();
          return fail(failf("invalid boolean value " + quote(value) + " for -" + name + ": " + ErrParse.message()));
        }
        v = *b;
      }
      *static_cast<bool*>(f.target) = v;
    } else {
      // Without '=', other kinds take the next argument even if it starts with '-', so "-name -x"
      // sets name to "-x".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        finish();
        return fail(failf("flag needs an argument: -" + name));
      }
      Status set;
      switch (f.kind) {
        case Kind::String:
          *static_cast<std::string*>(f.target) = value;
          break;
        case Kind::Int:
          if (auto v = parse_int(value)) {
            *static_cast<std::int64_t*>(f.target) = *v;
          } else {
            set = fail(v.error());
          }
          break;
        case Kind::Duration:
          if (auto v = parse_duration(value)) {
            *static_cast<Duration*>(f.target) = *v;
          } else {
            // Any duration error is reported as the plain parse error, not the text from
            // parse_duration.
            set = fail(ErrParse);
          }
          break;
        case Kind::Bool:
          break;
      }
      if (!set) {
        finish();
        return fail(failf("invalid value " + quote(value) + " for flag -" + name + ": " + set.error().message()));
      }
    }
    // Reached only after the value was stored, so a flag that failed keeps set false.
    f.set = true;
  }
  finish();
  return {};
}

std::string FlagSet::defaults_text() const {
  std::string out;
  // Entries follow the iteration order of flags_.
  for (const auto& [name, f] : flags_) {
    std::string entry = "  -" + name;
    // A name in back quotes inside the help text names the value; the quotes go.
    std::string usage = f.usage;
    std::string value_name;
    // For example, usage "listen on `addr`" gives the value name "addr" and the text "listen on
    // addr"; only the first back-quoted pair is used.
    if (const auto a = usage.find('`'); a != std::string::npos) {
      if (const auto b = usage.find('`', a + 1); b != std::string::npos) {
        value_name = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + value_name + usage.substr(b + 1);
      }
    }
    if (value_name.empty()) {
      switch (f.kind) {
        case Kind::String: value_name = "string"; break;
        case Kind::Int: value_name = "int"; break;
        case Kind::Duration: value_name = "duration"; break;
        case Kind::Bool: break;
      }
    }
    if (!value_name.empty()) entry += " " + value_name;
    // One-letter booleans keep their help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : usage) {
      // Each newline in the help text keeps the same indent.
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry.push_back(c);
      }
    }
    std::string_view zero;
    switch (f.kind) {
      case Kind::String: zero = ""; break;
      case Kind::Bool: zero = "false"; break;
      case Kind::Int: zero = "0"; break;
      case Kind::Duration: zero = "0s"; break;
    }
    // A default equal to its kind's zero is omitted; string defaults are quoted, as in (default
    // "x").
    if (f.def_text != zero) {
      entry += " (default ";
      entry += f.kind == Kind::String ? quote(f.def_text) : f.def_text;
      entry += ")";
    }
    out += entry;
    out += "\n";
  }
  return out;
}

void FlagSet::usage() const {
  // A set with no name prints just "Usage:".
  std::string text = name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n";
  text += defaults_text();
  print(text);
}

}  // namespace crv
