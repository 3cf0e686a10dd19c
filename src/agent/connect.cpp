/*
 * Connects a TCP socket by trying resolved endpoints one at a time, reopening the socket for each
 * endpoint's protocol, and hands back the real error of the last failed attempt.
 */
#include "agent/connect.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace crv::agent {

asio::awaitable<std::error_code> connect_any(asio::ip::tcp::socket& sock,
                                             const asio::ip::tcp::resolver::results_type& endpoints) {
  std::error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    std::error_code ec;
    // Closing first drops the socket left by a failed earlier attempt, so open() starts fresh. Its
    // error is collected into `ec` and not checked.
    sock.close(ec);
    sock.open(entry.endpoint().protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await sock.async_connect(entry.endpoint(), asio::experimental::as_tuple(asio::use_awaitable));
    if (!cec) co_return std::error_code{};
    last = cec;
    if (cec == asio::error::operation_aborted || !sock.is_open()) co_return cec;
  }
  co_return last;
}

}  // namespace crv::agent
