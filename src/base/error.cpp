/*
 * Defines the shared sentinel errors and the core Error operations. Each non-empty Error points at
 * one immutable Node shared by all its copies, which holds the text, the wrapped cause and an
 * optional payload. is() compares Node addresses along the cause chain, so a sentinel matches only
 * errors built from that very object, never one with equal text. FromErrno gives system errors
 * lower-case text and maps ENOENT onto ErrNotExist.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace crv {

namespace {
// A function-local static lets message() return a reference even for the empty state, which has no
// node to hold a string.
const std::string& empty_text() {
  static const std::string empty;
  return empty;
}
}  // namespace

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrNotExist = Error::New("file does not exist");
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
const Error ErrClosed = Error::New("use of closed network connection");

Error Error::Make(std::string message, Error cause, std::any kind) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(cause), std::move(kind)});
  return e;
}

Error Error::New(std::string message) { return Make(std::move(message), Error{}, {}); }

Error Error::Wrap(std::string message, Error cause) { return Make(std::move(message), std::move(cause), {}); }

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string lower(text);
  // Go prints system errors in lower case ("no such file or directory").
  if (!lower.empty()) lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  std::string msg = path.empty() ? fmt::format("{}: {}", op, lower) : fmt::format("{} {}: {}", op, path, lower);
  // Wrapping ErrNotExist lets callers test is(err, ErrNotExist) on text such as "open /x: no such
  // file or directory"; other codes are reached through as<Errno>().
  if (err == ENOENT) return Wrap(std::move(msg), ErrNotExist);
  return WithKind(Errno{err}, std::move(msg));
}

const std::string& Error::message() const { return node_ ? node_->message : empty_text(); }

// The pointer refers into the shared node, so it stays valid while any copy of this error lives.
const Error* Error::cause() const {
  if (!node_ || !node_->cause) return nullptr;
  return &node_->cause;
}

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace crv
