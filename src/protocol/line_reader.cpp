#include "protocol/line_reader.hpp"

#include <algorithm>
#include <cstring>

namespace crv::protocol {

const Error ErrLineTooLong = Error::New("protocol: line exceeds 4096 bytes");

LineReader::LineReader(std::size_t capacity) : cap_(std::max(capacity, MaxLine + 1)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

std::span<char> LineReader::prepare() {
  if (!buf_) {
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    begin_ = end_ = scan_ = 0;
  }
  if (begin_ > 0 && (end_ == cap_ || end_ - begin_ <= begin_)) {
    // Move the unconsumed bytes to the front. Only done when the end is full or they
    // are no more than the bytes consumed since the last move, so each byte is moved
    // at most about once.
    const std::size_t n = end_ - begin_;
    std::memmove(buf_.get(), buf_.get() + begin_, n);
    scan_ -= begin_;
    begin_ = 0;
    end_ = n;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void LineReader::commit(std::size_t n) { end_ += std::min(n, cap_ - end_); }

Result<std::optional<std::string_view>> LineReader::next_line() {
  if (scan_ < begin_) scan_ = begin_;
  const char* base = buf_.get();
  const void* lf = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
  if (lf == nullptr) {
    scan_ = end_;
    if (end_ - begin_ > MaxLine) {
      consume(end_ - begin_);
      return fail(ErrLineTooLong);
    }
    return std::nullopt;
  }
  const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
  const std::size_t start = begin_;
  if (stop - start > MaxLine) {
    consume(stop - start);
    return fail(ErrLineTooLong);
  }
  std::size_t len = stop - start;
  while (len > 0 && (base[start + len - 1] == '\n' || base[start + len - 1] == '\r')) --len;
  begin_ = stop;
  scan_ = stop;
  // The view stays on the buffer: consume()'s rewind to the front only moves indexes.
  std::string_view line(base + start, len);
  if (begin_ == end_) begin_ = end_ = scan_ = 0;
  return line;
}

Error LineReader::end_of_stream() {
  const bool partial = !empty();
  consume(size());
  return partial ? ErrUnexpectedEOF : ErrEOF;
}

void LineReader::consume(std::size_t n) {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = scan_ = 0;
}

bool LineReader::release() {
  if (!empty()) return false;
  buf_.reset();
  begin_ = end_ = scan_ = 0;
  return true;
}

}  // namespace crv::protocol
