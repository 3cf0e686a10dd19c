// The connection to a relay node: TLS with the node's pinned certificate, or plain TCP
// in development mode, behind one move-only type.
//
// NodeStream models Asio's AsyncReadStream and AsyncWriteStream, so asio::async_read,
// asio::async_write, readers templated on a stream and any completion token
// (use_awaitable, as_tuple(use_awaitable), callbacks) work on it alike:
//
//   auto s = co_await dial_node(ex, "203.0.113.7", 443, settings, ctx);   // Result<NodeStream>
//   co_await asio::async_write(*s, asio::buffer(line), asio::use_awaitable);
//   auto [ec, n] = co_await s->async_read_some(buf, as_tuple(asio::use_awaitable));
//   co_await s->close_write();      // half-close: the node reads end of stream
//
// TLS runs OpenSSL directly on the socket (no intermediate buffers): an idle stream
// holds the socket and the SSL object only, its record buffers being released between
// records. Reads end with asio::error::eof when the node closes its sending side
// (close-notify under TLS, FIN on plain TCP); a TLS stream that ends without
// close-notify reads asio::ssl::error::stream_truncated.
//
// Thread safety: like an Asio socket. At most one read and one write (or close_write)
// may be outstanding at a time, and all operations on one stream, their completions
// included, must run on one thread or strand (the engine's single-threaded executor).
// Do not move a stream while an operation on it is pending. Distinct streams are
// independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/experimental/append.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tlspin/tlspin.hpp"

namespace crv::agent {

// Connecting to a node, TCP connect and TLS handshake together, must finish within this.
inline constexpr Duration kNodeConnectLimit = std::chrono::seconds(10);
// TCP keep-alive period on node connections.
inline constexpr Duration kNodeKeepAlivePeriod = std::chrono::seconds(30);

namespace detail {
// One non-blocking step of OpenSSL on a stream: done (with a byte count or an error), or
// wait until the socket is readable / writable and try again.
struct TlsStep {
  enum Kind { kDone, kWantRead, kWantWrite } kind = kDone;
  std::size_t bytes = 0;
  std::error_code ec;
};
struct SslFree {
  void operator()(SSL* s) const noexcept;
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

TlsStep tls_read(SSL* ssl, void* data, std::size_t size);
TlsStep tls_write(SSL* ssl, const void* data, std::size_t size);

// Retries a TLS read or write step until it is done, waiting on socket readiness in
// between. A step that is done at once completes through a post, never inline.
template <class Buffer, bool kWrite>
struct TlsIoOp {
  asio::ip::tcp::socket* sock;
  SSL* ssl;
  Buffer buf;
  int state = 0;  // 0: not started, 1: waiting on the socket, 2: result ready to deliver
  std::error_code result_ec{};
  std::size_t result_n = 0;

  template <class Self>
  void operator()(Self& self, std::error_code ec = {}) {
    if (state == 2) {
      self.complete(result_ec, result_n);
      return;
    }
    const bool first = state == 0;
    state = 1;
    TlsStep step;
    if (ec) {
      step.ec = ec;
    } else if (buf.size() == 0) {
      step = {};
    } else if constexpr (kWrite) {
      step = tls_write(ssl, buf.data(), buf.size());
    } else {
      step = tls_read(ssl, buf.data(), buf.size());
    }
    switch (step.kind) {
      case TlsStep::kWantRead:
        sock->async_wait(asio::socket_base::wait_read, std::move(self));
        return;
      case TlsStep::kWantWrite:
        sock->async_wait(asio::socket_base::wait_write, std::move(self));
        return;
      case TlsStep::kDone:
        break;
    }
    if (first) {
      state = 2;
      result_ec = step.ec;
      result_n = step.bytes;
      asio::post(sock->get_executor(), std::move(self));
      return;
    }
    self.complete(step.ec, step.bytes);
  }
};

template <class Buffer, class Seq>
Buffer first_buffer(const Seq& seq) {
  for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
    Buffer b(*it);
    if (b.size() != 0) return b;
  }
  return Buffer();
}
}  // namespace detail

class NodeStream {
 public:
  using executor_type = asio::any_io_executor;

  // An empty stream (also what a move leaves behind): not open; only assignment,
  // is_open(), is_tls(), close() and destruction may be used on it.
  NodeStream();
  // A plain TCP stream over a connected socket.
  explicit NodeStream(asio::ip::tcp::socket sock);
  // A TLS stream over a connected socket whose handshake `ssl` has completed.
  NodeStream(asio::ip::tcp::socket sock, detail::SslPtr ssl);
  NodeStream(NodeStream&&) noexcept;
  NodeStream& operator=(NodeStream&&) noexcept;
  NodeStream(const NodeStream&) = delete;
  NodeStream& operator=(const NodeStream&) = delete;
  ~NodeStream();

