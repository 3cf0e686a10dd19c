/*
 * Supplies the network endpoints tests talk to: TCP and UDP echo servers, blocking client and
 * listener sockets, a UDP client and a port that holds a number without accepting. The echo
 * servers run coroutines on an IoThread; their destructors close sockets on that thread and join
 * it. The blocking helpers each own an io_context that runs only inside a call, through run_until,
 * which bounds every wait by a timeout and drains cancelled operations before returning. Counters
 * read from test threads are guarded by a mutex.
 */
#include "support/echo_servers.hpp"

#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace crv::test {

using asio::ip::tcp;
using asio::ip::udp;

namespace {
// Errors come back in the result tuple instead of being thrown, so loops can test ec directly.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// An io_context on a thread of its own; stop() closes what the owner registered.
struct IoThread {
  asio::io_context ioc{1};
  // The work guard keeps run() from returning while no operation is pending; the loop ends only
  // through ioc.stop().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread thread;
  void start() {
    thread = std::thread([this] { ioc.run(); });
  }
  // close_all runs on the loop thread, the only thread touching the sockets; ioc.stop() then ends
  // run(), and the join waits for it.
  template <class F>
  void stop(F close_all) {
    asio::post(ioc, [this, close_all] {
      close_all();
      ioc.stop();
    });
    if (thread.joinable()) thread.join();
  }
};

// Runs the io_context of a blocking helper until `done` or the timeout; on timeout the
// pending operations are cancelled and drained.
template <class Cancel>
bool run_until(asio::io_context& ioc, const bool& done, std::chrono::milliseconds timeout, Cancel cancel) {
  // restart() is needed because a previous call's run may have left the context stopped.
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Runs one handler at a time, or returns at the deadline.
    ioc.run_one_until(deadline);
  }
  // The completion handlers capture locals by reference, so after cancelling, run() drains until
  // the handler has run; only then may the caller's frame unwind.
  if (!done) {
    cancel();
    ioc.restart();
    ioc.run();
  }
  return done;
}
}  // namespace

// --------------------------------------------------------------------------------
struct TcpEchoServer::Impl {
  IoThread io;
  std::optional<tcp::acceptor> acceptor;
  // Weak pointers let finished connections be destroyed while the destructor can still close live
  // ones.
  std::vector<std::weak_ptr<tcp::socket>> conns;
  mutable std::mutex mu;
  std::size_t accepted = 0;
  std::uint16_t port = 0;

  // Each chunk of up to 16 KiB is written back in full before the next read. A read error, EOF
  // included, half-closes and closes the socket.
  static asio::awaitable<void> echo(std::shared_ptr<tcp::socket> s) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kNothrow);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), kNothrow);
      if (wec) break;
    }
    std::error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
    s->close(ec);
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor->async_accept(kNothrow);
      // An aborted accept or a closed acceptor means shutdown; other errors are retried.
      if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) co_return;
      if (ec) continue;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      {
        std::lock_guard lock(self->mu);
        ++self->accepted;
      }
      // Expired entries are pruned on each accept so conns does not grow with closed connections.
      std::erase_if(self->conns, [](auto& w) { return w.expired(); });
      self->conns.push_back(s);
      // The empty handler discards any exception from the echo coroutine.
      asio::co_spawn(self->io.ioc, echo(s), [](std::exception_ptr) {});
    }
  }
};

