// Error values. Every operation that can fail returns Result<T>; nothing is thrown
// across module boundaries.
//
// An Error is an immutable, cheaply copied chain: a message, an optional cause (the
// error it wraps, as Go's %w does), and an optional typed payload (its "kind"), such as
// an API error's status. Tests go through the whole chain:
//   is(err, ErrInsecurePath)      identity: err is, or wraps, that very sentinel
//   err.as<APIError>()            kind: the first payload of that type in the chain
//
// Thread safety: an Error is immutable once made; copies may be used from any thread.
#pragma once

#include <any>
#include <cerrno>
#include "base/expected_compat.hpp"  // std::expected, also under clang 14
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace crv {

struct Errno {
  int code;
};

class Error {
 public:
  // The empty state exists only so Error can sit in containers; a real error always
  // has a node. message() of the empty state is "".
  Error() = default;

  // A new error with this text and nothing wrapped. Each call makes a distinct
  // identity, so a sentinel is simply an Error made once and kept.
  static Error New(std::string message);

  // An error with its own full text that wraps `cause` (the text usually ends with
  // the cause's text, as "reach URL: <cause>", but need not).
  static Error Wrap(std::string message, Error cause);

  // An error that carries a typed payload. `message` is its full text.
  template <class Kind>
  static Error WithKind(Kind kind, std::string message, Error cause = {}) {
    return Make(std::move(message), std::move(cause), std::any(std::move(kind)));
  }

  // The error of a failed system call: "<op> <path>: <strerror>" (or "<op>: <strerror>"
  // with no path), in Go's lower-case wording. ENOENT wraps ErrNotExist; every other
  // code is kept as an Errno payload.
  static Error FromErrno(std::string_view op, std::string_view path, int err = errno);

  const std::string& message() const;
  const Error* cause() const;
  explicit operator bool() const { return node_ != nullptr; }

  // The first payload of type Kind in the chain, or nullptr.
  template <class Kind>
  const Kind* as() const;

  // True when this error is `target`, or wraps it at any depth.
  bool is(const Error& target) const;

 private:
  struct Node;
  static Error Make(std::string message, Error cause, std::any kind);
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::any kind;
};

template <class Kind>
const Kind* Error::as() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (const Kind* k = std::any_cast<Kind>(&n->kind)) return k;
  }
  return nullptr;
}

inline bool is(const Error& err, const Error& target) { return err.is(target); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return fail(Error::New(std::move(message))); }

namespace detail {
template <class T>
constexpr bool is_error_v = std::is_same_v<std::remove_cvref_t<T>, Error>;
template <class... Args>
const Error* first_error(const Args&... args) {
  const Error* found = nullptr;
  ((found == nullptr && [&] {
     if constexpr (is_error_v<Args>) found = &args;
     return true;
   }()),
   ...);
  return found;
}
}  // namespace detail

// Go's fmt.Errorf: formats the text; when an Error is among the arguments, the first
// one becomes the wrapped cause (where Go would write %w).
//   errorf("reach {}: {}", url, err)
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (const Error* cause = detail::first_error(args...)) return Error::Wrap(std::move(text), *cause);
  return Error::New(std::move(text));
}

// Sentinels shared by several modules.
extern const Error ErrEOF;              // "EOF": the peer ended the stream
extern const Error ErrUnexpectedEOF;    // "unexpected EOF": the stream ended inside a record
extern const Error ErrNotExist;         // "file does not exist"
extern const Error ErrCanceled;         // "context canceled"
extern const Error ErrDeadlineExceeded; // "context deadline exceeded"
extern const Error ErrClosed;           // "use of closed network connection"

}  // namespace crv

template <>
struct fmt::formatter<crv::Error> : fmt::formatter<std::string_view> {
  auto format(const crv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
