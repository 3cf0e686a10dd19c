/*
 * Turns a Message into one line of compact JSON, and one line back into a Message. Encoding
 * appends members by hand through Writer and escapes text with put_string, so invalid UTF-8 and
 * control bytes never reach the line; a result over MaxLine is refused. Decoding drives nlohmann's
 * SAX parser with MessageSax, which tracks the object level it is at and the member the last key
 * chose, and writes each value straight into the Message. Keys are matched through fold_key
 * against kFields, and unknown members are skipped by counting nesting depth.
 */
#include "protocol/message.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

namespace crv::protocol {

namespace {

// ---- Encoding -------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // b reads byte k without a bounds check; every call with k above 0 comes after cont(k) has
  // confirmed that k lies inside the string.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // The lead byte fixes the length: C3 A9 gives 2, while a lone 80, or E2 82 at the end of the
  // string, gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Appends s as a quoted JSON string. Bytes that need no escape are not copied one by one: run
// marks where the unchanged stretch began, and that stretch is flushed only when a byte must be
// rewritten, and once more at the end.
void put_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes still to copy unchanged
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = utf8_len(s, i)) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out.append(esc, sizeof esc);
        } else {
          out.append("\\ufffd");  // a byte that does not start valid UTF-8
        }
    }
    // Advancing exactly one byte after a replacement lets the next byte be checked on its own, so
    // E2 82 41 yields U+FFFD twice and then 'A'.
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Writes the members of one JSON object into out; first says whether the opening brace is still
// due. The caller appends the closing brace, so the braces balance only if at least one member is
// written.
struct Writer {
  std::string& out;
  bool first = true;

  void key(std::string_view k) {
    out.push_back(first ? '{' : ',');
    first = false;
    out.push_back('"');
    out.append(k);
    out.append("\":");
  }
  void text(std::string_view k, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    key(k);
    put_string(out, v);
  }
  // Zero is left out, so a 0 and an absent member read the same; 24 bytes hold any int64 in
  // decimal with its sign.
  void num(std::string_view k, std::int64_t v) {
    if (v == 0) return;
    key(k);
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, r.ptr);
  }
};

// Estimates the encoded size from the lengths of all text members and tunnel entries plus fixed
// amounts, so EncodeTo usually reserves once; escapes can still make the line grow past the
// estimate.
std::size_t size_hint(const Message& m) {
  std::size_t n = 64 + m.type.size() + m.token.size() + m.local_name.size() + m.name.size() +
                  m.tunnel_id.size() + m.public_host.size() + m.public_name.size() + m.name_status.size() +
                  m.conn_id.size() + m.remote_addr.size() + m.agent_id.size() + m.agent_version.size() +
                  m.platform.size() + m.node.size() + m.proto.size() + m.secret.size() + m.player.size() +
                  m.code.size() + m.message.size();
  for (const auto& t : m.tunnels) n += 48 + t.tunnel_id.size() + t.status.size() + t.message.size();
  // The reservation is capped just above MaxLine, because a longer line is refused anyway, so huge
  // text members do not reserve their full size.
  return std::min(n + 128, MaxLine + 16);
}

// ---- Decoding -------------------------------------------------------------------

enum class Slot : std::uint8_t { None, Text, Int, Tunnels, Skip };

// One decodable member: exactly one of text and num is set, and key() uses whichever is non-null
// to aim the parser's next value at that member.
struct Field {
  std::string_view key;
  std::string Message::* text = nullptr;
  std::int64_t Message::* num = nullptr;
};

