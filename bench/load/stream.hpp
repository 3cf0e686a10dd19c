// One TCP connection of the load harness, plain or TLS (client or server side).
//
// TLS runs straight over the socket's descriptor in non-blocking mode, as the test
// relay node does, so every party the harness plays (player, local server, the node
// of the baseline paths, both ends of the direct connection) pays the same per-byte
// cost for the same work.
//
// Thread safety: a Stream belongs to the thread running its io_context.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

namespace crv::bench {

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

class Stream {
 public:
  enum class Role { Client, Server };
  // ctx null: plain TCP.
  Stream(asio::ip::tcp::socket s, SSL_CTX* ctx, Role role);

  bool tls() const { return ssl_ != nullptr; }
  asio::awaitable<std::error_code> handshake();
  // At least one byte; 0 with asio::error::eof at the end of the stream.
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(char* p, std::size_t n);
  asio::awaitable<std::error_code> write_all(const char* p, std::size_t n);
  // End of stream towards the peer (close-notify or TCP shutdown); reading goes on.
  asio::awaitable<void> close_write();
  void close();
  bool closed() const { return closed_; }
  // Negotiated protocol and cipher suite, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
  std::string cipher() const;
  asio::ip::tcp::socket& socket() { return *sock_; }

 private:
  std::size_t try_read(char* p, std::size_t n, std::error_code& ec);
  asio::awaitable<std::error_code> wait_for(int ssl_error);

  std::optional<asio::ip::tcp::socket> sock_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool closed_ = false;
};

// A client SSL_CTX with OpenSSL's defaults (the cipher suite the agent negotiates
// too) and no certificate check: for the direct connection that sets the limit.
std::shared_ptr<SSL_CTX> make_plain_client_ctx();

}  // namespace crv::bench
