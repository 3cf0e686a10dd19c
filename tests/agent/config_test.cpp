/*
 * Tests the JSON encoding and decoding of RemoteConfig and RemoteTunnel, plus the small text
 * helpers on their records. encode_config writes compact JSON in field order, with nodes sorted by
 * name. Absent lists are written as null, and present but empty ones as empty arrays or objects.
 * decode_config matches keys regardless of case, drops unknown members, lets the last duplicate
 * win and treats null specially. It rejects non-integer numbers, out-of-range integers, wrong
 * types and trailing data. Encoding then decoding must give back both the same value and the same
 * bytes.
 */
#include "agent/config.hpp"

#include <gtest/gtest.h>

namespace crv::agent {
namespace {

// Covers every field: one active tunnel with addresses, and one paused tunnel with a negative
// public port and a reason that needs escaping. The nodes are listed with lon-1 before fra-1.
RemoteConfig sample() {
  RemoteConfig cfg;
  cfg.Agent = {.ID = "agt_1", .Name = "box"};
  cfg.Tunnels = {
      RemoteTunnel{.ID = "t1",
                   .Name = "play",
                   .Proto = "java",
                   .LocalHost = "127.0.0.1",
                   .LocalPort = 25565,
                   .Region = "fra",
                   .HomeNode = "fra-1",
                   .PublicPort = 40001,
                   .Status = "active",
                   .Addresses = {{.Kind = "domain", .Address = "play.example.net", .Transport = "tcp"},
                                 {.Kind = "ip", .Address = "203.0.113.9:40001", .Transport = "tcp"}}},
      RemoteTunnel{.ID = "t2",
                   .Proto = "udp",
                   .LocalHost = "10.0.0.5",
                   .LocalPort = 19132,
                   .Region = "lon",
                   .HomeNode = "lon-1",
                   .PublicPort = -1,
                   .Status = "paused",
                   .PausedReason = "quota \"exceeded\"\n"},
  };
  cfg.Nodes = std::map<std::string, NodeAddr>{
      {"lon-1", {.Host = "lon-1.relay.example", .Port = 443}},
      {"fra-1", {.Host = "fra-1.relay.example", .Port = 443, .IPv4 = "198.51.100.7", .Pins = {"sha256/AAA=", "sha256/BBB="}}},
  };
  cfg.RefreshSeconds = 60;
  return cfg;
}

TEST(Config, EncodesCompactInFieldOrderWithSortedNodes) {
  // t2's empty name and t1's empty paused reason are left out, the empty ipv4 and pins of lon-1
  // are left out too, and fra-1 is written before lon-1.
  EXPECT_EQ(encode_config(sample()),
            R"({"agent":{"id":"agt_1","name":"box"},"tunnels":[)"
            R"({"id":"t1","name":"play","proto":"java","local_host":"127.0.0.1","local_port":25565,"region":"fra",)"
            R"("home_node":"fra-1","public_port":40001,"status":"active","addresses":[)"
            R"({"kind":"domain","address":"play.example.net","transport":"tcp"},)"
            R"({"kind":"ip","address":"203.0.113.9:40001","transport":"tcp"}]},)"
            R"({"id":"t2","proto":"udp","local_host":"10.0.0.5","local_port":19132,"region":"lon","home_node":"lon-1",)"
            R"("public_port":-1,"status":"paused","paused_reason":"quota \"exceeded\"\n"}],)"
            R"("nodes":{"fra-1":{"host":"fra-1.relay.example","port":443,"ipv4":"198.51.100.7",)"
            R"("pins":["sha256/AAA=","sha256/BBB="]},"lon-1":{"host":"lon-1.relay.example","port":443}},)"
            R"("refresh_seconds":60})");
}

