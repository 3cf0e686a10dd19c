// MemStream: an in-memory Asio stream for tests (and fuzzers and benchmarks).
//
// It models AsyncReadStream and AsyncWriteStream. Reads hand out the scripted input,
// at most `read_chunk` bytes per read (1 forces one-byte reads), then complete with
// `read_end` (end of stream by default). Writes append to `written`, at most
// `write_chunk` bytes per write; `fail_write_at` fails the N-th write call (counted from
// 1) with `write_error`. Completions are posted to the stream's executor, as a socket's
// would be, never run inside the initiating call.
//
// Thread safety: none; one executor (one thread) drives a stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace crv::test {

class MemStream {
  asio::any_io_executor ex_;

 public:
  using executor_type = asio::any_io_executor;

  explicit MemStream(executor_type ex, std::string input = {}) : ex_(std::move(ex)), input(std::move(input)) {}

  executor_type get_executor() const { return ex_; }

  // Scripted behaviour (plain members, set before use).
  std::string input;
  std::size_t read_pos = 0;
  std::size_t read_chunk = std::numeric_limits<std::size_t>::max();
  std::error_code read_end = asio::error::eof;
  std::string written;
  std::size_t write_chunk = std::numeric_limits<std::size_t>::max();
  std::size_t fail_write_at = 0;  // 0: never
  std::error_code write_error = asio::error::connection_reset;
  std::size_t reads = 0;   // read calls so far
  std::size_t writes = 0;  // write calls so far

  // Puts the input back to its start (for benchmarks that reread one script).
  void rewind() { read_pos = 0; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          ++reads;
          std::error_code ec;
          std::size_t n = 0;
          const std::size_t want = asio::buffer_size(b);
          if (want > 0) {
            const std::size_t left = input.size() - read_pos;
            if (left == 0) {
              ec = read_end;
            } else {
              n = asio::buffer_copy(b, asio::buffer(input.data() + read_pos, std::min({left, read_chunk, want})));
              read_pos += n;
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          ++writes;
          std::error_code ec;
          std::size_t n = 0;
          if (fail_write_at != 0 && writes == fail_write_at) {
            ec = write_error;
          } else {
            std::size_t limit = std::min(write_chunk, asio::buffer_size(b));
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && limit > 0; ++it) {
              const asio::const_buffer cb(*it);
              const std::size_t take = std::min(limit, cb.size());
              written.append(static_cast<const char*>(cb.data()), take);
              n += take;
              limit -= take;
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, bufs);
  }

 private:
  template <class Handler>
  void complete(Handler handler, std::error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
};

// Runs one awaitable to its end on `io` and returns its value (tests only: the
// io_context must have no other endless work).
template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_sync(asio::io_context& io, asio::awaitable<void> a) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace crv::test
