// The test relay node itself, driven by a hand-written agent over plain TCP, so that
// the engine tests can trust it.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "support/echo_servers.hpp"
#include "support/relay_node.hpp"

namespace crv::test {
namespace {

using json = nlohmann::json;

// Reads one byte at a time so nothing past the newline is consumed; later frames or raw bytes stay
// in the socket. An empty read also ends the loop, returning whatever part of the line arrived.
std::string read_line(TestSocket& s) {
  std::string line;
  for (;;) {
    std::string c = s.read(1);
    if (c.empty() || c == "\n") return line;
    line += c;
  }
}

// Builds a frame from a kind byte, the flow as four big-endian bytes, the payload length as two
// big-endian bytes, and then the payload. For example, kind 1, flow 258 and "abc" give 01 00 00 01
// 02 00 03 followed by abc.
std::string frame(std::uint8_t kind, std::uint32_t flow, std::string_view payload) {
  std::string f = {static_cast<char>(kind),
                   static_cast<char>(flow >> 24),
                   static_cast<char>(flow >> 16),
                   static_cast<char>(flow >> 8),
                   static_cast<char>(flow),
                   static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size())};
  return f + std::string(payload);
}

TEST(RelayNode, ControlSessionRecordsAndReplies) {
  // The welcome must echo heartbeat_interval 7 and the node name set here.
  RelayNode node({.tls = false, .node_name = "n1", .heartbeat_interval = 7});
  auto ctl = TestSocket::connect(node.port());
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->write(R"({"type":"hello","version":2,"token":"k"})" "\n"));
  json welcome = json::parse(read_line(*ctl));
  EXPECT_EQ(welcome["type"], "welcome");
  EXPECT_EQ(welcome["version"], 2);
  EXPECT_EQ(welcome["heartbeat_interval"], 7);
  EXPECT_EQ(welcome["node"], "n1");

  auto session = node.await_session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->hello()["token"], "k");
  session->send({{"type", "ping"}, {"ts", 5}});
  EXPECT_EQ(json::parse(read_line(*ctl))["ts"], 5);
  // A pong and a non-JSON line arrive in one write. The session splits them, and the bad line is
  // recorded as a message carrying _raw, as the check below expects.
  ASSERT_TRUE(ctl->write("{\"type\":\"pong\",\"ts\":5}\nnot json\n"));
  auto pong = session->await_type("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ts"], 5);
  ASSERT_TRUE(session->await_message([](const json& j) { return j.contains("_raw"); }));
  ctl->close();
  EXPECT_TRUE(session->await_closed());
}

TEST(RelayNode, HelloHandlerCanStaySilentOrRefuse) {
  RelayNode node({.tls = false});
  // Returning nullopt sends no reply, which is why the quiet client reads nothing within 100ms.
  node.set_hello_handler([](const json& hello) -> std::optional<json> {
    if (hello.value("token", "") == "bad") return json{{"type", "error"}, {"code", "unknown_token"}};
    return std::nullopt;
  });
  auto bad = TestSocket::connect(node.port());
  ASSERT_TRUE(bad->write(R"({"type":"hello","token":"bad"})" "\n"));
  EXPECT_EQ(json::parse(read_line(*bad))["code"], "unknown_token");
  auto quiet = TestSocket::connect(node.port());
  ASSERT_TRUE(quiet->write(R"({"type":"hello","token":"ok"})" "\n"));
  EXPECT_EQ(quiet->read(1, std::chrono::milliseconds(100)), "");
}

TEST(RelayNode, ScriptedDataConnection) {
  RelayNode node({.tls = false});
  // Refuses conn_id "no" with code and message; any other attach is accepted, with "early" sent
  // right after the reply line.
  node.set_attach_handler([](const json& a) {
    if (a.value("conn_id", "") == "no") return AttachReply{.kind = AttachReply::Kind::Refuse, .code = "gone", .message = "expired"};
    return AttachReply{.extra = "early"};
  });
  auto refused = TestSocket::connect(node.port());
  ASSERT_TRUE(refused->write(R"({"type":"attach","conn_id":"no"})" "\n"));
  json r = json::parse(read_line(*refused));
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["code"], "gone");
  EXPECT_EQ(r["message"], "expired");

  auto agent = TestSocket::connect(node.port());
  // leftover travels in the same write as the attach line. The node must pass it on as data rather
  // than lose it while parsing the line.
  ASSERT_TRUE(agent->write(R"({"type":"attach","conn_id":"c1"})" "\nleftover"));
  EXPECT_EQ(read_line(*agent), R"({"type":"attached"})");
  EXPECT_EQ(agent->read(5), "early");
  auto data = node.await_data("c1");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->attach()["conn_id"], "c1");
  EXPECT_EQ(data->read(8), "leftover");
  // Flow 258 needs two of the four flow bytes, so this checks the big-endian decoding.
  ASSERT_TRUE(agent->write(frame(1, 258, "abc")));
  auto f = data->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, 1);
  EXPECT_EQ(f->flow, 258u);
  EXPECT_EQ(f->payload, "abc");
  data->send_frame(2, 7, "");
  // An empty payload yields only the 7-byte header, with a length of zero.
  EXPECT_EQ(agent->read(7), std::string("\x02\x00\x00\x00\x07\x00\x00", 7));
  // Half-close from the agent: the node still writes.
  agent->shutdown_write();
  EXPECT_TRUE(data->await_eof());
  data->write("after");
  data->close_write();
  EXPECT_EQ(agent->read_to_eof(), "after");
  // The refused attach is recorded as well, giving two.
  EXPECT_EQ(node.attaches().size(), 2u);
}

