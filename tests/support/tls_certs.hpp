// Certificates made at test time, and a small TLS server on loopback.
//
// make_self_signed / make_ca_signed build EC P-256 keys and certificates with OpenSSL
// and give their PEM texts and pins. TlsServer listens on 127.0.0.1 port 0, accepts,
// runs the server side of the TLS handshake with a given certificate and hands each
// connection to a coroutine as a server-side NodeStream (so the peer, too, can
// half-close with close_write() and keep reading).
//
// Thread safety: TlsServer belongs to the thread running its io_context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "agent/node_stream.hpp"

namespace crv::test {

struct CertKey {
  std::string cert_pem;               // the leaf certificate
  std::string key_pem;                // its private key (PKCS#8)
  std::string chain_pem;              // certificates sent after the leaf (the CA); may be empty
  std::string pin;                    // pin of the leaf's key
  std::string ca_pin;                 // pin of the CA's key (make_ca_signed only)
  std::vector<std::uint8_t> cert_der; // the leaf in DER
};

struct CertOptions {
  std::string common_name = "node.test";
  bool expired = false;  // validity ended a day ago
};

// A self-signed certificate.
CertKey make_self_signed(const CertOptions& opts = {});
// A leaf signed by a freshly made CA; chain_pem holds the CA certificate.
CertKey make_ca_signed(const CertOptions& opts = {});

struct TlsServerOptions {
  CertKey cert;
  bool send_chain = false;  // send chain_pem after the leaf
  int max_version = 0;      // e.g. TLS1_1_VERSION (with the security level lowered to allow it); 0: none
  bool stall = false;       // accept TCP, never answer the handshake
};

class TlsServer {
 public:
  // Runs once per accepted connection whose handshake succeeded; it owns the stream.
  using Handler = std::function<asio::awaitable<void>(agent::NodeStream)>;

  TlsServer(asio::io_context& io, TlsServerOptions opts, Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Server name (SNI) of the last completed handshake; empty when none was sent.
  std::string last_server_name() const;
  int handshakes() const;
  int failed_handshakes() const;
  // Stops accepting and drops stalled connections.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A server-side TLS handshake over a connected socket, with our node stream's I/O
// path. For peers written in tests.
asio::awaitable<Result<agent::NodeStream>> accept_tls(asio::ip::tcp::socket sock, SSL_CTX* ctx);

// A server SSL_CTX with the given certificate (and chain when asked).
std::shared_ptr<SSL_CTX> make_server_ctx(const TlsServerOptions& opts);

}  // namespace crv::test
