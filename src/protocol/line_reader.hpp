// LineReader: the one buffered reader of a connection, without any I/O of its own.
//
// The caller reads from its stream into prepare() and reports the byte count with
// commit(n); next_line() then finds lines in what is buffered by scanning for the line
// feed (memchr over the bytes not yet scanned, never byte by byte). After "attached"
// on a data connection the same reader holds whatever the node sent right behind that
// line: buffered() shows it, consume() drops it, and ReadFrame keeps reading frames
// through the reader, so no byte of the stream is lost between the two phases.
//
// Line limit: a line may be at most MaxLine (4096) bytes counted with its line feed and
// any carriage returns before it. A peer can never make the reader hold more than that
// of one line: once more than 4096 bytes of one line are buffered without a line feed,
// next_line() refuses the line with ErrLineTooLong. A partial line of exactly 4096 bytes
// is still pending: a further byte (line feed or not) makes it too long, while the end
// of the stream makes it "unexpected EOF".
//
// Memory: the buffer is allocated on the first prepare() and can be given back with
// release() once nothing is buffered, so an idle reader costs a few words. Its size is
// the capacity given to the constructor, but never less than MaxLine + 1, so that a
// whole line of MaxLine bytes fits contiguously and the byte after it can be seen.
//
// Thread safety: none. A reader belongs to one task at a time, like the stream under it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace crv::protocol {

// The largest line in bytes, counted with its line feed and carriage returns.
inline constexpr std::size_t MaxLine = 4096;

// "protocol: line exceeds 4096 bytes"; returned by reading and by encoding.
extern const Error ErrLineTooLong;

class LineReader {
 public:
  // The buffer size of a control connection's reader and of a data connection's.
  static constexpr std::size_t ControlCapacity = 4096;
  static constexpr std::size_t DataCapacity = 32768;

  explicit LineReader(std::size_t capacity = ControlCapacity);
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // Room at the end of the buffer to read into; allocates the buffer on first use and
  // moves unconsumed bytes to the front when the end is full. Empty only when the whole
  // buffer holds unconsumed bytes (never while a line is being looked for).
  std::span<char> prepare();
  // Marks n bytes of the last prepare() span as read (n <= its size).
  void commit(std::size_t n);

  // The next complete line, without its trailing carriage returns and line feeds; the
  // view stays valid until the next prepare(), commit(), consume() or release().
  // nullopt: no complete line is buffered yet, read more. ErrLineTooLong: the line is
  // over the limit; its buffered bytes are dropped and the stream position is lost.
  Result<std::optional<std::string_view>> next_line();

  // What the stream's end means here: ErrEOF when no byte of a line is buffered,
  // ErrUnexpectedEOF otherwise (the partial line is dropped).
  Error end_of_stream();

  // Bytes read from the stream but not yet taken.
  std::span<const char> buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // Takes n buffered bytes (n <= size()).
  void consume(std::size_t n);

  // The buffer size (allocated or not).
  std::size_t capacity() const { return cap_; }
  // Frees the buffer when nothing is buffered; returns whether it did.
  bool release();
  bool allocated() const { return buf_ != nullptr; }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last read byte
  std::size_t scan_ = 0;   // bytes in [begin_, scan_) are known to hold no line feed
};

}  // namespace crv::protocol
