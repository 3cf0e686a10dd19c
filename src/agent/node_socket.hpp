// Socket facilities of node connections that the platform provides (posix/ on Linux).
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <asio/ip/tcp.hpp>
#include <openssl/bio.h>

#include "base/context.hpp"
#include "base/error.hpp"

namespace crv::agent::detail {

// A BIO that reads and writes the connected, non-blocking socket `fd` directly, so TLS
// records go between OpenSSL's buffers and the kernel without another copy. Writes
// never raise SIGPIPE. The BIO never closes `fd`. Null when out of memory.
BIO* new_socket_bio(asio::ip::tcp::socket::native_handle_type fd);

// Turns on TCP keep-alive with `period` as both the idle time before the first probe
// and the interval between probes.
Status set_keepalive(asio::ip::tcp::socket& sock, Duration period);

}  // namespace crv::agent::detail