// Every member of Message; tunnels is handled apart.
constexpr std::array<Field, 25> kFields{{
    {"type", &Message::type},
    {"version", nullptr, &Message::version},
    {"token", &Message::token},
    {"local_name", &Message::local_name},
    {"name", &Message::name},
    {"tunnel_id", &Message::tunnel_id},
    {"public_host", &Message::public_host},
    {"public_port", nullptr, &Message::public_port},
    {"max_ips", nullptr, &Message::max_ips},
    {"heartbeat_interval", nullptr, &Message::heartbeat_interval},
    {"public_name", &Message::public_name},
    {"name_status", &Message::name_status},
    {"name_port", nullptr, &Message::name_port},
    {"conn_id", &Message::conn_id},
    {"remote_addr", &Message::remote_addr},
    {"ts", nullptr, &Message::ts},
    {"agent_id", &Message::agent_id},
    {"agent_version", &Message::agent_version},
    {"platform", &Message::platform},
    {"node", &Message::node},
    {"proto", &Message::proto},
    {"secret", &Message::secret},
    {"player", &Message::player},
    {"code", &Message::code},
    {"message", &Message::message},
}};

// Folds a key for matching without regard to letter case: ASCII letters to lower case,
// and the two non-ASCII letters whose case partners are ASCII (KELVIN SIGN, LATIN SMALL
// LETTER LONG S) to 'k' and 's'. A key that cannot name a member gives "".
std::string_view fold_key(std::string_view key, std::array<char, 24>& out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // A key longer than the buffer cannot be a member name (the longest, heartbeat_interval, has
    // 18 bytes), so it folds to empty and is skipped.
    if (n == out.size()) return {};
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out[n++] = 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out[n++] = 's';
      ++i;
    } else {
      return {};
    }
  }
  return {out.data(), n};
}

// Fills a Message from the parser's events, in document order, so that the last of
// duplicate keys wins. Unknown members are skipped whatever their shape.
class MessageSax {
 public:
  using json = nlohmann::json;
  // The parser calls one method per JSON event. where_ records the current object level, slot_
  // records what the last key selected (a text member, an integer member, the tunnel list, or Skip
  // for an unknown key), and depth_ records how deep the parser is inside a skipped value. Each
  // value event consumes slot_ by resetting it to None.
  explicit MessageSax(Message& m) : m_(m) {}

