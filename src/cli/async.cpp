#include "cli/async.hpp"

#include <csignal>

namespace crv::cli {

SignalCanceller::SignalCanceller(asio::io_context& io, Context ctx)
    : signals_(io, SIGINT, SIGTERM, SIGHUP), ctx_(std::move(ctx)) {
  arm();
}

SignalCanceller::~SignalCanceller() {
  std::error_code ignored;
  signals_.cancel(ignored);
  signals_.clear(ignored);
}

void SignalCanceller::arm() {
  signals_.async_wait([this](std::error_code ec, int) {
    if (ec) return;  // cancelled: the owner is going away
    ctx_.cancel();
    arm();  // absorb further signals until the owner is done
  });
}

}  // namespace crv::cli
