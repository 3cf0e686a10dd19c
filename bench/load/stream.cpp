/*
 * Wraps a TCP socket, optionally with OpenSSL driven directly on the socket's descriptor. Each TLS
 * operation first tries the SSL call without blocking. When OpenSSL reports it wants to read or
 * write, wait_for suspends the coroutine on Asio's readiness wait for the socket, and the call is
 * then retried. Plain streams use Asio's own non-blocking reads and writes. close sets a flag that
 * each retry loop checks, so a pending handshake, read or write ends with operation_aborted.
 */
#include "load/stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>

namespace crv::bench {

using asio::ip::tcp;

namespace {
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
}

// Both the Asio-level and the native non-blocking flags are set, so SSL calls on the raw
// descriptor return instead of blocking the io_context thread. no_delay sends small writes, such
// as a one-byte mode, at once. Option errors are ignored. If SSL_new fails, ssl_ stays null and
// the stream behaves as plain TCP.
Stream::Stream(tcp::socket s, SSL_CTX* ctx, Role role) : sock_(std::move(s)) {
  std::error_code ec;
  sock_->non_blocking(true, ec);
  sock_->native_non_blocking(true, ec);
  sock_->set_option(tcp::no_delay(true), ec);
  if (ctx != nullptr) {
    ssl_.reset(SSL_new(ctx));
    if (ssl_) {
      SSL_set_fd(ssl_.get(), sock_->native_handle());
      if (role == Role::Server) {
        SSL_set_accept_state(ssl_.get());
      } else {
        SSL_set_connect_state(ssl_.get());
      }
    }
  }
}

asio::awaitable<std::error_code> Stream::handshake() {
  // A plain stream has nothing to negotiate. Later, the error queue is cleared before each SSL
  // call so SSL_get_error reflects only that call.
  if (!ssl_) co_return std::error_code{};
  for (;;) {
    if (closed_) co_return asio::error::operation_aborted;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) co_return std::error_code{};
    auto ec = co_await wait_for(SSL_get_error(ssl_.get(), r));
    if (ec) co_return ec;
  }
}

// Retries after each readiness wake-up, because a wake-up may bring no usable data, for example
// only part of a TLS record. Any result other than would_block is returned as it is, including eof
// with 0 bytes.
asio::awaitable<std::pair<std::error_code, std::size_t>> Stream::read_some(char* p, std::size_t n) {
  for (;;) {
    if (closed_) co_return std::pair{std::error_code(asio::error::operation_aborted), std::size_t{0}};
    std::error_code ec;
    std::size_t got = try_read(p, n, ec);
    if (ec != asio::error::would_block) co_return std::pair{ec, got};
    auto [wec] = co_await sock_->async_wait(tcp::socket::wait_read, kNothrow);
    if (wec) co_return std::pair{wec, std::size_t{0}};
  }
}

asio::awaitable<std::error_code> Stream::write_all(const char* p, std::size_t n) {
  if (closed_) co_return asio::error::operation_aborted;
  // For plain TCP, asio::async_write loops until every byte is written or an error occurs.
  if (!ssl_) {
    auto [ec, w] = co_await asio::async_write(*sock_, asio::buffer(p, n), kNothrow);
    co_return ec;
  }
  while (n > 0) {
    if (closed_) co_return asio::error::operation_aborted;
    ERR_clear_error();
    std::size_t w = 0;
    // With partial writes enabled in the context, SSL_write_ex can report fewer than n bytes. The
    // pointer advances and the rest goes out on the next pass.
    int r = SSL_write_ex(ssl_.get(), p, n, &w);
    if (r == 1) {
      p += w;
      n -= w;
      continue;
    }
    auto ec = co_await wait_for(SSL_get_error(ssl_.get(), r));
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

// Half-close. Plain TCP shuts down the send side, and TLS sends close-notify. SSL_shutdown
// returning 0 or 1 means the notify went out and ends the loop. Only WANT_WRITE is waited on, at
// most 100 times, and any other error gives up quietly.
asio::awaitable<void> Stream::close_write() {
  if (closed_) co_return;
  if (!ssl_) {
    std::error_code ec;
    sock_->shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  for (int i = 0; i < 100; ++i) {
    if (closed_) co_return;
    ERR_clear_error();
    int r = SSL_shutdown(ssl_.get());
    if (r >= 0) co_return;
    int e = SSL_get_error(ssl_.get(), r);
    if (e != SSL_ERROR_WANT_WRITE) co_return;
    auto ec = co_await wait_for(e);
    if (ec) co_return;
  }
}

// Repeat calls do nothing. Closing the socket cancels pending waits, and the woken coroutines then
// see closed_ or an error.
void Stream::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  sock_->shutdown(tcp::socket::shutdown_both, ec);
  sock_->close(ec);
}

std::string Stream::cipher() const {
  if (!ssl_) return "plain";
  const char* v = SSL_get_version(ssl_.get());
  const char* c = SSL_get_cipher_name(ssl_.get());
  return std::string(v ? v : "?") + " " + (c ? c : "?");
}

// Maps results to Asio codes so read_some treats both kinds alike. On a plain non-blocking socket
// read_some itself yields would_block. Under TLS, WANT_READ or WANT_WRITE becomes would_block, a
// received close-notify becomes eof, and any other failure becomes connection_reset.
std::size_t Stream::try_read(char* p, std::size_t n, std::error_code& ec) {
  if (!ssl_) return sock_->read_some(asio::buffer(p, n), ec);
  ERR_clear_error();
  std::size_t got = 0;
  int r = SSL_read_ex(ssl_.get(), p, n, &got);
  if (r == 1) {
    ec = {};
    return got;
  }
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ec = asio::error::would_block;
  } else if (e == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else {
    ec = asio::error::connection_reset;
  }
  return 0;
}

// The wait direction comes from the SSL error, not from the caller, so a read that needs a write
// waits for writability. Any other error code becomes connection_reset.
asio::awaitable<std::error_code> Stream::wait_for(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) {
    auto [ec] = co_await sock_->async_wait(tcp::socket::wait_read, kNothrow);
    co_return ec;
  }
  if (ssl_error == SSL_ERROR_WANT_WRITE) {
    auto [ec] = co_await sock_->async_wait(tcp::socket::wait_write, kNothrow);
    co_return ec;
  }
  co_return asio::error::connection_reset;
}

std::shared_ptr<SSL_CTX> make_plain_client_ctx() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Released buffers cut idle per-connection memory. Partial writes let write_all advance through
  // large writes. A moving write buffer allows a retry from a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace crv::bench