TEST(RelayNode, RelaysPlayersOverTcp) {
  RelayNode node({.tls = false});
  auto ports = node.add_tunnel("t1", "java");
  auto ctl = TestSocket::connect(node.port());
  ASSERT_TRUE(ctl->write(R"({"type":"hello"})" "\n"));
  read_line(*ctl);
  ASSERT_TRUE(node.await_session(0));

  // A player connecting to the tunnel port makes the node send open on the control session. The
  // test attaches with the conn_id from that message.
  auto player = TestSocket::connect(ports.tcp);
  ASSERT_TRUE(player);
  json open = json::parse(read_line(*ctl));
  EXPECT_EQ(open["type"], "open");
  EXPECT_EQ(open["tunnel_id"], "t1");
  EXPECT_EQ(open["proto"], "java");
  auto data = TestSocket::connect(node.port());
  ASSERT_TRUE(data->write(json{{"type", "attach"}, {"conn_id", open["conn_id"]}}.dump() + "\n"));
  EXPECT_EQ(read_line(*data), R"({"type":"attached"})");

  ASSERT_TRUE(player->write("from player"));
  EXPECT_EQ(data->read(11), "from player");
  ASSERT_TRUE(data->write("from server"));
  EXPECT_EQ(player->read(11), "from server");
  // The player's half-close reaches the data connection as eof, while the data connection can
  // still send back.
  player->shutdown_write();
  EXPECT_TRUE(data->await_eof());
  ASSERT_TRUE(data->write("still"));
  data->shutdown_write();
  EXPECT_EQ(player->read_to_eof(), "still");

  // A reject closes the waiting player.
  auto second = TestSocket::connect(ports.tcp);
  // The second player waits for an attach; the reject makes the node close it with no bytes sent.
  json open2 = json::parse(read_line(*ctl));
  ASSERT_TRUE(ctl->write(json{{"type", "reject"}, {"conn_id", open2["conn_id"]}, {"message", "no"}}.dump() + "\n"));
  EXPECT_EQ(second->read_to_eof(), "");
  EXPECT_EQ(node.rejects().size(), 1u);
  // Only the first player was spliced; the rejected one does not count.
  EXPECT_EQ(node.stats().spliced, 1u);
}

TEST(RelayNode, RelaysPlayersOverUdp) {
  RelayNode node({.tls = false});
  auto ports = node.add_tunnel("u1", "udp");
  ASSERT_NE(ports.udp, 0);
  auto ctl = TestSocket::connect(node.port());
  ASSERT_TRUE(ctl->write(R"({"type":"hello"})" "\n"));
  read_line(*ctl);
  ASSERT_TRUE(node.await_session(0));

  UdpClient a, b;
  // Each UDP sender gets its own flow in order of arrival, so a is flow 1 and b is flow 2. Each
  // frame is 7 header bytes plus 6 payload bytes, which makes 13.
  a.send_to(ports.udp, "from a");
  json open = json::parse(read_line(*ctl));
  EXPECT_EQ(open["proto"], "udp");
  auto data = TestSocket::connect(node.port());
  ASSERT_TRUE(data->write(json{{"type", "attach"}, {"conn_id", open["conn_id"]}}.dump() + "\n"));
  EXPECT_EQ(read_line(*data), R"({"type":"attached"})");
  EXPECT_EQ(data->read(13), frame(1, 1, "from a"));
  b.send_to(ports.udp, "from b");
  EXPECT_EQ(data->read(13), frame(1, 2, "from b"));
  // Two frames in one write are split and routed back by flow, so each client gets only its own
  // datagram.
  ASSERT_TRUE(data->write(frame(1, 2, "to b") + frame(1, 1, "to a")));
  EXPECT_EQ(b.recv(), "to b");
  EXPECT_EQ(a.recv(), "to a");
}


// TLS: the certificate carries the advertised pin, and each side can end its direction
// while the other goes on.
TEST(RelayNode, TlsPinAndHalfClose) {
  // The default node uses TLS.
  RelayNode node;
  ASSERT_TRUE(node.tls());
  ASSERT_EQ(node.pin().rfind("sha256/", 0), 0u);
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), node.port()});
  // The node's server name is sent as SNI before the handshake.
  SSL_set_tlsext_host_name(s.native_handle(), node.server_name().c_str());
  s.handshake(asio::ssl::stream_base::client);
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  // The pin is recomputed here as the SHA-256 of the DER-encoded public key, base64-encoded. The
  // 32 digest bytes encode to 44 characters, which fits in b64.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, len, digest);
  OPENSSL_free(der);
  X509_free(cert);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  EXPECT_EQ(node.pin(), "sha256/" + std::string(reinterpret_cast<char*>(b64), n));

  asio::write(s, asio::buffer(std::string(R"({"type":"attach","conn_id":"t"})" "\n")));
  asio::streambuf in;
  asio::read_until(s, in, '\n');
  auto data = node.await_data("t");
  ASSERT_TRUE(data);
  data->write("bye");
  data->close_write();
  std::error_code ec;
  // After close_write the node sends close-notify, so the client's read ends with eof rather than
  // truncation.
  asio::read(s, in, ec);
  EXPECT_EQ(ec, asio::error::eof);
  std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  EXPECT_EQ(got, "{\"type\":\"attached\"}\nbye");
  // After the node's close-notify the client still writes, and the node reads it.
  asio::write(s, asio::buffer(std::string("late")));
  EXPECT_EQ(data->read(4), "late");
}

}  // namespace
}  // namespace crv::test
