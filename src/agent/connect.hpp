// Connecting a TCP socket to the first of several resolved endpoints that accepts.
//
// asio::async_connect over a range reports a socket that could not even be created
// (no file descriptor left, say) as "operation canceled", which hides the cause. This
// loop gives the real error back.
//
// Thread safety: as for the socket it is given.
#pragma once

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace crv::agent {

// Tries each endpoint in order; returns no error once one accepts, else the error of
// the last attempt (asio::error::not_found for an empty list). Stops at once when the
// socket is closed or the wait cancelled from outside (operation_aborted).
asio::awaitable<std::error_code> connect_any(asio::ip::tcp::socket& sock,
                                             const asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace crv::agent