  bool null() {
    if (skipping()) return scalar_skipped();
    switch (where_) {
      case Where::Top:  // null: the record stays empty
        where_ = Where::Done;
        return true;
      case Where::TunnelList:
        m_.tunnels.emplace_back();
        return true;
      case Where::Message:
      case Where::Tunnel:
        // A null on a known member resets it to empty, so {"token":"a","token":null} decodes with
        // no token.
        if (slot_ == Slot::Text) text_->clear();
        if (slot_ == Slot::Int) *num_ = 0;
        if (slot_ == Slot::Tunnels) m_.tunnels.clear();
        slot_ = Slot::None;
        return true;
      case Where::Done: break;
    }
    return true;
  }
  bool boolean(bool) { return mismatch("bool"); }
  bool number_integer(json::number_integer_t v) { return integer(v, "number"); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Values above the int64 range cannot be stored: for a wanted integer member this is a type
    // error that names the number, and for a skipped member it is ignored.
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return mismatch("number " + std::to_string(v));
    }
    return integer(static_cast<std::int64_t>(v), "number");
  }
  bool number_float(json::number_float_t, const std::string& text) {
    if (skipping()) return scalar_skipped();
    return mismatch("number " + text);
  }
  bool string(std::string& v) {
    if (skipping()) return scalar_skipped();
    if ((where_ == Where::Message || where_ == Where::Tunnel) && slot_ == Slot::Text) {
      text_->assign(v);
      slot_ = Slot::None;
      return true;
    }
    return mismatch("string");
  }
  bool binary(json::binary_t&) { return mismatch("binary"); }

  // An object is accepted only at the top (the message itself) or as an element of the tunnel
  // list. Anywhere else it is a type error, unless it is the value of a skipped member.
  bool start_object(std::size_t) {
    if (skipping() || slot_ == Slot::Skip) return open_skipped();
    if (where_ == Where::Top) {
      where_ = Where::Message;
      return true;
    }
    if (where_ == Where::TunnelList) {
      m_.tunnels.emplace_back();
      where_ = Where::Tunnel;
      return true;
    }
    return mismatch("object");
  }
  // Every key first sets slot_ to Skip, so the value of an unknown or unfoldable key is ignored; a
  // match then overrides slot_. Inside a tunnel object, only the three tunnel members are looked
  // up.
  bool key(std::string& k) {
    if (skipping()) return true;
    slot_ = Slot::Skip;
    const std::string_view folded = fold_key(k, fold_buf_);
    if (folded.empty()) return true;
    if (where_ == Where::Tunnel) {
      static constexpr std::string_view names[] = {"tunnel_id", "status", "message"};
      TunnelState& t = m_.tunnels.back();
      std::string* const fields[] = {&t.tunnel_id, &t.status, &t.message};
      for (std::size_t i = 0; i < 3; ++i) {
        if (names[i] != folded) continue;
        key_ = names[i];
        text_ = fields[i];
        slot_ = Slot::Text;
      }
      return true;
    }
    if (folded == "tunnels") {
      slot_ = Slot::Tunnels;
      return true;
    }
    for (const Field& f : kFields) {
      if (f.key != folded) continue;
      key_ = f.key;
      if (f.text) {
        text_ = &(m_.*f.text);
        slot_ = Slot::Text;
      } else {
        num_ = &(m_.*f.num);
        slot_ = Slot::Int;
      }
      break;
    }
    return true;
  }
  bool end_object() {
    if (skipping()) return close_skipped();
    slot_ = Slot::None;
    if (where_ == Where::Tunnel) {
      where_ = Where::TunnelList;
    } else {
      where_ = Where::Done;
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (skipping() || slot_ == Slot::Skip) return open_skipped();
    if (where_ == Where::Message && slot_ == Slot::Tunnels) {
      m_.tunnels.clear();  // a repeated key replaces the earlier list
      where_ = Where::TunnelList;
      slot_ = Slot::None;
      return true;
    }
    return mismatch("array");
  }
  bool end_array() {
    if (skipping()) return close_skipped();
    where_ = Where::Message;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = ex.what();
    // Everything up to and including the first "] " is removed, leaving the readable part of the
    // library's text.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Where : std::uint8_t { Top, Message, TunnelList, Tunnel, Done };

  bool skipping() const { return depth_ > 0; }
  bool open_skipped() {
    ++depth_;
    slot_ = Slot::None;
    return true;
  }
  bool close_skipped() {
    --depth_;
    return true;
  }
  bool scalar_skipped() { return true; }

  bool integer(std::int64_t v, const char* what) {
    if (skipping() || slot_ == Slot::Skip) {
      slot_ = Slot::None;
      return true;
    }
    if ((where_ == Where::Message || where_ == Where::Tunnel) && slot_ == Slot::Int) {
      *num_ = v;
      slot_ = Slot::None;
      return true;
    }
    return type_error(what);
  }
  // A scalar that is not wanted where it stands: fine for a skipped member.
  bool mismatch(const std::string& what) {
    if (skipping() || slot_ == Slot::Skip) {
      slot_ = Slot::None;
      return true;
    }
    return type_error(what);
  }
  bool type_error(const std::string& what) {
    // Names the target from slot_ first, then from where_: a string at the top level gives "cannot
    // unmarshal string into a message", and {"version":"2"} gives "cannot unmarshal string into
    // field version of type int64".
    const std::string into = slot_ == Slot::Text      ? fmt::format("field {} of type string", key_)
                             : slot_ == Slot::Int     ? fmt::format("field {} of type int64", key_)
                             : slot_ == Slot::Tunnels ? std::string("field tunnels of type list")
                             : where_ == Where::TunnelList ? std::string("a tunnel state")
                                                           : std::string("a message");
    error_ = fmt::format("cannot unmarshal {} into {}", what, into);
    return false;
  }

  Message& m_;
  // Moves from Top to Message to Done, passing through TunnelList and Tunnel while the tunnels
  // array is open; a top-level null goes straight to Done.
  Where where_ = Where::Top;
  Slot slot_ = Slot::None;
  std::string* text_ = nullptr;
  std::int64_t* num_ = nullptr;
  std::size_t depth_ = 0;  // nesting inside a skipped member's value
  std::array<char, 24> fold_buf_{};
  std::string_view key_;  // the member being filled, for error texts
  std::string error_;
};

}  // namespace

