// Read buffers lent to the data path for one read and its write.
//
// An idle player connection or UDP flow holds no buffer: it waits until its socket is
// readable, borrows a buffer, reads, writes what it read, and gives the buffer back.
// So the memory of 10,000 idle connections is their sockets and coroutine frames, and
// the buffers in use are bounded by the connections moving data at that moment.
//
// Thread safety: each thread has its own free list (the engine runs on one thread, so
// in practice there is one). A Lease may be given back on any thread; the buffer then
// joins that thread's list.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace crv::agent {

class BufferPool {
 public:
  // A TCP read: at least one whole TLS record (16 KiB of plaintext), so that after a
  // read OpenSSL holds no decrypted byte and socket readability is stream readability.
  static constexpr std::size_t kStreamSize = 32 * 1024;
  // A UDP read: one byte more than the largest datagram relayed, so that a longer
  // datagram shows itself by filling the buffer.
  static constexpr std::size_t kDatagramSize = 8192 + 1;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : buf_(std::move(o.buf_)), size_(o.size_) {}
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    char* data() const { return buf_.get(); }
    std::size_t size() const { return size_; }
    std::span<char> span() const { return {buf_.get(), size_}; }
    // Gives the buffer back now.
    void reset();

   private:
    friend class BufferPool;
    Lease(std::unique_ptr<char[]> b, std::size_t n) : buf_(std::move(b)), size_(n) {}
    std::unique_ptr<char[]> buf_;
    std::size_t size_ = 0;
  };

  // A buffer of kStreamSize or kDatagramSize bytes (contents undefined).
  static Lease stream();
  static Lease datagram();

  // Free buffers kept per thread and size; more are freed when given back.
  static constexpr std::size_t kKeep = 256;
  // Buffers now on this thread's free lists (for tests).
  static std::size_t idle_count();
};

}  // namespace crv::agent
