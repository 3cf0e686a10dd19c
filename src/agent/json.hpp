// JSON reading and writing for the agent's documents (configuration, control-plane
// answers and requests).
//
// Reading goes through a small document tree that keeps object members in document
// order with every duplicate, so that the record decoders can match member names
// without regard to letter case and let the last duplicate win. Numbers keep their
// kind: whole literals as signed or unsigned 64-bit integers, anything else (a
// fraction or an exponent) as its literal text, which no integer field accepts.
//
// Writing is a compact writer with exact control over bytes: no blanks, texts escaped
// minimally (quote, backslash and control characters; invalid UTF-8 becomes U+FFFD).
//
// Thread safety: values and functions only; nothing shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace crv::agent::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Int
  std::uint64_t unsigned_ = 0; // Kind::Uint: above the signed range
  std::string text;            // Kind::String contents; Kind::Float literal
  std::vector<Value> items;    // Kind::Array
  std::vector<Member> members; // Kind::Object, document order, duplicates kept

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  Value value;
};

// Nesting deeper than this is refused (as a guard for the stack).
inline constexpr int kMaxDepth = 10000;

// Parses exactly one JSON value (surrounding blanks allowed, nothing else).
Result<Value> parse(std::string_view bytes);

// Whether a member name matches a field's name without regard to letter case (ASCII
// letters, plus the two non-ASCII letters that fold onto 's' and 'k').
bool key_matches(std::string_view key, std::string_view field);

// "string", "number", "object", ... for messages.
std::string_view kind_name(const Value& v);

// Decoding of one field. Each returns an error naming the field when the value has
// the wrong kind; null leaves the target unchanged.
Status read_string(const Value& v, std::string_view field, std::string& out);
Status read_int(const Value& v, std::string_view field, std::int64_t& out);
Status read_strings(const Value& v, std::string_view field, std::vector<std::string>& out);

// Compact writer. Callers put the separators: begin_object/end_object, key(...) before
// each member, comma handled by the writer.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t n);
  Writer& null();
  // Inserts an already encoded value.
  Writer& raw(std::string_view encoded);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void comma();
  std::string out_;
  bool need_comma_ = false;
};

// The JSON text of s, with quotes.
void append_quoted(std::string& out, std::string_view s);

}  // namespace crv::agent::json
