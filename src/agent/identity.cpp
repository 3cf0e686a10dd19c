/*
 * Reads and writes the agent identity record as a small JSON object. EncodeFile builds the text by
 * hand with encode_string. DecodeFile runs a hand-written Decoder that accepts any JSON value but
 * fills the four string fields only from a top-level object. The Decoder keeps a byte offset into
 * the input and two sticky errors, one for syntax and one for type. A syntax error is reported in
 * preference to a type error, and a type error alone still lets the rest of the input be checked.
 * LoadFile and File::Save wrap these with the secfs checks, reads and writes.
 */
#include "agent/identity.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "crv/build_info.hpp"
#include "secfs/secfs.hpp"

namespace crv::agent {

// A record with only one of the two set counts as unclaimed.
bool File::Claimed() const { return !AgentID.empty() && !AgentKey.empty(); }

std::string File::apiBase() const {
  if (API.empty()) return std::string(build::default_api);
  // Only trailing slashes are stripped: "base//" becomes "base". A value made only of slashes
  // gives an empty string, not the default.
  std::string_view v = API;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or
// nullopt for an invalid byte (which then counts as one byte): overlong forms,
// surrogates, values above U+10FFFF and cut-off sequences are all invalid.
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view s, size_t i) {
  // Bytes are read as unsigned so values of 0x80 and above compare correctly where char is signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return std::pair<char32_t, size_t>{c, 1};
  size_t len;
  char32_t cp;
  // lo and hi bound the second byte only. E0 needs A0..BF, which rejects overlong forms. ED is
  // capped at 9F, which rejects surrogates. F0 needs 90..BF and F4 is capped at 8F, which keeps
  // results between U+10000 and U+10FFFF. Example: E0 80 80 fails because 80 < A0.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms. Stray
  // continuation bytes 80..BF and F5..FF fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of input is invalid; the caller then moves on by one byte.
  if (i + len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return std::nullopt;
    // Example: E2 82 AC gives cp = 0x2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  return std::pair<char32_t, size_t>{cp, len};
}

// Writes 1 to 4 bytes without range checks. Every caller passes a code point that is not a
// surrogate and is at most U+10FFFF: a decoded sequence, the replacement character, or a combined
// surrogate pair.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// A JSON string as the file holds it: standard escapes, and <, >, &, U+2028, U+2029
// escaped too so the text is safe wherever it is pasted; invalid UTF-8 becomes U+FFFD.
void encode_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto r = decode_utf8(s, i);
    if (!r) {
      // An invalid byte is written as the escape, never as raw bytes. Only one byte is consumed so
      // that the next byte can still start a valid sequence.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid UTF-8 but are escaped. Every other valid sequence is copied as
    // its original bytes.
    if (r->first == 0x2028 || r->first == 0x2029) {
      out += r->first == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r->second));
    }
    i += r->second;
  }
  out += '"';
}

// The decoder. Its error texts name what was expected and the byte offset, never the
// input itself: the file holds the agent key.
class Decoder {
 public:
  // Holds only a view. The input must outlive the decoder, which DecodeFile ensures by running it
  // within one expression.
  explicit Decoder(std::string_view in) : in_(in) {}

  Result<File> run() {
    File f;
    skip_ws();
    if (at_end()) return fail(Error::New("unexpected end of JSON input"));
    if (peek() == '{') {
      object(f);
    } else {
      // A top-level null yields an empty record with no error. Any other non-object is still
      // syntax-checked by skip_value, so a malformed array reports its syntax error rather than
      // the type error.
      std::string_view kind = value_kind();
      if (!syntax_ && kind != "null") type_error(fmt::format("json: cannot unmarshal {} into the identity record", kind));
      skip_value();
    }
    if (!syntax_) {
      skip_ws();
      // Anything but whitespace after the value is a syntax error, so "{} x" is rejected.
      if (!at_end()) syntax("after top-level value");
    }
    // A syntax error anywhere outranks a type error recorded earlier.
    if (syntax_) return fail(*syntax_);
    if (type_) return fail(*type_);
    return f;
  }

