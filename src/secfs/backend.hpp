// What the portable code of secfs needs from the operating system. Implemented once per
// platform (posix/ now). Not for use outside src/secfs/.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "secfs/trust.hpp"

namespace crv::secfs::backend {

// The platform's names in refusal messages.
struct Texts {
  std::string_view trusted_owners;  // who may own: "root"
  std::string_view admin;           // who to retry as: "root"
  std::string_view dir_example;     // an example of a protected directory
};
const Texts& texts();

// Status without following links. Errors are the file system's ("lstat <path>: ...",
// not-exist wraps ErrNotExist).
Result<PathKind> lstat(std::string_view path);

// The owner and access entries of a path that lstat found to be a regular file or a
// directory. An error here is reported by Check as "read security of <path>: <cause>".
Result<SecurityView> read_security(std::string_view path, const PathKind& kind);

// Steps of EnsureDir after the elevation and name rules: create parents and the
// directory, refuse a non-directory or an untrusted owner, fix the permissions.
Status adopt_dir(std::string_view directory, bool strict);

}  // namespace crv::secfs::backend
