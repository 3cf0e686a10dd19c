#include "agent/node_stream.hpp"

#include "agent/connect.hpp"

#include <cerrno>
#include <tuple>
#include <variant>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "agent/node_socket.hpp"

namespace crv::agent {

namespace detail {

void SslFree::operator()(SSL* s) const noexcept { SSL_free(s); }

namespace {

std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : fmt::format("error {:#x}", code);
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

// Turns a failed OpenSSL call into a wait or a final error code.
TlsStep classify(SSL* ssl, int ret) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {TlsStep::kWantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {TlsStep::kWantWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:  // the node sent close-notify: a clean end of stream
      return {TlsStep::kDone, 0, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved_errno == 0) return {TlsStep::kDone, 0, asio::ssl::error::stream_truncated};
      return {TlsStep::kDone, 0, std::error_code(saved_errno, asio::error::get_system_category())};
    default: {
      unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The TCP connection ended without close-notify.
        return {TlsStep::kDone, 0, asio::ssl::error::stream_truncated};
      }
      if (code == 0) return {TlsStep::kDone, 0, asio::error::connection_aborted};
      return {TlsStep::kDone, 0, std::error_code(static_cast<int>(code), asio::error::get_ssl_category())};
    }
  }
}

}  // namespace

TlsStep tls_read(SSL* ssl, void* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  if (SSL_read_ex(ssl, data, size, &n) != 1) return classify(ssl, 0);
  // One SSL_read returns one record at most. Records already received (read-ahead)
  // go into the same buffer, so that a bulk transfer moves the whole buffer per read
  // and per write. Whatever stops the loop (no whole record left, end of stream, an
  // error) is left for the next read: OpenSSL reports it again then, and
  // has_buffered_input() counts a received close-notify as input.
  auto* p = static_cast<char*>(data);
  while (n < size && SSL_has_pending(ssl) == 1) {
    ERR_clear_error();
    std::size_t more = 0;
    if (SSL_read_ex(ssl, p + n, size - n, &more) != 1) {
      ERR_clear_error();
      break;
    }
    n += more;
  }
  return {TlsStep::kDone, n, {}};
}

TlsStep tls_write(SSL* ssl, const void* data, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  if (SSL_write_ex(ssl, data, size, &n) == 1) return {TlsStep::kDone, n, {}};
  return classify(ssl, 0);
}

}  // namespace detail

using asio::experimental::as_tuple;
using asio::ip::tcp;

NodeStream::NodeStream() = default;
NodeStream::NodeStream(tcp::socket sock) : impl_(std::make_unique<Impl>(std::move(sock))) {}
NodeStream::NodeStream(tcp::socket sock, detail::SslPtr ssl) : impl_(std::make_unique<Impl>(std::move(sock))) {
  impl_->ssl = std::move(ssl);
}
NodeStream::NodeStream(NodeStream&&) noexcept = default;
NodeStream& NodeStream::operator=(NodeStream&&) noexcept = default;
NodeStream::~NodeStream() { close(); }

NodeStream::executor_type NodeStream::get_executor() { return impl_->sock.get_executor(); }
bool NodeStream::is_open() const { return impl_ && impl_->sock.is_open(); }
bool NodeStream::is_tls() const { return impl_ && impl_->ssl; }
tcp::socket& NodeStream::socket() { return impl_->sock; }
bool NodeStream::has_buffered_input() const {
  if (!impl_ || !impl_->ssl) return false;
  SSL* ssl = impl_->ssl.get();
  // A close-notify already taken from the socket is input too: the next read reports
  // the end of the stream without touching the socket.
  return SSL_has_pending(ssl) == 1 || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}
SSL* NodeStream::native_ssl() const { return impl_ ? impl_->ssl.get() : nullptr; }

asio::awaitable<Status> NodeStream::close_write() {
  // Held across the waits below: a pending operation pins the stream in place anyway,
  // but the heap object is what the waits use.
  Impl* im = impl_.get();
  if (im == nullptr || !im->sock.is_open()) co_return fail(Error::Wrap("close write: use of closed network connection", ErrClosed));
  if (im->write_closed) co_return Status{};
  im->write_closed = true;

  if (!im->ssl) {
    std::error_code ec;
    im->sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      co_return fail(errorf("close write: {}", Error::FromErrno("shutdown", "", ec.value())));
    }
    co_return Status{};
  }

  // SSL_shutdown is called until the alert is out and never again: a further call
  // would wait for the node's close-notify, while the node may still be sending data.
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_shutdown(im->ssl.get());
    if (r >= 0) co_return Status{};
    int saved_errno = errno;
    int kind = SSL_get_error(im->ssl.get(), r);
    if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) {
      auto wait = kind == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
      auto [ec] = co_await im->sock.async_wait(wait, as_tuple(asio::use_awaitable));
      if (ec) {
        close();
        co_return fail(errorf("tls close-notify: {}", ec.message()));
      }
      continue;
    }
    std::string reason = kind == SSL_ERROR_SYSCALL && saved_errno != 0
                             ? Error::FromErrno("write", "", saved_errno).message()
                             : detail::openssl_reason("failed");
    close();
    co_return fail(fmt::format("tls close-notify: {}", reason));
  }
}

void NodeStream::cancel() {
  if (!impl_) return;
  std::error_code ec;
  impl_->sock.cancel(ec);
}