TEST(Config, AbsentListsAreNullAndEmptyOnesStayEmpty) {
  // Agent and refresh_seconds are always written, while lists never marked present become null.
  EXPECT_EQ(encode_config(RemoteConfig{}),
            R"({"agent":{"id":"","name":""},"tunnels":null,"nodes":null,"refresh_seconds":0})");
  struct Case {
    std::string in, out;
  };
  // A later null for a list makes it absent again, even after a filled value. A null element in a
  // list or map decodes to a default record whose texts and numbers are all written.
  for (const Case& c : std::vector<Case>{
           {"{}", R"({"agent":{"id":"","name":""},"tunnels":null,"nodes":null,"refresh_seconds":0})"},
           {"null", R"({"agent":{"id":"","name":""},"tunnels":null,"nodes":null,"refresh_seconds":0})"},
           {R"({"tunnels":[],"nodes":{}})", R"({"agent":{"id":"","name":""},"tunnels":[],"nodes":{},"refresh_seconds":0})"},
           {R"({"tunnels":[{}],"tunnels":null,"nodes":{"a":{}},"nodes":null})",
            R"({"agent":{"id":"","name":""},"tunnels":null,"nodes":null,"refresh_seconds":0})"},
           {R"({"tunnels":[null],"nodes":{"n":null}})",
            R"({"agent":{"id":"","name":""},"tunnels":[{"id":"","proto":"","local_host":"","local_port":0,"region":"",)"
            R"("home_node":"","public_port":0,"status":""}],"nodes":{"n":{"host":"","port":0}},"refresh_seconds":0})"},
       }) {
    auto cfg = decode_config(c.in);
    ASSERT_TRUE(cfg) << c.in << ": " << cfg.error().message();
    EXPECT_EQ(encode_config(*cfg), c.out) << c.in;
  }
}

TEST(Config, ReadsKeysWithoutCaseDropsUnknownAndLastDuplicateWins) {
  // Within the tunnel, ID then id leaves b. REFRESH_SECONDS after refresh_seconds leaves 9. Of the
  // two pins arrays the later one wins. Keys inside addresses also match regardless of case.
  auto cfg = decode_config(R"( {"AGENT":{"Id":"x","extra":{"deep":[1,2,{"z":null}]}},"agent":{"name":"second"},
    "Tunnels":[{"ID":"a","id":"b","Local_Port":7,"HOME_NODE":"n","status":"active","Addresses":[{"ADDRESS":"q"}],"x":1}],
    "nodes":{"n":{"HOST":"h","Port":1,"pins":["p"],"pins":["p2"]},"N":{"host":"other"}},
    "refresh_seconds":5,"REFRESH_SECONDS":9,"unknown":true} )");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Agent.ID, "");  // the second "agent" replaced the first whole
  EXPECT_EQ(cfg->Agent.Name, "second");
  ASSERT_EQ(cfg->Tunnels.size(), 1u);
  EXPECT_EQ(cfg->Tunnels[0].ID, "b");
  EXPECT_EQ(cfg->Tunnels[0].LocalPort, 7);
  EXPECT_TRUE(cfg->Tunnels[0].Active());
  EXPECT_EQ(AddressList(cfg->Tunnels[0].Addresses), "q");
  ASSERT_EQ(cfg->Nodes.size(), 2u);  // node names are data: "n" and "N" are two nodes
  EXPECT_EQ(cfg->Nodes.at("n").Pins, std::vector<std::string>{"p2"});
  EXPECT_EQ(cfg->Nodes.at("N").Host, "other");
  EXPECT_EQ(cfg->RefreshSeconds, 9);
  // Two non-ASCII letters fold onto ASCII ones, as the control plane's JSON library does.
  auto folded = decode_config("{\"refre\xC5\xBFh_seconds\":3,\"agent\":{\"id\":\"k\"}}");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->RefreshSeconds, 3);
}