 private:
  // Limits bracket nesting in skipped values. depth_base_ counts the record's own object toward
  // it.
  static constexpr int kMaxDepth = 10000;

  bool at_end() const { return pos_ >= in_.size(); }
  // Precondition: not at_end(); every caller checks first.
  char peek() const { return in_[pos_]; }
  bool ok() const { return !syntax_; }

  // Only the first syntax error is kept, so the message names the earliest fault. At end of input
  // the text carries no offset.
  void syntax(std::string_view context) {
    if (syntax_) return;
    if (at_end()) {
      syntax_ = Error::New("unexpected end of JSON input");
    } else {
      syntax_ = Error::New(fmt::format("invalid character at offset {} {}", pos_, context));
    }
  }
  void type_error(std::string text) {
    if (!type_) type_ = Error::New(std::move(text));
  }

  // Exactly the four JSON whitespace bytes; anything else stops the skip.
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Judged from the first byte only and used only in error texts; any unexpected byte, even an
  // invalid one, is called "number".
  std::string_view value_kind() const {
    if (at_end()) return "value";
    switch (peek()) {
      case '"': return "string";
      case '{': return "object";
      case '[': return "array";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  // The object at the top: members matched to the record's fields.
  void object(File& f) {
    // Precondition: pos_ is on the '{'. The empty object is handled before the loop because "{,}"
    // and "{}" differ.
    ++pos_;  // '{'
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end() || peek() != '"') return syntax("looking for beginning of object key string");
      std::string key;
      if (!string(&key)) return;
      skip_ws();
      if (at_end() || peek() != ':') return syntax("after object key");
      ++pos_;
      skip_ws();
      // The field is looked up before the value, so values of known fields are kept while unknown
      // members are only validated.
      std::string* field = field_for(f, key);
      if (at_end()) return syntax("looking for beginning of value");
      // Only string values are stored. A null for a known field leaves whatever an earlier
      // duplicate member stored.
      if (field != nullptr && peek() == '"') {
        std::string v;
        // On a bad string, string() has already recorded the syntax error.
        if (!string(&v)) return;
        *field = std::move(v);  // the last of duplicate members wins
      } else {
        // A non-null, non-string value is recorded as a type error, but parsing goes on so that a
        // later syntax error still takes precedence.
        if (field != nullptr && value_kind() != "null") {
          type_error(fmt::format("json: cannot unmarshal {} into field {} of type string", value_kind(),
                                 canonical_name(f, field)));
        }
        if (!skip_value()) return;
      }
      skip_ws();
      if (at_end()) return syntax("after object key:value pair");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return;
      }
      return syntax("after object key:value pair");
    }
  }

  // Member names match field names without regard to case, with Unicode simple case
  // folding: the Kelvin sign matches k, the long s matches s.
  static bool fold_equal(std::string_view key, std::string_view name) {
    // Walks the ASCII field name byte by byte and the key code point by code point. Example:
    // "agent_" followed by the three-byte Kelvin sign and "ey" matches "agent_key".
    size_t i = 0;
    for (char n : name) {
      if (i >= key.size()) return false;
      auto r = decode_utf8(key, i);
      // A key with invalid UTF-8 never matches a field.
      if (!r) return false;
      char32_t cp = r->first;
      i += r->second;
      // Besides exact equality, only an ASCII capital matches its lowercase letter; '_' must match
      // itself.
      if (cp == static_cast<unsigned char>(n)) continue;
      if (n >= 'a' && n <= 'z' && cp == static_cast<char32_t>(n - 'a' + 'A')) continue;
      if (n == 'k' && cp == 0x212A) continue;
      if (n == 's' && cp == 0x017F) continue;
      return false;
    }
    // The key must be used up, so "api2" does not match "api".
    return i == key.size();
  }

  // Returns a pointer into `f`, so a later duplicate member overwrites the earlier one.
  static std::string* field_for(File& f, std::string_view key) {
    if (fold_equal(key, "api")) return &f.API;
    if (fold_equal(key, "agent_id")) return &f.AgentID;
    if (fold_equal(key, "agent_key")) return &f.AgentKey;
    if (fold_equal(key, "name")) return &f.Name;
    return nullptr;
  }

  // Called only with a pointer from field_for, so anything not among the first three is Name.
  static std::string_view canonical_name(File& f, const std::string* field) {
    if (field == &f.API) return "api";
    if (field == &f.AgentID) return "agent_id";
    if (field == &f.AgentKey) return "agent_key";
    return "name";
  }

  // Returns 0..0xFFFF, or -1 when fewer than four bytes remain or one is not a hex digit. Example:
  // "00e9" gives 0xE9.
  int hex4(size_t at) const {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in_[at + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // A string at pos_ (on its opening quote). Stores the decoded text when `out` is given.
  // Invalid UTF-8 and unpaired surrogate escapes become U+FFFD.
  bool string(std::string* out) {
    // Precondition: pos_ is on the opening quote. With a null `out` the string is only validated.
    ++pos_;  // '"'
    for (;;) {
      if (at_end()) {
        syntax("in string literal");
        return false;
      }
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes must be escaped inside a string; finding one is a syntax error.
      if (c < 0x20) {
        syntax("in string literal");
        return false;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) {
          syntax("in string escape code");
          return false;
        }
        char e = peek();
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default:
            syntax("in string escape code");
            return false;
        }
        if (simple != 0) {
          if (out) *out += simple;
          ++pos_;
          continue;
        }
        // pos_ is on the 'u', so the four digits start one byte later.
        int u = hex4(pos_ + 1);
        if (u < 0) {
          // Point at the first byte that is not a hex digit.
          size_t k = pos_ + 1;
          while (k < in_.size() && k < pos_ + 5 && std::isxdigit(static_cast<unsigned char>(in_[k]))) ++k;
          pos_ = k;
          syntax("in \\u hexadecimal character escape");
          return false;
        }
        // Skips the 'u' and its four digits.
        pos_ += 5;
        char32_t cp = static_cast<char32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A valid pair is consumed whole; anything else is one replacement character.
          int lo = (cp <= 0xDBFF && pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u')
                       ? hex4(pos_ + 2)
                       : -1;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            // Skips the second escape's backslash, 'u' and four digits.
            pos_ += 6;
          } else {
            cp = kReplacement;
          }
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      if (c < 0x80) {
        if (out) *out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      auto r = decode_utf8(in_, pos_);
      if (!r) {
        // As in encode_string, one invalid byte becomes one replacement character.
        if (out) append_utf8(*out, kReplacement);
        ++pos_;
      } else {
        if (out) out->append(in_.substr(pos_, r->second));
        pos_ += r->second;
      }
    }
  }

  // Matches byte by byte. "tru" at the end of input reports an unexpected end; "trux" reports an
  // invalid character.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end() || peek() != c) {
        syntax("in literal");
        return false;
      }
      ++pos_;
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Validates JSON number grammar without converting. In "01", the '0' ends the number and the '1'
  // is then refused by the caller as coming after a value.
  bool number() {
    // Precondition: not at_end(), which skip_value checked.
    if (peek() == '-') ++pos_;
    if (at_end()) return syntax("in numeric literal"), false;
    if (peek() == '0') {
      ++pos_;
    } else if (digit(peek())) {
      while (!at_end() && digit(peek())) ++pos_;
    } else {
      return syntax("in numeric literal"), false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !digit(peek())) return syntax("after decimal point in numeric literal"), false;
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) return syntax("in exponent of numeric literal"), false;
      while (!at_end() && digit(peek())) ++pos_;
    }
    return true;
  }

  // Any value, checked for syntax and thrown away. Containers nest without recursion;
  // `stack` holds the open brackets.
  bool skip_value() {
    // The stack is local to each call; depth already used outside it comes from depth_base_.
    std::vector<char> stack;
    for (;;) {
      skip_ws();
      if (at_end()) return syntax("looking for beginning of value"), false;
      char c = peek();
      if (c == '{' || c == '[') {
        // With depth_base_ 1, one skipped value may hold 9999 nested brackets; the 10000th is
        // refused.
        if (stack.size() + depth_base_ >= kMaxDepth) {
          // Set directly so the message names the depth limit rather than an invalid character.
          syntax_ = Error::New(fmt::format("exceeded max depth at offset {}", pos_));
          return false;
        }
        stack.push_back(c);
        ++pos_;
        skip_ws();
        // An empty {} or [] counts as a complete value and falls through to the closing loop
        // below.
        if (!at_end() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
        } else if (c == '{') {
          // After a '{', a key and its colon must come before the first value.
          if (!key_colon()) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || digit(c)) {
        if (!number()) return false;
      } else {
        return syntax("looking for beginning of value"), false;
      }
      // A value has ended: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return true;
        skip_ws();
        if (at_end()) return syntax("after value"), false;
        char close = stack.back() == '{' ? '}' : ']';
        if (peek() == close) {
          ++pos_;
          stack.pop_back();
          continue;
        }
        if (peek() == ',') {
          ++pos_;
          // After a comma inside an object, the next key is read before looping back for its
          // value.
          if (stack.back() == '{' && !key_colon()) return false;
          break;
        }
        return syntax(stack.back() == '{' ? "after object key:value pair" : "after array element"), false;
      }
    }
  }

  // Inside an object: a key string and its colon.
  bool key_colon() {
    skip_ws();
    if (at_end() || peek() != '"') return syntax("looking for beginning of object key string"), false;
    if (!string(nullptr)) return false;
    skip_ws();
    if (at_end() || peek() != ':') return syntax("after object key"), false;
    ++pos_;
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  // Starts at 1 because skipped values always sit inside or in place of the record's object.
  size_t depth_base_ = 1;  // the record's own object
  // syntax_ and type_ are sticky: each keeps its first error.
  std::optional<Error> syntax_;
  std::optional<Error> type_;
};

}  // namespace

