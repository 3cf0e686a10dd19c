// The configuration document that the control plane serves to a claimed agent, and
// the configuration cache (agent-cache.json) that holds exactly its JSON encoding.
//
// The records are plain values. A document is built whole (by decode_config) and never
// changed afterwards; the engine shares it as std::shared_ptr<const RemoteConfig>, so
// every reader sees a complete document and may keep it after a newer one is stored.
//
// JSON reading (decode_config): member names match without regard to letter case;
// unknown members are dropped; when a member appears more than once the last one wins;
// null leaves a text or number as it was and makes a list or map absent; integers must
// be whole literals within the signed 64-bit range.
// JSON writing (encode_config): one compact object, members in the order declared
// below, map entries in ascending byte order of their keys, members marked "omitted
// when empty" left out when empty, a list or map that was never present written as
// null. Writing a decoded document and reading it back gives an equal document.
//
// Thread safety: the records are values; const access from any number of threads is
// safe. The free functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace crv::agent {

// A JSON list or map that remembers whether the document had it at all: an absent (or
// null) one is written back as null, a present but empty one as [] or {}. Adding an
// element makes it present, as appending does to a nil list.
template <class C>
class Nullable : public C {
 public:
  Nullable() = default;
  Nullable(C items) : C(std::move(items)), present_(true) {}  // NOLINT: implicit on purpose
  Nullable(std::initializer_list<typename C::value_type> items) : C(items), present_(true) {}

  // True when the document had no such list or map (or had null there).
  bool is_null() const { return !present_ && this->empty(); }
  void set_null() {
    this->clear();
    present_ = false;
  }
  void set_present() { present_ = true; }

  const C& items() const { return *this; }

  friend bool operator==(const Nullable& a, const Nullable& b) {
    return a.is_null() == b.is_null() && static_cast<const C&>(a) == static_cast<const C&>(b);
  }

 private:
  bool present_ = false;
};

// "agent": the agent as the control plane knows it. Both members are always written.
struct AgentInfo {
  std::string ID;    // "id"
  std::string Name;  // "name"
  bool operator==(const AgentInfo&) const = default;
};

// One public address of a tunnel. All three members are always written.
struct Address {
  std::string Kind;       // "kind"
  std::string Address;    // "address": the text players use
  std::string Transport;  // "transport"

  // The address text; used wherever an address is shown as text.
  const std::string& String() const { return Address; }
  bool operator==(const struct Address&) const = default;
};

// One tunnel of the agent.
struct RemoteTunnel {
  std::string ID;                 // "id"
  std::string Name;               // "name", omitted when empty
  std::string Proto;              // "proto"
  std::string LocalHost;          // "local_host"
  std::int64_t LocalPort = 0;     // "local_port"
  std::string Region;             // "region"
  std::string HomeNode;           // "home_node": a key of RemoteConfig::Nodes
  std::int64_t PublicPort = 0;    // "public_port"
  std::string Status;             // "status"
  std::string PausedReason;       // "paused_reason", omitted when empty
  std::vector<struct Address> Addresses;  // "addresses", omitted when empty

  // Whether the tunnel is to be served: status exactly "active", no paused reason and
  // a home node. Evaluated on the fly, never stored.
  bool Active() const { return Status == "active" && PausedReason.empty() && !HomeNode.empty(); }
  bool operator==(const RemoteTunnel&) const = default;
};

// One relay node.
struct NodeAddr {
  std::string Host;                // "host": TLS server name, dial host when IPv4 is empty
  std::int64_t Port = 0;           // "port"
  std::string IPv4;                // "ipv4", omitted when empty: literal to dial instead
  std::vector<std::string> Pins;   // "pins", omitted when empty

  // The dial address: IPv4 when set, else Host, then ":" and the port in decimal; a
  // host part containing ":" is put in square brackets.
  std::string target() const;
  bool operator==(const NodeAddr&) const = default;
};

// The whole document.
struct RemoteConfig {
  AgentInfo Agent;                                        // "agent"
  Nullable<std::vector<RemoteTunnel>> Tunnels;            // "tunnels"
  Nullable<std::map<std::string, NodeAddr>> Nodes;        // "nodes" (std::map: byte order)
  std::int64_t RefreshSeconds = 0;                        // "refresh_seconds"
  bool operator==(const RemoteConfig&) const = default;
};

// The address texts joined by ", " in list order; the empty text for none.
std::string AddressList(const std::vector<Address>& addresses);

// The address texts separated by single blanks inside square brackets, as a list of
// addresses reads in a log line: "[a b c]".
std::string AddressTexts(const std::vector<Address>& addresses);

// Reads one document (the control plane's answer or the cache file). The bytes must
// hold exactly one JSON value: an object, or null (which gives an empty document).
Result<RemoteConfig> decode_config(std::string_view bytes);

// Reads one tunnel record (the answer to tunnel creation).
Result<RemoteTunnel> decode_tunnel(std::string_view bytes);

// Writes the document by the rules above.
std::string encode_config(const RemoteConfig& cfg);

// Writes one tunnel record by the same rules.
std::string encode_tunnel(const RemoteTunnel& tunnel);

}  // namespace crv::agent
