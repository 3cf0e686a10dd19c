/*
 * Maps a stream's error code to the codec's Error values.
 */
#include "protocol/io.hpp"

namespace crv::protocol {

Error StreamError(const std::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF;
  // Both codes are read as the stream having been closed locally.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error::WithKind(ec, ErrClosed.message(), ErrClosed);
  }
  return Error::WithKind(ec, ec.message());
}

}  // namespace crv::protocol