TEST(Config, NullLeavesTextsAndNumbersAsTheyWere) {
  // Unlike lists, null for a text, a number or the agent object leaves the earlier value in place.
  auto cfg = decode_config(R"({"refresh_seconds":12,"refresh_seconds":null,"agent":{"id":"a","id":null},"agent":null})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->RefreshSeconds, 12);
  EXPECT_EQ(cfg->Agent.ID, "a");
}

TEST(Config, RejectsMalformedDocumentsAndBadNumbers) {
  // Rejected inputs: empty or blank text, tops that are not objects, truncation, wrong container
  // kinds, decimals and exponents, integers one beyond the int64 range on either side, quoted
  // numbers, trailing values, trailing commas and a text containing a bad byte.
  for (std::string_view bad : {
           "", " ", "[]", "\"x\"", "1", "{", R"({"tunnels":{}})", R"({"nodes":[]})",
           R"({"refresh_seconds":1.0})", R"({"refresh_seconds":1e3})", R"({"refresh_seconds":9223372036854775808})",
           R"({"refresh_seconds":-9223372036854775809})", R"({"refresh_seconds":"5"})", R"({"agent":[]})",
           R"({"tunnels":[{"local_port":true}]})", R"({"tunnels":[{"addresses":{}}]})", R"({"nodes":{"n":{"pins":"p"}}})",
           R"({"nodes":{"n":{"pins":[1]}}})", R"({} {})", R"({"a":1,})", "{\"agent\":{\"id\":\"\xff\"}}",
       }) {
    EXPECT_FALSE(decode_config(bad)) << bad;
  }
  // The exact int64 bounds are accepted.
  auto extremes = decode_config(R"({"refresh_seconds":-9223372036854775808,"tunnels":[{"local_port":9223372036854775807}]})");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(extremes->RefreshSeconds, INT64_MIN);
  EXPECT_EQ(extremes->Tunnels[0].LocalPort, INT64_MAX);
  // Deep unclosed nesting under a key must be refused.
  std::string deep(20000, '[');
  EXPECT_FALSE(decode_config("{\"x\":" + deep));
}

TEST(Config, ReadThenWriteGivesAnEqualDocument) {
  RemoteConfig cfg = sample();
  std::string bytes = encode_config(cfg);
  auto back = decode_config(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(encode_config(*back), bytes);
  RemoteConfig empty_lists;
  // set_present marks Tunnels as an empty list rather than absent. That mark survives the round
  // trip and makes the config differ from a default one.
  empty_lists.Tunnels.set_present();
  auto again = decode_config(encode_config(empty_lists));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, empty_lists);
  EXPECT_NE(*again, RemoteConfig{});
  // Texts that need escaping survive the trip.
  RemoteConfig odd;
  // The explicit length 28 keeps the embedded NUL and everything after it, which a plain
  // char-pointer constructor would cut off.
  odd.Agent.Name = std::string("tab\tnul\0ctl\x1f quote\" back\\ \xC3\xA9", 28);
  auto odd_back = decode_config(encode_config(odd));
  ASSERT_TRUE(odd_back);
  EXPECT_EQ(odd_back->Agent.Name, odd.Agent.Name);
  EXPECT_NE(encode_config(odd).find("\"tab\\tnul\\u0000ctl\\u001f quote\\\" back\\\\ \xC3\xA9\""), std::string::npos);
}

TEST(Config, ActiveIsExactlyActiveStatusNoReasonAndAHomeNode) {
  struct Case {
    std::string status, reason, home;
    bool active;
  };
  // Status must equal active exactly, with case and trailing spaces counting, the paused reason
  // must be empty, and the home node must be non-empty.
  for (const Case& c : std::vector<Case>{{"active", "", "n", true},
                                         {"active", "", "", false},
                                         {"Active", "", "n", false},
                                         {"active ", "", "n", false},
                                         {"active", "billing", "n", false},
                                         {"paused", "billing", "n", false}}) {
    RemoteTunnel t{.HomeNode = c.home, .Status = c.status, .PausedReason = c.reason};
    EXPECT_EQ(t.Active(), c.active) << c.status << "|" << c.reason << "|" << c.home;
  }
}

TEST(Config, TargetPicksTheLiteralAndBracketsIPv6) {
  struct Case {
    NodeAddr node;
    std::string want;
  };
  // A set IPv4 replaces Host, an IPv6 literal is bracketed whether it came from IPv4 or from Host,
  // and the port is printed as is, even 0 or a negative value.
  for (const Case& c : std::vector<Case>{
           {{.Host = "fra-1.relay.example", .Port = 443}, "fra-1.relay.example:443"},
           {{.Host = "fra-1.relay.example", .Port = 443, .IPv4 = "127.0.0.1"}, "127.0.0.1:443"},
           {{.Host = "fra-1.relay.example", .Port = 443, .IPv4 = "::1"}, "[::1]:443"},
           {{.Host = "::1", .Port = 0}, "[::1]:0"},
           {{.Host = "h", .Port = -5}, "h:-5"},
       }) {
    EXPECT_EQ(c.node.target(), c.want);
  }
}

TEST(Config, AddressListJoinsTexts) {
  std::vector<Address> three{{.Address = "a"}, {.Address = "b:1"}, {.Address = "c"}};
  // AddressList joins with a comma and a space, AddressTexts puts space-separated texts inside
  // brackets, and String gives the Address text alone.
  EXPECT_EQ(AddressList(three), "a, b:1, c");
  EXPECT_EQ(AddressList({}), "");
  EXPECT_EQ(AddressTexts(three), "[a b:1 c]");
  EXPECT_EQ(AddressTexts({}), "[]");
  EXPECT_EQ(three[1].String(), "b:1");
}

TEST(Config, TunnelRecordRoundTrips) {
  RemoteTunnel t = sample().Tunnels[0];
  // encode_tunnel and decode_tunnel must be inverses for a fully filled record.
  auto back = decode_tunnel(encode_tunnel(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace crv::agent
