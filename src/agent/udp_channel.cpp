#include "agent/udp_channel.hpp"

#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/buffer_pool.hpp"
#include "protocol/frame.hpp"

namespace crv::agent {

namespace {

using asio::ip::udp;
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct Flow {
  Flow(const asio::any_io_executor& ex, std::uint64_t g) : sock(ex), gen(g) {}
  udp::socket sock;
  Clock::time_point last{};
  const std::uint64_t gen;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<DataHost> h, DataConn d, udp::endpoint local)
      : host_(std::move(h)),
        ex_(host_->executor()),
        conn_(std::move(d.conn)),
        reader_(std::move(d.reader)),
        local_(local),
        room_(ex_),
        write_watch_(ex_),
        sweep_timer_(ex_) {}

  NodeStream& conn() { return conn_; }

  // The frame loop, in the caller's task, then the clean-up.
  asio::awaitable<void> run() {
    asio::co_spawn(ex_, sweeper(shared_from_this()), [](std::exception_ptr) {});
    std::vector<std::uint8_t> buf(protocol::MaxDatagram);
    for (;;) {
      auto frame = co_await protocol::ReadFrame(conn_, reader_, std::span<std::uint8_t>(buf));
      if (!frame) break;  // end of stream, bad frame, closed connection: the channel ends
      const std::uint32_t num = frame->flow;
      if (frame->kind == protocol::KindClose) {
        // The node's close applies to whichever flow holds the number now.
        if (auto it = flows_.find(num); it != flows_.end()) remove(it);
        continue;
      }
      std::shared_ptr<Flow> f;
      if (auto it = flows_.find(num); it != flows_.end()) {
        f = it->second;
      } else if (flows_.size() < kMaxFlows) {
        f = open_flow(num);
      }
      if (!f) continue;  // table full, or no socket: this datagram is dropped
      f->last = Clock::now();
      // Straight from the frame buffer; a failed or refused send is ignored (UDP).
      std::error_code ec;
      f->sock.send(asio::buffer(frame->payload.data(), frame->payload.size()), 0, ec);
    }
    close();
  }

  // Closes the data connection (ending the frame loop); for the context callback and
  // a failed frame write.
  void abort() { conn_.close(); }

 private:
  using FlowMap = std::unordered_map<std::uint32_t, std::shared_ptr<Flow>>;

  std::shared_ptr<Flow> open_flow(std::uint32_t num) {
    auto f = std::make_shared<Flow>(ex_, ++next_gen_);
    std::error_code ec;
    f->sock.open(local_.protocol(), ec);
    if (!ec) f->sock.non_blocking(true, ec);
    if (!ec) f->sock.connect(local_, ec);
    if (ec) return nullptr;
    flows_.emplace(num, f);
    host_->active().fetch_add(1);
    asio::co_spawn(ex_, flow_reader(shared_from_this(), num, f), [](std::exception_ptr) {});
    return f;
  }

  // Takes a flow out of the table: its socket is closed (its reader wakes and ends) and
  // it is counted off, exactly once, here.
  void remove(FlowMap::iterator it) {
    auto f = std::move(it->second);
    flows_.erase(it);
    std::error_code ec;
    f->sock.close(ec);
    host_->active().fetch_sub(1);
  }

  // Ends flow `num` if it is still the flow of generation `gen`, and tells the node
  // when `notify` is set.
  asio::awaitable<void> close_flow(std::uint32_t num, std::uint64_t gen, bool notify) {
    auto it = flows_.find(num);
    if (it == flows_.end() || it->second->gen != gen) co_return;
    remove(it);
    if (notify) (void)co_await send_frame(protocol::KindClose, num, {});
  }

