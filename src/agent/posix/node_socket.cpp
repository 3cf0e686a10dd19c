/*
 * Gives OpenSSL a BIO that reads and writes a TCP socket's descriptor directly, and sets keepalive
 * options on an asio socket. The descriptor is stored as the BIO's data pointer. The read and
 * write callbacks retry on EINTR and turn EAGAIN into OpenSSL retry flags, so a nonblocking socket
 * reports want-read or want-write rather than a hard error. The method table is built once and
 * shared, and destroying the BIO leaves the descriptor open for the socket's owner to close.
 */
#include "agent/node_socket.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace crv::agent::detail {

namespace {

// Undoes the integer-to-pointer cast made in new_socket_bio.
int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int sock_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_of(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int sock_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(fd_of(b), out, static_cast<std::size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // OpenSSL asks BIO_eof to tell a closed connection from a failed read.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long sock_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      // Any other control reports 0, meaning unsupported, to OpenSSL.
      return 0;
  }
}

int sock_create(BIO*) { return 1; }
int sock_destroy(BIO* b) { return b != nullptr ? 1 : 0; }

// Made once, never changed; shared by every node connection.
const BIO_METHOD* socket_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "node socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, sock_write);
    BIO_meth_set_read(m, sock_read);
    BIO_meth_set_ctrl(m, sock_ctrl);
    BIO_meth_set_create(m, sock_create);
    BIO_meth_set_destroy(m, sock_destroy);
    return m;
  }();
  return method;
}

Status set_int(asio::ip::tcp::socket& sock, int level, int name, int value, const char* what) {
  if (::setsockopt(sock.native_handle(), level, name, &value, sizeof value) != 0) {
    return fail(Error::FromErrno("setsockopt", what, errno));
  }
  return {};
}

}  // namespace

BIO* new_socket_bio(asio::ip::tcp::socket::native_handle_type fd) {
  const BIO_METHOD* m = socket_method();
  if (m == nullptr) return nullptr;
  BIO* b = BIO_new(m);
  if (b == nullptr) return nullptr;
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  // Without the init flag OpenSSL refuses to call the read and write callbacks.
  BIO_set_init(b, 1);
  return b;
}

Status set_keepalive(asio::ip::tcp::socket& sock, Duration period) {
  int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  // A sub-second period truncates to 0 seconds, for example 500 ms, so it is raised to 1.
  if (secs < 1) secs = 1;
  if (auto st = set_int(sock, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !st) return st;
  // The same value sets the idle time and the probe interval: with 30 s the first probe goes out
  // after 30 s of silence, then one every 30 s; the probe count stays at the system default.
  if (auto st = set_int(sock, IPPROTO_TCP, TCP_KEEPIDLE, secs, "TCP_KEEPIDLE"); !st) return st;
  return set_int(sock, IPPROTO_TCP, TCP_KEEPINTVL, secs, "TCP_KEEPINTVL");
}

}  // namespace crv::agent::detail
