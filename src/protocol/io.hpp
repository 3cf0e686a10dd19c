// How the codec talks to a stream, and how a stream's failures become Error values.
//
// The codec is templated on any Asio AsyncReadStream / AsyncWriteStream (a socket, a
// TLS stream, an in-memory test stream, the engine's node connection). Every wait uses
// as_tuple(use_awaitable), so nothing throws out of the codec.
//
// A stream may say how its own error codes read as errors (a deadline of its own, a
// closed TLS session) by providing a member `crv::Error error_for(std::error_code) const`;
// otherwise StreamError below is used. End of stream always becomes ErrEOF, because
// the codec tells end of stream apart from other failures by that identity.
#pragma once

#include <system_error>

#include <asio/error.hpp>

#include "base/error.hpp"

namespace crv::protocol {

// The default reading of a stream's error code: end of stream is ErrEOF itself; an
// aborted operation or a closed descriptor wraps ErrClosed; anything else is the code's
// own text. The code itself is kept as the error's kind (err.as<std::error_code>()).
Error StreamError(const std::error_code& ec);

namespace detail {

template <class Stream>
concept HasErrorFor = requires(const Stream& s, const std::error_code& ec) {
  { s.error_for(ec) } -> std::convertible_to<Error>;
};

template <class Stream>
Error stream_error(const Stream& s, const std::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF;
  if constexpr (HasErrorFor<Stream>) {
    return s.error_for(ec);
  } else {
    return StreamError(ec);
  }
}

}  // namespace detail
}  // namespace crv::protocol