  // One frame to the node. Frames are gathered: a frame joins `pending_`, and one writer
  // task sends everything gathered while its previous write was on the way in a single
  // write, so many datagrams share a TLS record and a system call. A sender waits while
  // more than kMaxPending bytes are gathered: a slow node slows the flows' reading (the
  // kernel then drops datagrams, as any UDP path does) instead of growing memory.
  // Fails only once the channel has ended; a failed write aborts the channel.
  asio::awaitable<Status> send_frame(std::uint8_t kind, std::uint32_t num, std::span<const std::uint8_t> payload) {
    if (payload.size() > protocol::MaxDatagram) co_return fail(protocol::ErrFrameTooLarge);
    while (!done_ && pending_.size() >= kMaxPending) {
      room_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await room_.async_wait(kNothrow);
    }
    if (done_) co_return fail(ErrClosed);
    const auto header = protocol::EncodeFrameHeader(kind, num, static_cast<std::uint16_t>(payload.size()));
    pending_.insert(pending_.end(), header.begin(), header.end());
    pending_.insert(pending_.end(), payload.begin(), payload.end());
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ex_, writer(shared_from_this()), [](std::exception_ptr) {});
    }
    co_return Status{};
  }

  // Sends what senders gathered until nothing is left, each write within the deadline.
  // The two buffers keep their capacity: steady relaying allocates nothing.
  static asio::awaitable<void> writer(std::shared_ptr<Channel> self) {
    while (!self->pending_.empty() && !self->done_) {
      std::swap(self->pending_, self->sending_);
      self->room_.cancel();  // room again for the senders that waited
      self->write_started_ = Clock::now();
      self->watch_write();
      auto [ec, n] = co_await asio::async_write(self->conn_, asio::buffer(self->sending_), kNothrow);
      (void)n;
      self->sending_.clear();
      if (ec) {
        self->pending_.clear();
        self->writing_ = false;
        self->abort();
        co_return;
      }
    }
    self->writing_ = false;
  }

  // The write deadline without a timer operation per frame: one watch runs while writes
  // go on and closes the connection when the write in progress is older than the limit.
  void watch_write() {
    if (watching_ || done_) return;
    watching_ = true;
    write_watch_.expires_at(write_started_ + host_->timings().write_deadline);
    write_watch_.async_wait([weak = weak_from_this()](std::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watching_ = false;
      if (ec || self->done_ || !self->writing_) return;
      if (Clock::now() - self->write_started_ >= self->host_->timings().write_deadline) {
        self->abort();
        return;
      }
      self->watch_write();
    });
  }

  static constexpr int kReadBurst = 16;

  static asio::awaitable<void> flow_reader(std::shared_ptr<Channel> self, std::uint32_t num,
                                           std::shared_ptr<Flow> f) {
    for (;;) {
      // Idle, the flow holds no buffer.
      auto [wec] = co_await f->sock.async_wait(udp::socket::wait_read, kNothrow);
      if (wec) break;
      // The datagrams already queued go out before the next wait: a bounded burst, so
      // that one busy flow leaves the others their turns at the channel's writer.
      bool ended = false;
      for (int burst = 0; burst < kReadBurst; ++burst) {
        auto buf = BufferPool::datagram();
        std::error_code ec;
        std::size_t n = f->sock.receive(asio::buffer(buf.data(), buf.size()), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {  // closed, or refused by the local side
          ended = true;
          break;
        }
        // A datagram that fills the buffer is longer than a frame may carry: dropped
        // whole rather than forwarded cut short.
        if (n > protocol::MaxDatagram) continue;
        if (auto it = self->flows_.find(num); it != self->flows_.end() && it->second == f) {
          it->second->last = Clock::now();
        }
        auto st = co_await self->send_frame(
            protocol::KindData, num, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
        if (!st) {
          self->abort();
          co_return;
        }
      }
      if (ended) break;
    }
    co_await self->close_flow(num, f->gen, true);
  }

  static asio::awaitable<void> sweeper(std::shared_ptr<Channel> self) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> idle;
    while (!self->done_) {
      self->sweep_timer_.expires_after(self->host_->timings().udp_sweep);
      auto [ec] = co_await self->sweep_timer_.async_wait(kNothrow);
      if (ec || self->done_) break;
      const auto now = Clock::now();
      const auto limit = self->host_->timings().udp_idle;
      idle.clear();
      for (const auto& [num, f] : self->flows_) {
        if (now - f->last > limit) idle.emplace_back(num, f->gen);
      }
      for (auto [num, gen] : idle) co_await self->close_flow(num, gen, true);
    }
  }

  // After the frame loop: stop the sweeper, close every flow without close frames,
  // refuse further frames, close the connection.
  void close() {
    done_ = true;
    sweep_timer_.cancel();
    while (!flows_.empty()) remove(flows_.begin());
    room_.cancel();
    write_watch_.cancel();
    conn_.close();
  }

  std::shared_ptr<DataHost> host_;
  asio::any_io_executor ex_;
  NodeStream conn_;
  protocol::LineReader reader_;
  udp::endpoint local_;

  // The flow table.
  FlowMap flows_;
  std::uint64_t next_gen_ = 0;

  // Frame writes: what senders gathered, what the writer is sending, the wait for room,
  // and the deadline watch.
  static constexpr std::size_t kMaxPending = 64 * 1024;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> sending_;
  asio::steady_timer room_;
  asio::steady_timer write_watch_;
  Clock::time_point write_started_{};
  bool writing_ = false;
  bool watching_ = false;

  asio::steady_timer sweep_timer_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<void> run_udp(std::shared_ptr<DataHost> host, Context ctx, DataConn data, RemoteTunnel tunnel) {
  auto ex = host->executor();
  // The local address, resolved once for every flow of the channel.
  udp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(tunnel.LocalHost, std::to_string(tunnel.LocalPort), kNothrow);
  if (rec || results.empty()) {
    Error err = rec ? errorf("lookup {}: {}", local_address(tunnel.LocalHost, tunnel.LocalPort), rec.message())
                    : errorf("lookup {}: no address", local_address(tunnel.LocalHost, tunnel.LocalPort));
    host->log().warn("udp tunnel local address", attr("tunnel", tunnel.ID), attr("err", err));
    data.conn.close();
    co_return;
  }
  const udp::endpoint local = results.begin()->endpoint();

  auto ch = std::make_shared<Channel>(host, std::move(data), local);
  // Cancelling the supervisor's context closes the data connection, which ends the
  // frame loop. The callback may run on another thread: it only posts.
  auto reg = ctx.on_cancel([ex, weak = std::weak_ptr<Channel>(ch)] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->abort();
    });
  });
  host->log().info("udp channel open", attr("tunnel", tunnel.ID), attr("local", endpoint_text(local)));
  co_await ch->run();
  reg.reset();
}

}  // namespace crv::agent
