// Running the engine's coroutines from a command, and stopping them on signals.
//
// Thread safety: a command's own thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "base/context.hpp"

namespace crv::cli {

// Runs the coroutine made by `make` on `io` until it completes, and returns its
// result. Tasks it spawned and left behind are ended with the io_context.
template <class T, class Make>
T run_until_done(asio::io_context& io, Make&& make) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::forward<Make>(make)(), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);  // a bug: coroutines return errors as values
  return std::move(*result);
}

// Turns the first interrupt or termination signal (SIGINT, SIGTERM, SIGHUP) into the
// cancellation of a context. Later signals are absorbed while this object lives; when
// it is destroyed the signals get their default handling again.
class SignalCanceller {
 public:
  SignalCanceller(asio::io_context& io, Context ctx);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

 private:
  void arm();
  asio::signal_set signals_;
  Context ctx_;
};

}  // namespace crv::cli