// Example: "{\"API\":\"x\",\"extra\":[1]}" gives API "x" with the other fields empty.
Result<File> DecodeFile(std::string_view bytes) { return Decoder(bytes).run(); }

// Example: an empty File gives "{\n  \"api\": \"\",\n  \"agent_id\": \"\",\n  \"agent_key\":
// \"\"\n}\n".
std::string EncodeFile(const File& file) {
  std::string out = "{\n  \"api\": ";
  encode_string(out, file.API);
  out += ",\n  \"agent_id\": ";
  encode_string(out, file.AgentID);
  out += ",\n  \"agent_key\": ";
  encode_string(out, file.AgentKey);
  if (!file.Name.empty()) {
    out += ",\n  \"name\": ";
    encode_string(out, file.Name);
  }
  out += "\n}\n";
  return out;
}

// The trust check runs only when the path exists and before any read. A missing file gives an
// empty record whether or not elevated.
Result<File> LoadFile(std::string_view path, bool elevated) {
  if (elevated && secfs::Exists(path)) {
    if (auto s = secfs::CheckTrustedConfig(path); !s) return fail(s.error());
  }
  auto data = secfs::ReadFile(path);
  if (!data) {
    if (data.error().is(ErrNotExist)) return File{};
    return fail(errorf("read {}: {}", path, data.error()));
  }
  auto f = DecodeFile(*data);
  // Errors carry the path and the decoder's text, which never quotes the contents.
  if (!f) return fail(errorf("parse {}: {}", path, f.error()));
  return f;
}

// The directory is prepared first, by secfs::EnsureDir when elevated and otherwise by MkdirAll
// with mode 0700. Any failure returns before the file is written.
Status File::Save(std::string_view path, bool elevated) const {
  const std::string dir = secfs::Dir(path);
  if (elevated) {
    if (auto s = secfs::EnsureDir(dir, false, true); !s) return s;
  } else if (auto s = secfs::MkdirAll(dir, 0700); !s) {
    return s;
  }
  // Mode 0600 gives read and write to the owner only, since the file holds the agent key.
  return secfs::WriteFile(path, EncodeFile(*this), 0600);
}

}  // namespace crv::agent