TcpEchoServer::TcpEchoServer() : impl_(std::make_shared<Impl>()) {
  // The acceptor is bound and its port read before the thread starts, so port() is valid once the
  // constructor returns.
  impl_->acceptor.emplace(impl_->io.ioc, tcp::endpoint(kLoopback, 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->io.ioc, Impl::accept_loop(impl_.get()), [](std::exception_ptr) {});
  impl_->io.start();
}

TcpEchoServer::~TcpEchoServer() {
  Impl* self = impl_.get();
  self->io.stop([self] {
    std::error_code ec;
    self->acceptor->close(ec);
    for (auto& w : self->conns) {
      if (auto s = w.lock()) s->close(ec);
    }
  });
}

std::uint16_t TcpEchoServer::port() const { return impl_->port; }
std::size_t TcpEchoServer::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// --------------------------------------------------------------------------------
struct UdpEchoServer::Impl {
  IoThread io;
  std::optional<udp::socket> sock;
  Answer answer;
  mutable std::mutex mu;
  std::size_t received = 0;
  std::set<std::uint16_t> peers;
  std::uint16_t port = 0;

  // A 64 KiB buffer fits any UDP datagram. Each datagram bumps received and records the sender's
  // port; answer may return zero or many replies, and without it the datagram is echoed unchanged.
  static asio::awaitable<void> loop(Impl* self) {
    std::vector<char> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await self->sock->async_receive_from(asio::buffer(buf), from, kNothrow);
      if (ec == asio::error::operation_aborted || !self->sock->is_open()) co_return;
      if (ec) continue;
      {
        std::lock_guard lock(self->mu);
        ++self->received;
        self->peers.insert(from.port());
      }
      std::string_view in(buf.data(), n);
      std::vector<std::string> out;
      if (self->answer) {
        out = self->answer(in);
      } else {
        out.emplace_back(in);
      }
      for (auto& d : out) {
        std::error_code sec;
        // Sent synchronously to the datagram's sender; send errors are ignored.
        self->sock->send_to(asio::buffer(d), from, 0, sec);
      }
    }
  }
};

UdpEchoServer::UdpEchoServer(Answer answer) : impl_(std::make_shared<Impl>()) {
  impl_->answer = std::move(answer);
  impl_->sock.emplace(impl_->io.ioc, udp::endpoint(kLoopback, 0));
  impl_->port = impl_->sock->local_endpoint().port();
  asio::co_spawn(impl_->io.ioc, Impl::loop(impl_.get()), [](std::exception_ptr) {});
  impl_->io.start();
}

UdpEchoServer::~UdpEchoServer() {
  Impl* self = impl_.get();
  self->io.stop([self] {
    std::error_code ec;
    self->sock->close(ec);
  });
}

std::uint16_t UdpEchoServer::port() const { return impl_->port; }
std::size_t UdpEchoServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}
std::set<std::uint16_t> UdpEchoServer::peers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peers;
}

// --------------------------------------------------------------------------------
struct TestSocket::Impl {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  // Bytes past what a read() call asked for stay here for the next call.
  std::string pending;  // read but not yet returned
  bool eof = false;

  // Reads more into `pending`; false on timeout.
  bool fill(std::chrono::milliseconds timeout) {
    bool done = false;
    char buf[16384];
    sock.async_read_some(asio::buffer(buf), [&](std::error_code ec, std::size_t n) {
      if (ec) eof = true;
      pending.append(buf, n);
      done = true;
    });
    return run_until(ioc, done, timeout, [&] {
      std::error_code ec;
      sock.cancel(ec);
    });
  }
};

TestSocket::TestSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestSocket::TestSocket(TestSocket&&) noexcept = default;
TestSocket& TestSocket::operator=(TestSocket&&) noexcept = default;
TestSocket::~TestSocket() = default;

// On timeout the socket is closed so the pending connect completes during the drain. A timeout or
// a connect error both return nullopt.
std::optional<TestSocket> TestSocket::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  bool done = false;
  std::error_code result;
  impl->sock.async_connect(tcp::endpoint(kLoopback, port), [&](std::error_code ec) {
    result = ec;
    done = true;
  });
  Impl* raw = impl.get();
  if (!run_until(impl->ioc, done, timeout, [raw] {
        std::error_code ec;
        raw->sock.close(ec);
      }) ||
      result) {
    return std::nullopt;
  }
  std::error_code ec;
  // Nagle is turned off so small writes reach the peer without delay.
  impl->sock.set_option(tcp::no_delay(true), ec);
  return TestSocket(std::move(impl));
}

// True only if every byte was written before the timeout.
bool TestSocket::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  bool done = false;
  std::error_code result;
  asio::async_write(impl_->sock, asio::buffer(bytes.data(), bytes.size()), [&](std::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  return run_until(impl_->ioc, done, timeout, [this] {
           std::error_code ec;
           impl_->sock.cancel(ec);
         }) &&
         !result;
}

// Returns up to n bytes, fewer on EOF or timeout: with 3 bytes pending, n 5 and then EOF, it
// returns those 3. Unreturned bytes stay pending.
std::string TestSocket::read(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->pending.size() < n && !impl_->eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero() || !impl_->fill(left)) break;
  }
  std::size_t take = std::min(n, impl_->pending.size());
  std::string out = impl_->pending.substr(0, take);
  impl_->pending.erase(0, take);
  return out;
}

