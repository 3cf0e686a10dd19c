/*
 * Decodes the control plane's configuration document and tunnel records from JSON, and encodes
 * them back in the same shape for the cache. The bytes are parsed once into a json::Value tree.
 * read_config then walks it downward through read_tunnels, read_tunnel, read_addresses and
 * read_nodes. Each object reader goes through each_member and a CRV_FIELD table, where the first
 * matching name decodes and unknown names are skipped. The write_ functions mirror the readers
 * member for member, leaving out a few members when they are empty. NodeAddr::target and the two
 * address helpers turn decoded records into text.
 */
#include "agent/config.hpp"

#include "agent/json.hpp"

namespace crv::agent {

using json::Value;

std::string NodeAddr::target() const {
  // IPv4 wins over Host.
  const std::string& host = IPv4.empty() ? Host : IPv4;
  // A host containing ":" is bracketed: Host "a:b" and Port 443 give "[a:b]:443", while Host
  // "relay" gives "relay:443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, Port);
  return fmt::format("{}:{}", host, Port);
}

std::string AddressList(const std::vector<Address>& addresses) {
  std::string out;
  // An empty list gives the empty text; two addresses give "x, y".
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].String();
  }
  return out;
}

std::string AddressTexts(const std::vector<Address>& addresses) {
  // An empty list gives "[]"; two give "[x y]".
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ' ';
    out += addresses[i].String();
  }
  out += ']';
  return out;
}

