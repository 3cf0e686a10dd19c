/*
 * Keeps thread-local free lists of read buffers, one per size. A Lease gives its buffer back, on
 * reset or destruction, to the list of the thread doing it. Each list keeps at most kKeep buffers.
 */
#include "agent/buffer_pool.hpp"

#include <vector>

namespace crv::agent {

namespace {
struct FreeLists {
  std::vector<std::unique_ptr<char[]>> stream;
  std::vector<std::unique_ptr<char[]>> datagram;
  std::vector<std::unique_ptr<char[]>>& of(std::size_t size) {
    // Any size other than kStreamSize goes to the datagram list.
    return size == BufferPool::kStreamSize ? stream : datagram;
  }
};
FreeLists& lists() {
  thread_local FreeLists l;
  return l;
}
}  // namespace

BufferPool::Lease& BufferPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The buffer already held is given back before the other lease's buffer is taken.
    reset();
    buf_ = std::move(o.buf_);
    size_ = o.size_;
  }
  return *this;
}

void BufferPool::Lease::reset() {
  if (!buf_) return;
  auto& free = lists().of(size_);
  if (free.size() < kKeep) free.push_back(std::move(buf_));
  // A buffer that was not kept, because its list already holds kKeep, is freed here.
  buf_.reset();
}

BufferPool::Lease BufferPool::stream() {
  auto& free = lists().stream;
  // An empty list means a fresh allocation whose bytes are left uninitialised.
  if (free.empty()) return Lease(std::make_unique_for_overwrite<char[]>(kStreamSize), kStreamSize);
  Lease l(std::move(free.back()), kStreamSize);
  free.pop_back();
  return l;
}

BufferPool::Lease BufferPool::datagram() {
  auto& free = lists().datagram;
  if (free.empty()) return Lease(std::make_unique_for_overwrite<char[]>(kDatagramSize), kDatagramSize);
  Lease l(std::move(free.back()), kDatagramSize);
  free.pop_back();
  return l;
}

std::size_t BufferPool::idle_count() { return lists().stream.size() + lists().datagram.size(); }

}  // namespace crv::agent