// Members are written in the fixed order of Message, each left out when empty. On failure out is
// left empty rather than holding a partial line.
Status EncodeTo(const Message& m, std::string& out) {
  out.clear();
  out.reserve(size_hint(m));
  Writer w{out};
  w.text("type", m.type, true);
  w.num("version", m.version);
  w.text("token", m.token);
  w.text("local_name", m.local_name);
  w.text("name", m.name);
  w.text("tunnel_id", m.tunnel_id);
  w.text("public_host", m.public_host);
  w.num("public_port", m.public_port);
  w.num("max_ips", m.max_ips);
  w.num("heartbeat_interval", m.heartbeat_interval);
  w.text("public_name", m.public_name);
  w.text("name_status", m.name_status);
  w.num("name_port", m.name_port);
  w.text("conn_id", m.conn_id);
  w.text("remote_addr", m.remote_addr);
  w.num("ts", m.ts);
  w.text("agent_id", m.agent_id);
  w.text("agent_version", m.agent_version);
  w.text("platform", m.platform);
  w.text("node", m.node);
  w.text("proto", m.proto);
  if (!m.tunnels.empty()) {
    w.key("tunnels");
    out.push_back('[');
    for (std::size_t i = 0; i < m.tunnels.size(); ++i) {
      if (i > 0) out.push_back(',');
      const TunnelState& t = m.tunnels[i];
      Writer tw{out};
      // tunnel_id and status are always written, so tw opens each tunnel object before its closing
      // brace is appended.
      tw.text("tunnel_id", t.tunnel_id, true);
      tw.text("status", t.status, true);
      tw.text("message", t.message);
      out.push_back('}');
    }
    out.push_back(']');
  }
  w.text("secret", m.secret);
  w.text("player", m.player);
  w.text("code", m.code);
  w.text("message", m.message);
  out.push_back('}');
  // The limit counts the final line feed: 4095 bytes of JSON make a 4096-byte line and pass, while
  // 4096 bytes of JSON are refused.
  if (out.size() + 1 > MaxLine) {
    out.clear();
    return fail(ErrLineTooLong);
  }
  out.push_back('\n');
  return {};
}

Result<std::string> Encode(const Message& m) {
  std::string out;
  if (auto st = EncodeTo(m, out); !st) return fail(st.error());
  return out;
}

Result<Message> DecodeMessage(std::string_view line) {
  Message m;
  std::string err;
  try {
    MessageSax sax(m);
    // sax_parse returns false when the input is not JSON or when a handler method rejects a value;
    // in both cases the handler holds the error text.
    if (!nlohmann::json::sax_parse(line.begin(), line.end(), &sax)) err = sax.error();
    if (err.empty() && !sax.error().empty()) err = sax.error();
  } catch (const std::exception& ex) {
    // The parser reports through the handler; this is only out-of-memory and the like.
    err = ex.what();
  }
  if (!err.empty()) {
    // The decoder's text is wrapped with InvalidJSON as its kind. A line that is just true gives
    // "protocol: invalid json: cannot unmarshal bool into a message".
    return fail(errorf("protocol: invalid json: {}", Error::WithKind(InvalidJSON{}, std::move(err))));
  }
  // A top-level null, or an object without a type member, decodes to an empty type and is refused
  // here.
  if (m.type.empty()) return fail("protocol: message without type");
  return m;
}

}  // namespace crv::protocol
