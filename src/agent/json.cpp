/*
 * Parses JSON text into a Value tree and writes JSON text back out. parse drives nlohmann's SAX
 * parser with a Builder that places each event into the tree, keeping a stack of pointers to the
 * open containers. The read_* helpers pull typed fields out of a Value and treat null as absent.
 * key_matches compares member names without regard to case. Writer appends tokens to a buffer and
 * adds commas itself, based on a flag that each call sets or clears.
 */
#include "agent/json.hpp"

#include <charconv>
#include <exception>

#include <nlohmann/json.hpp>

namespace crv::agent::json {

namespace {

// Builds the document tree from the parser's events. The parser itself is iterative,
// so only kMaxDepth bounds the tree's depth.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // root and error are the results parse reads once the parser stops.
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::Int;
    x.integer = v;
    return put(std::move(x));
  }
  // An unsigned value that fits int64 is stored as Int so read_int accepts it. Example:
  // 9223372036854775808 stays Uint.
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      x.kind = Value::Kind::Int;
      x.integer = static_cast<std::int64_t>(v);
    } else {
      x.kind = Value::Kind::Uint;
      x.unsigned_ = v;
    }
    return put(std::move(x));
  }
  // Only the literal text is kept, so messages show the number as written. Example: "1.50" stays
  // "1.50".
  bool number_float(number_float_t, const string_t& literal) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.text = literal;
    return put(std::move(x));
  }
  bool string(string_t& s) override {
    Value x;
    x.kind = Value::Kind::String;
    x.text = std::move(s);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return put(Value{}); }  // never produced by JSON text
  bool start_object(std::size_t) override {
    Value x;
    x.kind = Value::Kind::Object;
    return open(std::move(x));
  }
  // The key waits here until place() attaches the next value to it.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value x;
    x.kind = Value::Kind::Array;
    return open(std::move(x));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Returning false stops the parse, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // Places a finished scalar; returns a pointer to where it landed.
  Value* place(Value v) {
    // The first value placed while no container is open becomes the root.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    // The key is moved out and cleared, so each member uses it exactly once.
    parent->members.push_back(Member{std::move(pending_key_), std::move(v)});
    pending_key_.clear();
    return &parent->members.back().value;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // With kMaxDepth containers open, the next start fails and the parse stops with this error.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    // Pointers into a parent stay valid: a parent only grows while it is on top of
    // the stack, and a child is always on top of its parent.
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::vector<Value*> stack_;
  std::string pending_key_;
};

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, below 0x800, and is rejected.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

Result<Value> parse(std::string_view bytes) {
  Builder b;
  bool ok = false;
  try {
    // Strict mode rejects trailing content after the value; comments are not allowed.
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &b, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    // Exceptions from the library become error results instead of propagating.
    return fail(std::string(ex.what()));
  }
  if (!ok) {
    // A fixed text is used when the parse failed without the Builder recording a message.
    if (b.error.empty()) b.error = "malformed JSON";
    return fail(std::move(b.error));
  }
  return std::move(b.root);
}

// Folds ASCII case on both sides. Example: "AGENT_ID" matches "agent_id". Both must be used up, so
// "agent" does not match "agent_id".
bool key_matches(std::string_view key, std::string_view field) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    char k = key[i];
    char f = field[j];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
    if (f >= 'A' && f <= 'Z') f = static_cast<char>(f - 'A' + 'a');
    // U+017F (long s) folds to 's', U+212A (Kelvin sign) to 'k'.
    if (key.substr(i, 2) == "\xC5\xBF" && f == 's') {
      i += 2, ++j;
      continue;
    }
    if (key.substr(i, 3) == "\xE2\x84\xAA" && f == 'k') {
      i += 3, ++j;
      continue;
    }
    if (k != f) return false;
    ++i, ++j;
  }
  return i == key.size() && j == field.size();
}

std::string_view kind_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

Status read_string(const Value& v, std::string_view field, std::string& out) {
  // A null leaves `out` unchanged, so a default set by the caller survives.
  if (v.is_null()) return {};
  if (v.kind != Value::Kind::String) {
    return fail(fmt::format("cannot decode {} into field {} of type string", kind_name(v), field));
  }
  out = v.text;
  return {};
}

// Uint and Float are refused with the number in the message. Example: 1.0 is a Float and fails.
Status read_int(const Value& v, std::string_view field, std::int64_t& out) {
  switch (v.kind) {
    case Value::Kind::Null: return {};
    case Value::Kind::Int: out = v.integer; return {};
    case Value::Kind::Uint:
      return fail(fmt::format("cannot decode number {} into field {} of type int64", v.unsigned_, field));
    case Value::Kind::Float:
      return fail(fmt::format("cannot decode number {} into field {} of type int64", v.text, field));
    default:
      return fail(fmt::format("cannot decode {} into field {} of type int64", kind_name(v), field));
  }
}

// Unlike read_string, null clears `out`. `out` is replaced only after every item converts, so on
// failure it is unchanged. A null item becomes an empty string.
Status read_strings(const Value& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.kind != Value::Kind::Array) {
    return fail(fmt::format("cannot decode {} into field {} of type list of strings", kind_name(v), field));
  }
  std::vector<std::string> got;
  got.reserve(v.items.size());
  for (const Value& item : v.items) {
    std::string s;
    if (auto st = read_string(item, field, s); !st) return st;
    got.push_back(std::move(s));
  }
  out = std::move(got);
  return {};
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_len(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// need_comma_ is set after any complete value, so the next value or key is preceded by a comma.
void Writer::comma() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::begin_object() {
  comma();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  comma();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

// Clears need_comma_ so the value that follows gets no comma after the colon.
Writer& Writer::key(std::string_view k) {
  comma();
  append_quoted(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  comma();
  append_quoted(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  comma();
  // The longest int64 text, "-9223372036854775808", is 20 bytes, so 24 always suffices and the
  // error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  comma();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// `encoded` is appended unchanged and counts as one complete value for comma placement.
Writer& Writer::raw(std::string_view encoded) {
  comma();
  out_.append(encoded);
  need_comma_ = true;
  return *this;
}

}  // namespace crv::agent::json
