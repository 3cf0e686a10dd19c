// UDP parts of the load harness: a fast echo server (the game-server stand-in) and a
// group of players, one socket per flow, with a paced sender and one receiver.
//
// Each datagram carries its send time (steady clock, nanoseconds) in its first eight
// bytes; the echo returns it unchanged, so the receiver measures the round trip.
//
// Thread safety: each object runs its own threads; the public members are for one
// controlling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "load/tcp_load.hpp"

namespace crv::bench {

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::uint16_t port() const { return port_; }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  void loop();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

struct UdpResult {
  double offered_per_s = 0;   // datagrams the players sent per second
  double echo_in_per_s = 0;   // datagrams that reached the echo server per second
  double back_per_s = 0;      // datagrams back at the players per second
  LatencySummary rtt;         // round trips of the datagrams that came back
};

class UdpPlayers {
 public:
  // `flows` sockets, each connected to 127.0.0.1:port.
  UdpPlayers(std::uint16_t port, int flows);
  ~UdpPlayers();
  UdpPlayers(const UdpPlayers&) = delete;
  UdpPlayers& operator=(const UdpPlayers&) = delete;

  // Sends `size`-byte datagrams round-robin over the flows at `rate` per second (0:
  // as fast as the sender can) for warmup + measure; counts over the measured part.
  UdpResult run(const UdpEcho& echo, std::size_t size, double rate, std::chrono::milliseconds warmup,
                std::chrono::milliseconds measure, bool keep_rtt);

  // Closed loop, for the most a path carries: each flow keeps `window` datagrams on
  // the way and sends the next one when one comes back (a flow silent for 100 ms is
  // primed again, so that a lost datagram does not shrink its window for good). One
  // thread sends and receives, so no CPU goes to datagrams the path would drop.
  UdpResult closed_loop(const UdpEcho& echo, std::size_t size, int window, std::chrono::milliseconds warmup,
                        std::chrono::milliseconds measure);

 private:
  std::vector<int> fds_;
  int epfd_ = -1;
};

}  // namespace crv::bench