void NodeStream::close() {
  if (!impl_ || !impl_->sock.is_open()) return;
  if (impl_->ssl && !impl_->write_closed && SSL_is_init_finished(impl_->ssl.get())) {
    // One non-blocking attempt at close-notify, so the node sees a clean end rather than
    // a truncated stream; a full socket buffer simply loses it.
    impl_->write_closed = true;
    ERR_clear_error();
    SSL_shutdown(impl_->ssl.get());
    ERR_clear_error();
  }
  std::error_code ec;
  impl_->sock.close(ec);
}

namespace {

std::string host_port(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Error net_error(std::string_view op, const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return Error::FromErrno(op, "", ec.value());
  return Error::New(fmt::format("{}: {}", op, ec.message()));
}

Error interrupted(const std::string& addr, const Error& why) {
  if (is(why, ErrDeadlineExceeded)) return Error::Wrap(fmt::format("dial tcp {}: i/o timeout", addr), why);
  return Error::Wrap(fmt::format("dial tcp {}: operation was canceled", addr), why);
}

asio::awaitable<Status> handshake(tcp::socket& sock, SSL* ssl, const tlspin::Settings& tls, const std::string& addr) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    int saved_errno = errno;
    int kind = SSL_get_error(ssl, r);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      auto wait = kind == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
      auto [ec] = co_await sock.async_wait(wait, as_tuple(asio::use_awaitable));
      if (ec) co_return fail(errorf("tls handshake with {}: {}", addr, ec.message()));
      continue;
    }
    // The pin check's own error, when it is what refused the node.
    if (Error pin = tlspin::TakeHandshakeError(ssl)) {
      ERR_clear_error();
      co_return fail(std::move(pin));
    }
    std::string reason;
    if (kind == SSL_ERROR_SYSCALL) {
      reason = ERR_peek_last_error() != 0 ? detail::openssl_reason("")
               : saved_errno != 0        ? Error::FromErrno("read", "", saved_errno).message()
                                         : "EOF";
    } else if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_NO_CERTIFICATES_RETURNED) {
      ERR_clear_error();
      co_return fail(errorf("node {} ({}) sent no TLS certificate", tls.node, tls.server_name));
    } else {
      reason = detail::openssl_reason("handshake failed");
    }
    co_return fail(errorf("tls handshake with {}: {}", addr, reason));
  }
  if (SSL_get0_peer_certificate(ssl) == nullptr) {
    co_return fail(errorf("node {} ({}) sent no TLS certificate", tls.node, tls.server_name));
  }
  co_return Status{};
}

asio::awaitable<Result<NodeStream>> dial_steps(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                               std::optional<tlspin::Settings> tls, Duration keepalive,
                                               std::string addr) {
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), as_tuple(asio::use_awaitable));
  if (rec) co_return fail(errorf("dial tcp: lookup {}: {}", host, rec.message()));

  tcp::socket sock(ex);
  const auto cec = co_await connect_any(sock, endpoints);
  if (cec) co_return fail(errorf("dial tcp {}: {}", addr, net_error("connect", cec)));

  std::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (ec) co_return fail(errorf("dial tcp {}: {}", addr, net_error("setsockopt", ec)));
  if (auto st = detail::set_keepalive(sock, keepalive); !st) co_return fail(errorf("dial tcp {}: {}", addr, st.error()));

  if (!tls) co_return NodeStream(std::move(sock));

  // OpenSSL works on the socket itself, which must therefore never block.
  sock.non_blocking(true, ec);
  if (ec) co_return fail(errorf("dial tcp {}: {}", addr, net_error("set non-blocking", ec)));
  detail::SslPtr ssl(SSL_new(tls->ctx.get()));
  if (!ssl) co_return fail(errorf("tls handshake with {}: SSL_new: {}", addr, detail::openssl_reason("out of memory")));
  if (auto st = tls->Prepare(ssl.get()); !st) co_return fail(errorf("tls handshake with {}: {}", addr, st.error()));
  BIO* bio = detail::new_socket_bio(sock.native_handle());
  if (bio == nullptr) co_return fail(errorf("tls handshake with {}: BIO_new: out of memory", addr));
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO from here
  // Read-ahead: OpenSSL takes from the socket as much as its buffer holds, so a record
  // costs no extra system call for its header. Bytes it holds are input the socket no
  // longer shows: readers wait through async_wait_read(), which sees them.
  SSL_set_read_ahead(ssl.get(), 1);

  if (auto st = co_await handshake(sock, ssl.get(), *tls, addr); !st) co_return fail(std::move(st.error()));
  co_return NodeStream(std::move(sock), std::move(ssl));
}

}  // namespace

asio::awaitable<Result<NodeStream>> dial_node(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                             std::optional<tlspin::Settings> tls, Context ctx, Duration limit,
                                             Duration keepalive) {
  using namespace asio::experimental::awaitable_operators;
  std::string addr = host_port(host, port);
  if (Error why = ctx.err()) co_return fail(interrupted(addr, why));

  // The limit covers resolution, connection and handshake together. Whichever of the
  // three ends first wins; the others are cancelled (the half-made connection with them).
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (dial_steps(ex, host, port, std::move(tls), keepalive, addr) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)) || ctx.wait());
  switch (outcome.index()) {
    case 0:
      co_return std::move(std::get<0>(outcome));
    case 1:
      co_return fail(interrupted(addr, ErrDeadlineExceeded));
    default:
      co_return fail(interrupted(addr, ctx.err() ? ctx.err() : ErrCanceled));
  }
}

}  // namespace crv::agent
