// Stand-ins for local game servers and for players, on 127.0.0.1 port 0.
//
//  - TcpEchoServer: echoes every connection until its end of stream, then ends its own
//    sending side and closes.
//  - UdpEchoServer: answers each datagram to its sender (by default with the same
//    bytes; a test may give its own answer function, e.g. an oversize datagram).
//  - TcpListener / TestSocket / UdpClient: blocking sockets for a test thread, every
//    wait bounded by a timeout: a local server the test drives by hand, or a player.
//
// Thread safety: the servers run their own I/O thread; their members may be called
// from any thread. TestSocket, TcpListener and UdpClient belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crv::test {

class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  TcpEchoServer(const TcpEchoServer&) = delete;
  TcpEchoServer& operator=(const TcpEchoServer&) = delete;
  std::uint16_t port() const;
  // Connections accepted so far.
  std::size_t accepted() const;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class UdpEchoServer {
 public:
  // Maps one received datagram to the datagrams sent back, in order.
  using Answer = std::function<std::vector<std::string>(std::string_view datagram)>;
  explicit UdpEchoServer(Answer answer = {});
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;
  std::uint16_t port() const;
  std::size_t received() const;
  // The source ports seen so far (one per agent flow socket).
  std::set<std::uint16_t> peers() const;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class TestSocket {
 public:
  struct Impl;
  explicit TestSocket(std::unique_ptr<Impl> impl);
  TestSocket(TestSocket&&) noexcept;
  TestSocket& operator=(TestSocket&&) noexcept;
  ~TestSocket();

  static std::optional<TestSocket> connect(std::uint16_t port,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes everything; false on error or timeout.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exactly n bytes, or fewer when the stream ended, failed or the timeout passed.
  std::string read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything until end of stream; nullopt when the timeout passed first.
  std::optional<std::string> read_to_eof(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer ended its side (or the connection failed) within the timeout.
  bool await_eof(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void shutdown_write();
  void close();
  // Closes with a reset (RST) instead of an orderly end of stream.
  void reset();
  std::uint16_t local_port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  std::uint16_t port() const;
  std::optional<TestSocket> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops listening: later connections are refused.
  void close();
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class UdpClient {
 public:
  UdpClient();
  ~UdpClient();
  void send_to(std::uint16_t port, std::string_view datagram);
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::uint16_t local_port() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback TCP port that refuses connections for as long as this object lives (the
// port is bound, never listened on, so nobody else can take it meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  std::uint16_t port() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::test