// nullopt if EOF does not arrive in time; otherwise every pending byte, including bytes buffered
// by earlier reads.
std::optional<std::string> TestSocket::read_to_eof(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero() || !impl_->fill(left)) return std::nullopt;
  }
  return std::exchange(impl_->pending, std::string());
}

bool TestSocket::await_eof(std::chrono::milliseconds timeout) {
  // The received bytes are discarded; only whether EOF arrived matters.
  auto rest = read_to_eof(timeout);
  return rest.has_value();
}

void TestSocket::shutdown_write() {
  std::error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

void TestSocket::close() {
  std::error_code ec;
  impl_->sock.close(ec);
}

void TestSocket::reset() {
  std::error_code ec;
  // Linger on with a zero time-out: close() sends RST and drops unsent bytes.
  impl_->sock.set_option(asio::socket_base::linger(true, 0), ec);
  impl_->sock.close(ec);
}

std::uint16_t TestSocket::local_port() const {
  std::error_code ec;
  return impl_->sock.local_endpoint(ec).port();
}

// --------------------------------------------------------------------------------
struct TcpListener::Impl {
  asio::io_context ioc{1};
  // Opened, bound to an ephemeral loopback port and listening at construction.
  tcp::acceptor acceptor{ioc, tcp::endpoint(kLoopback, 0)};
};

TcpListener::TcpListener() : impl_(std::make_unique<Impl>()) {}
TcpListener::~TcpListener() = default;
std::uint16_t TcpListener::port() const { return impl_->acceptor.local_endpoint().port(); }

std::optional<TestSocket> TcpListener::accept(std::chrono::milliseconds timeout) {
  // The accepted socket lives on the TestSocket's own io_context, so it works after the listener
  // is gone.
  auto sock = std::make_unique<TestSocket::Impl>();
  bool done = false;
  std::error_code result;
  impl_->acceptor.async_accept(sock->sock, [&](std::error_code ec) {
    result = ec;
    done = true;
  });
  if (!run_until(impl_->ioc, done, timeout, [this] {
        std::error_code ec;
        impl_->acceptor.cancel(ec);
      }) ||
      result) {
    return std::nullopt;
  }
  return TestSocket(std::move(sock));
}

// Later accept() calls then fail and return nullopt.
void TcpListener::close() {
  std::error_code ec;
  impl_->acceptor.close(ec);
}

// --------------------------------------------------------------------------------
struct UdpClient::Impl {
  asio::io_context ioc{1};
  // Bound at construction, so local_port() is known before anything is sent.
  udp::socket sock{ioc, udp::endpoint(kLoopback, 0)};
};

UdpClient::UdpClient() : impl_(std::make_unique<Impl>()) {}
UdpClient::~UdpClient() = default;

void UdpClient::send_to(std::uint16_t port, std::string_view datagram) {
  std::error_code ec;
  // Send errors are ignored.
  impl_->sock.send_to(asio::buffer(datagram.data(), datagram.size()), udp::endpoint(kLoopback, port), 0, ec);
}

// Receives one datagram of up to 64 KiB from any sender; nullopt on timeout or error.
std::optional<std::string> UdpClient::recv(std::chrono::milliseconds timeout) {
  std::vector<char> buf(65536);
  udp::endpoint from;
  bool done = false;
  std::error_code result;
  std::size_t got = 0;
  impl_->sock.async_receive_from(asio::buffer(buf), from, [&](std::error_code ec, std::size_t n) {
    result = ec;
    got = n;
    done = true;
  });
  if (!run_until(impl_->ioc, done, timeout, [this] {
        std::error_code ec;
        impl_->sock.cancel(ec);
      }) ||
      result) {
    return std::nullopt;
  }
  return std::string(buf.data(), got);
}

std::uint16_t UdpClient::local_port() const { return impl_->sock.local_endpoint().port(); }

struct RefusingPort::Impl {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
};

// Opened and bound but never listening: the port number stays held while nothing accepts on it.
RefusingPort::RefusingPort() : impl_(std::make_unique<Impl>()) {
  impl_->sock.open(tcp::v4());
  impl_->sock.bind(tcp::endpoint(kLoopback, 0));
}
RefusingPort::~RefusingPort() = default;
std::uint16_t RefusingPort::port() const { return impl_->sock.local_endpoint().port(); }

}  // namespace crv::test
