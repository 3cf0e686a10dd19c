/*
 * Implements the UDP echo server and the players over raw sockets. UdpEcho binds a loopback port
 * the kernel picks, and a background thread takes datagrams in batches of up to 64 with recvmmsg
 * and sends each back to its sender with sendmmsg, counting arrivals in received_. UdpPlayers
 * opens one connected socket per flow, all registered on one epoll instance. run() splits sending
 * and receiving over two threads, while closed_loop() does both on the calling thread. Both stamp
 * the first eight bytes of each datagram with now_ns() and snapshot counters, including the echo's
 * received(), at the start and end of the measured window.
 */
#include "load/udp_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>
#include <stdexcept>
#include <time.h>

namespace crv::bench {

using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("udp socket");
  // Asks for 4 MiB receive and send buffers so bursts queue instead of being dropped; the return
  // values of setsockopt are not checked.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

// Steady-clock nanoseconds; sender and receiver use the same clock, so the difference of two
// stamps is an elapsed time.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

UdpEcho::UdpEcho() {
  fd_ = udp_socket();
  auto a = loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind");
  // Reads back the port the kernel assigned for port 0.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Without a receive timeout, recvmmsg would block while no traffic arrives and the destructor's
  // join would never return.
  timeval tv{0, 100 * 1000};  // the loop looks at stop_ this often when idle
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] { loop(); });
}

// Setting stop_ before join lets the loop exit within one receive timeout; the socket is closed
// only after the thread no longer uses it.
UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void UdpEcho::loop() {
  constexpr int kBatch = 64;
  // One 9000-byte slot per batch entry, so datagrams up to 9000 bytes fit whole.
  std::vector<char> bufs(kBatch * 9000);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  while (!stop_) {
    // The headers are rebuilt on every pass because recvmmsg overwrites msg_namelen and the echo
    // step shrinks each iov_len to its datagram's length.
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs.data() + i * 9000, 9000};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // MSG_WAITFORONE blocks only until the first datagram, then takes whatever is already queued,
    // up to 64; on timeout n is negative and the loop rechecks stop_.
    int n = ::recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    // Trims each iovec to the received length and keeps msg_name as the destination, so every
    // datagram goes back unchanged to the address it came from.
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    int done = 0;
    // sendmmsg may send fewer than asked; the rest is retried, and the batch is abandoned at the
    // first error.
    while (done < n) {
      int s = ::sendmmsg(fd_, msgs + done, static_cast<unsigned>(n - done), 0);
      if (s <= 0) break;
      done += s;
    }
  }
}

// Each flow binds its own ephemeral port and connects to the target, so send needs no address and
// recv sees only that peer; the epoll data carries the fd so the receiver knows which socket to
// drain.
UdpPlayers::UdpPlayers(std::uint16_t port, int flows) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  auto to = loopback(port);
  for (int i = 0; i < flows; ++i) {
    int fd = udp_socket();
    auto a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("udp connect");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    fds_.push_back(fd);
  }
}

UdpPlayers::~UdpPlayers() {
  for (int fd : fds_) ::close(fd);
  ::close(epfd_);
}