  executor_type get_executor();
  bool is_open() const;
  bool is_tls() const;
  // The TCP socket underneath (for endpoints and options; never read or write it).
  asio::ip::tcp::socket& socket();
  // The TLS connection, or null for plain TCP (for inspection, e.g. the negotiated
  // version; never read or write through it).
  SSL* native_ssl() const;

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          if (!impl_->ssl) {
            impl_->sock.async_read_some(bufs, std::move(handler));
            return;
          }
          using Op = detail::TlsIoOp<asio::mutable_buffer, false>;
          asio::async_compose<decltype(handler), void(std::error_code, std::size_t)>(
              Op{&impl_->sock, impl_->ssl.get(), detail::first_buffer<asio::mutable_buffer>(bufs)}, handler,
              impl_->sock);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return asio::async_initiate<WriteToken, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          if (!impl_->ssl) {
            impl_->sock.async_write_some(bufs, std::move(handler));
            return;
          }
          using Op = detail::TlsIoOp<asio::const_buffer, true>;
          asio::async_compose<decltype(handler), void(std::error_code, std::size_t)>(
              Op{&impl_->sock, impl_->ssl.get(), gather(bufs)}, handler, impl_->sock);
        },
        token, buffers);
  }

  // Completes when a read would not block: at once when the TLS layer already holds
  // input (decrypted data left over because the last read's buffer was smaller than a
  // record), otherwise when the socket is readable. Lets a reader hold no buffer while
  // the stream is idle; reads after it should offer at least 16 KiB.
  template <class WaitToken>
  auto async_wait_read(WaitToken&& token) {
    return asio::async_initiate<WaitToken, void(std::error_code)>(
        [this](auto handler) {
          if (has_buffered_input()) {
            asio::post(impl_->sock.get_executor(),
                       asio::experimental::append(std::move(handler), std::error_code()));
            return;
          }
          impl_->sock.async_wait(asio::socket_base::wait_read, std::move(handler));
        },
        token);
  }
  // True when the TLS layer holds input that a read returns without touching the socket
  // (bytes read ahead, or a close-notify already received).
  bool has_buffered_input() const;

  // Half-close: ends the sending direction while reads go on. Plain TCP shuts down
  // sending (the node reads end of stream); TLS sends close-notify once and keeps the
  // TCP connection. When that fails the whole stream is closed and the error returned.
  // Must not overlap a pending write. A second call does nothing.
  asio::awaitable<Status> close_write();

  // Cancels pending operations (they complete with operation_aborted).
  void cancel();
  // Closes the connection. Under TLS one non-blocking attempt is made to send
  // close-notify first (unless close_write already did). Pending operations complete
  // with operation_aborted. Safe to call more than once; the destructor calls it.
  void close();

 private:
  struct Impl {
    explicit Impl(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    detail::SslPtr ssl;  // null for plain TCP
    bool write_closed = false;
    // Small gathered writes (a UDP frame's header and payload) copied into one piece,
    // so that they leave as one TLS record and one send instead of one per piece.
    // Allocated on first use; stays put while a write retries (one write at a time).
    std::vector<char> gathered;
  };

  // The bytes of the next TLS write: the first buffer, or every buffer copied into one
  // when there are several and together they fit in one record.
  template <class ConstBufferSequence>
  asio::const_buffer gather(const ConstBufferSequence& bufs) {
    auto first = detail::first_buffer<asio::const_buffer>(bufs);
    const std::size_t total = asio::buffer_size(bufs);
    if (total == first.size() || total > kGatherLimit) return first;
    impl_->gathered.resize(total);
    asio::buffer_copy(asio::buffer(impl_->gathered), bufs);
    return asio::buffer(impl_->gathered.data(), total);
  }
  static constexpr std::size_t kGatherLimit = 16384;  // the largest TLS record
  // On the heap so that a move keeps the addresses that pending TLS steps hold.
  std::unique_ptr<Impl> impl_;
};

// Opens one connection to a relay node at host:port: resolves the host, tries its
// addresses in order, turns on TCP keep-alive (kNodeKeepAlivePeriod) and no-delay, and,
// when `tls` is given, completes the TLS handshake with its settings (server name and
// pin check) before returning. The whole dial is bounded by `limit`; `ctx` cancels it.
//
// Errors: a pin failure of the handshake comes back unchanged (err.as<tlspin::MismatchError>());
// others read "dial tcp <addr>: ..." (a timeout reads "... i/o timeout" and wraps
// ErrDeadlineExceeded; cancellation wraps ctx.err()) or "tls handshake with <addr>: ...".
asio::awaitable<Result<NodeStream>> dial_node(asio::any_io_executor ex, std::string host, std::uint16_t port,
                                             std::optional<tlspin::Settings> tls, Context ctx,
                                             Duration limit = kNodeConnectLimit,
                                             Duration keepalive = kNodeKeepAlivePeriod);

}  // namespace crv::agent