namespace {

// Calls fn(member name, value) for each member of an object; null is an empty object.
template <class Fn>
Status each_member(const Value& v, std::string_view what, Fn&& fn) {
  // Takes an already parsed value so that nested records can reuse it; null leaves the record as
  // it was.
  if (v.is_null()) return {};
  if (v.kind != Value::Kind::Object) {
    return fail(fmt::format("cannot decode {} into {}", json::kind_name(v), what));
  }
  for (const json::Member& m : v.members) {
    if (auto st = fn(m.key, m.value); !st) return st;
  }
  return {};
}

// Matches a member name against the record's fields; the first that matches decodes.
#define CRV_FIELD(name, expr)                 \
  if (json::key_matches(key, name)) {         \
    return expr;                              \
  }

Status read_agent(const Value& v, AgentInfo& out) {
  return each_member(v, "agent", [&](std::string_view key, const Value& x) -> Status {
    CRV_FIELD("id", json::read_string(x, "agent.id", out.ID));
    CRV_FIELD("name", json::read_string(x, "agent.name", out.Name));
    return {};
  });
}

Status read_address(const Value& v, Address& out) {
  return each_member(v, "address", [&](std::string_view key, const Value& x) -> Status {
    CRV_FIELD("kind", json::read_string(x, "address.kind", out.Kind));
    CRV_FIELD("address", json::read_string(x, "address.address", out.Address));
    CRV_FIELD("transport", json::read_string(x, "address.transport", out.Transport));
    return {};
  });
}

Status read_addresses(const Value& v, std::vector<Address>& out) {
  // null empties the list rather than marking it absent, since Addresses is a plain vector.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.kind != Value::Kind::Array) return fail(fmt::format("cannot decode {} into tunnel.addresses", json::kind_name(v)));
  // Each element starts as a default Address, so members missing from one element stay empty. The
  // list is replaced only when every element decodes.
  std::vector<Address> got(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (auto st = read_address(v.items[i], got[i]); !st) return st;
  }
  out = std::move(got);
  return {};
}

Status read_tunnel(const Value& v, RemoteTunnel& out) {
  return each_member(v, "tunnel", [&](std::string_view key, const Value& x) -> Status {
    CRV_FIELD("id", json::read_string(x, "tunnel.id", out.ID));
    CRV_FIELD("name", json::read_string(x, "tunnel.name", out.Name));
    CRV_FIELD("proto", json::read_string(x, "tunnel.proto", out.Proto));
    CRV_FIELD("local_host", json::read_string(x, "tunnel.local_host", out.LocalHost));
    CRV_FIELD("local_port", json::read_int(x, "tunnel.local_port", out.LocalPort));
    CRV_FIELD("region", json::read_string(x, "tunnel.region", out.Region));
    CRV_FIELD("home_node", json::read_string(x, "tunnel.home_node", out.HomeNode));
    CRV_FIELD("public_port", json::read_int(x, "tunnel.public_port", out.PublicPort));
    CRV_FIELD("status", json::read_string(x, "tunnel.status", out.Status));
    CRV_FIELD("paused_reason", json::read_string(x, "tunnel.paused_reason", out.PausedReason));
    // A repeated "addresses" member replaces the earlier list whole.
    CRV_FIELD("addresses", read_addresses(x, out.Addresses));
    return {};
  });
}

Status read_node(const Value& v, NodeAddr& out) {
  return each_member(v, "node", [&](std::string_view key, const Value& x) -> Status {
    CRV_FIELD("host", json::read_string(x, "node.host", out.Host));
    CRV_FIELD("port", json::read_int(x, "node.port", out.Port));
    CRV_FIELD("ipv4", json::read_string(x, "node.ipv4", out.IPv4));
    CRV_FIELD("pins", json::read_strings(x, "node.pins", out.Pins));
    return {};
  });
}

Status read_tunnels(const Value& v, Nullable<std::vector<RemoteTunnel>>& out) {
  // null marks the list absent rather than empty, so encode_config writes null back; any array,
  // even [], makes it present.
  if (v.is_null()) {
    out.set_null();
    return {};
  }
  if (v.kind != Value::Kind::Array) return fail(fmt::format("cannot decode {} into tunnels", json::kind_name(v)));
  std::vector<RemoteTunnel> got(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (auto st = read_tunnel(v.items[i], got[i]); !st) return st;
  }
  // Building from a vector marks the list present even when it is empty.
  out = Nullable<std::vector<RemoteTunnel>>(std::move(got));
  return {};
}

Status read_nodes(const Value& v, Nullable<std::map<std::string, NodeAddr>>& out) {
  if (v.is_null()) {
    out.set_null();
    return {};
  }
  if (v.kind != Value::Kind::Object) return fail(fmt::format("cannot decode {} into nodes", json::kind_name(v)));
  std::map<std::string, NodeAddr> got;
  for (const json::Member& m : v.members) {
    // Node names are keys of their own: matched exactly; a repeated name's last entry wins.
    NodeAddr node;
    // A null node value still adds its name with a default NodeAddr.
    if (auto st = read_node(m.value, node); !st) return st;
    got.insert_or_assign(m.key, std::move(node));
  }
  out = Nullable<std::map<std::string, NodeAddr>>(std::move(got));
  return {};
}

Status read_config(const Value& v, RemoteConfig& out) {
  return each_member(v, "config", [&](std::string_view key, const Value& x) -> Status {
    // The lambda is called at once so CRV_FIELD can return its Status. A null agent leaves any
    // earlier Agent in place.
    CRV_FIELD("agent", [&] {
      // A repeated member replaces the earlier one whole.
      AgentInfo a;
      auto st = read_agent(x, a);
      if (st && !x.is_null()) out.Agent = std::move(a);
      return st;
    }());
    CRV_FIELD("tunnels", read_tunnels(x, out.Tunnels));
    CRV_FIELD("nodes", read_nodes(x, out.Nodes));
    // refresh_seconds is read as a plain integer with no range check here.
    CRV_FIELD("refresh_seconds", json::read_int(x, "refresh_seconds", out.RefreshSeconds));
    return {};
  });
}

#undef CRV_FIELD

void write_tunnel(json::Writer& w, const RemoteTunnel& t) {
  w.begin_object();
  w.key("id").string(t.ID);
  // Name is left out when empty, and a missing member decodes to the same empty text.
  if (!t.Name.empty()) w.key("name").string(t.Name);
  w.key("proto").string(t.Proto);
  w.key("local_host").string(t.LocalHost);
  w.key("local_port").integer(t.LocalPort);
  w.key("region").string(t.Region);
  w.key("home_node").string(t.HomeNode);
  w.key("public_port").integer(t.PublicPort);
  w.key("status").string(t.Status);
  if (!t.PausedReason.empty()) w.key("paused_reason").string(t.PausedReason);
  // An empty list is left out rather than written as [], and read_addresses turns a missing member
  // into the same empty vector.
  if (!t.Addresses.empty()) {
    w.key("addresses").begin_array();
    for (const Address& a : t.Addresses) {
      w.begin_object();
      w.key("kind").string(a.Kind);
      w.key("address").string(a.Address);
      w.key("transport").string(a.Transport);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

void write_node(json::Writer& w, const NodeAddr& n) {
  w.begin_object();
  w.key("host").string(n.Host);
  w.key("port").integer(n.Port);
  // IPv4 and Pins are written only when non-empty.
  if (!n.IPv4.empty()) w.key("ipv4").string(n.IPv4);
  if (!n.Pins.empty()) {
    w.key("pins").begin_array();
    for (const std::string& p : n.Pins) w.string(p);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

Result<RemoteConfig> decode_config(std::string_view bytes) {
  // A parse failure or a wrong-typed member anywhere fails the whole document; no partial record
  // is returned.
  auto doc = json::parse(bytes);
  if (!doc) return fail(doc.error());
  RemoteConfig cfg;
  if (auto st = read_config(*doc, cfg); !st) return fail(st.error());
  return cfg;
}

Result<RemoteTunnel> decode_tunnel(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return fail(doc.error());
  // A body of null gives a default tunnel without error.
  RemoteTunnel t;
  if (auto st = read_tunnel(*doc, t); !st) return fail(st.error());
  return t;
}

std::string encode_tunnel(const RemoteTunnel& tunnel) {
  json::Writer w;
  write_tunnel(w, tunnel);
  return std::move(w).str();
}

std::string encode_config(const RemoteConfig& cfg) {
  json::Writer w;
  w.begin_object();
  // agent is always written as an object with both members, even when both are empty.
  w.key("agent").begin_object();
  w.key("id").string(cfg.Agent.ID);
  w.key("name").string(cfg.Agent.Name);
  w.end_object();
  w.key("tunnels");
  // Absent lists and maps go out as null, present empty ones as [] or {}, so their presence
  // survives a round trip through the cache.
  if (cfg.Tunnels.is_null()) {
    w.null();
  } else {
    w.begin_array();
    for (const RemoteTunnel& t : cfg.Tunnels) write_tunnel(w, t);
    w.end_array();
  }
  w.key("nodes");
  if (cfg.Nodes.is_null()) {
    w.null();
  } else {
    w.begin_object();
    // std::map iteration writes the node entries in ascending byte order of their names.
    for (const auto& [name, node] : cfg.Nodes) {
      w.key(name);
      write_node(w, node);
    }
    w.end_object();
  }
  w.key("refresh_seconds").integer(cfg.RefreshSeconds);
  w.end_object();
  return std::move(w).str();
}

}  // namespace crv::agent