UdpResult UdpPlayers::run(const UdpEcho& echo, std::size_t size, double rate, std::chrono::milliseconds warmup,
                          std::chrono::milliseconds measure, bool keep_rtt) {
  // Raised to at least 8 so the send stamp fits; a requested size of 4 sends 8-byte datagrams.
  size = std::max<std::size_t>(size, 8);
  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<std::uint64_t> sent{0}, back{0};
  std::vector<double> rtt;

  // Waits at most 50 ms so it notices stop, and reads each ready socket until recv fails, counting
  // every datagram back. Round trips are kept in microseconds only while measuring, and only this
  // thread appends to rtt until it is joined.
  std::thread receiver([&] {
    std::vector<char> buf(65536);
    epoll_event evs[64];
    while (!stop.load(std::memory_order_relaxed)) {
      int n = ::epoll_wait(epfd_, evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        for (;;) {
          ssize_t got = ::recv(evs[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (got < 0) break;
          back.fetch_add(1, std::memory_order_relaxed);
          if (keep_rtt && got >= 8 && measuring.load(std::memory_order_relaxed)) {
            std::int64_t t;
            std::memcpy(&t, buf.data(), 8);
            rtt.push_back(static_cast<double>(now_ns() - t) / 1000.0);
          }
        }
      }
    }
  });

  std::thread sender([&] {
    std::vector<char> dgram(size, 'p');
    const auto start = Clock::now();
    std::uint64_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      // With a rate, the target count is elapsed seconds times rate and the shortfall is sent,
      // capped at 64 per pass; rate 10000 after 0.5 s gives 5000, so with i at 4980 it sends 20.
      // Ahead of schedule it sleeps 20 µs; rate 0 sends 64 per pass without pause.
      std::uint64_t due = 64;
      if (rate > 0) {
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        auto target = static_cast<std::uint64_t>(elapsed * rate);
        due = target > i ? std::min<std::uint64_t>(target - i, 64) : 0;
        if (due == 0) {
          timespec ts{0, 20 * 1000};
          ::nanosleep(&ts, nullptr);
          continue;
        }
      }
      // Stamps each datagram just before sending and spreads them round-robin by the running count
      // i; sent counts every attempt, whether or not send succeeded.
      for (std::uint64_t k = 0; k < due; ++k, ++i) {
        std::int64_t t = now_ns();
        std::memcpy(dgram.data(), &t, 8);
        ::send(fds_[i % fds_.size()], dgram.data(), dgram.size(), MSG_DONTWAIT);
        sent.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });

  // Counters are snapshotted after the warmup and again after measure; rates divide by the real
  // time between t0 and t1, not by measure.
  std::this_thread::sleep_for(warmup);
  measuring = true;
  auto s0 = sent.load(), e0 = echo.received(), b0 = back.load();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(measure);
  auto s1 = sent.load(), e1 = echo.received(), b1 = back.load();
  auto t1 = Clock::now();
  measuring = false;
  stop = true;
  sender.join();
  receiver.join();
  // Drain what is still queued, so the next run starts empty.
  std::vector<char> buf(65536);
  for (int fd : fds_) {
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
    }
  }

  const double secs = std::chrono::duration<double>(t1 - t0).count();
  UdpResult r;
  r.offered_per_s = static_cast<double>(s1 - s0) / secs;
  r.echo_in_per_s = static_cast<double>(e1 - e0) / secs;
  r.back_per_s = static_cast<double>(b1 - b0) / secs;
  r.rtt = summarize(rtt);
  return r;
}

UdpResult UdpPlayers::closed_loop(const UdpEcho& echo, std::size_t size, int window, std::chrono::milliseconds warmup,
                                  std::chrono::milliseconds measure) {
  size = std::max<std::size_t>(size, 8);
  std::vector<char> dgram(size, 'p');
  std::vector<char> buf(65536);
  // Holds when each flow last heard back or was primed; a flow silent for over 100 ms is sent a
  // full window again.
  std::unordered_map<int, Clock::time_point> last;
  std::uint64_t sent = 0, back = 0;
  auto send_one = [&](int fd) {
    std::int64_t t = now_ns();
    std::memcpy(dgram.data(), &t, 8);
    if (::send(fd, dgram.data(), dgram.size(), MSG_DONTWAIT) >= 0) ++sent;
  };
  auto prime = [&](int fd) {
    for (int k = 0; k < window; ++k) send_one(fd);
    last[fd] = Clock::now();
  };
  for (int fd : fds_) prime(fd);

  const auto start = Clock::now();
  const auto t0 = start + warmup, t1 = t0 + measure;
  std::uint64_t s0 = 0, b0 = 0, e0 = 0, s1 = 0, b1 = 0, e1 = 0;
  bool in_window = false;
  epoll_event evs[64];
  // Window edges are checked once per pass, so they are as precise as the 20 ms epoll timeout plus
  // one pass of work.
  for (;;) {
    auto now = Clock::now();
    if (!in_window && now >= t0) {
      in_window = true;
      s0 = sent, b0 = back, e0 = echo.received();
    }
    if (now >= t1) {
      s1 = sent, b1 = back, e1 = echo.received();
      break;
    }
    int n = ::epoll_wait(epfd_, evs, 64, 20);
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      // Each echoed datagram triggers one new send on the same flow, keeping that flow's count in
      // flight near window.
      while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
        ++back;
        send_one(fd);
      }
      last[fd] = now;
    }
    for (int fd : fds_) {
      if (now - last[fd] > std::chrono::milliseconds(100)) prime(fd);
    }
  }
  const auto end = Clock::now();
  // Drain what is still on the way, so the next run starts empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : fds_) {
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
    }
  }
  // Divides by end minus t0, from the planned start of the measured part to when the loop left; no
  // round trips are recorded here, so r.rtt keeps its defaults.
  const double secs = std::chrono::duration<double>(end - t0).count();
  UdpResult r;
  r.offered_per_s = static_cast<double>(s1 - s0) / secs;
  r.echo_in_per_s = static_cast<double>(e1 - e0) / secs;
  r.back_per_s = static_cast<double>(b1 - b0) / secs;
  return r;
}

}  // namespace crv::bench
