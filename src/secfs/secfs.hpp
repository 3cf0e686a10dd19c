// Protected storage: all-or-nothing file writes that refuse links, the owner and
// write-rights trust checks, and the two protected directories (program and data).
//
// The agent's files must not be swapped or planted by an unprivileged local user when
// the agent runs as root or as the service. Every refusal of an unsafe location wraps
// ErrInsecurePath, so callers recognise it with is(err, ErrInsecurePath) through any
// number of further wrappings.
//
// Trust levels (`strict`):
//   true   program files: owner must be root; only root (user or group) may write.
//   false  configuration and data the service writes: as above, and the local service
//          account may also write, and may own a file (never a directory). On Linux the
//          service runs with a dynamic user that never owns these files, so in practice
//          both levels accept the same owners here.
//
// Thread safety: the module holds no state but the sentinel; every function may be
// called from any thread at the same time. Two concurrent WriteFile calls on one
// destination each use their own temporary name; the rename that comes last decides
// the content, and a reader never sees a partly written file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace crv::secfs {

// "insecure path": wrapped by every refusal of an unsafe file-system object.
extern const Error ErrInsecurePath;

// Writes `data` to `path` all or nothing: a temporary file ".<base>.<16 hex>.tmp" in the
// same directory, created exclusively without following links and with permission bits
// `mode` (subject to the umask), written, flushed to stable storage, closed and renamed
// over `path`; then the directory is flushed so the rename survives a power cut.
// A destination that is a symbolic link or not a regular file/directory is refused with
// "insecure path: <path> is a link or reparse point" before anything is created. On any
// failure the destination is left as it was and the temporary file is removed. After a
// successful write, temporary files of the same destination left by a writer that died
// mid-write are removed (never those of a writer still running). Errors of the file
// system are returned unwrapped.
Status WriteFile(std::string_view path, std::string_view data, unsigned mode);

// Reads the whole of `source` (its error returned unchanged), then WriteFile.
Status CopyFile(std::string_view source, std::string_view destination, unsigned mode);

// Reads a whole file, following links. The error is the file system's ("open <path>: ...";
// a missing file wraps ErrNotExist).
Result<std::string> ReadFile(std::string_view path);

// Whether a status query of `path` without following links succeeds (any kind of entry).
bool Exists(std::string_view path);

// Creates `path` and its missing parents with permission bits `mode` (subject to the
// umask); an existing directory is fine. Errors: "mkdir <path>: <cause>".
Status MkdirAll(std::string_view path, unsigned mode);

// Path text helpers with '/' as separator: the directory part of a path (cleaned; "."
// for a bare name) and its last element (trailing separators ignored).
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Clean(std::string_view path);

// Judges one path: no link (or other non-regular, non-directory object), a trusted
// owner, and no write rights for untrusted identities. A missing path gives the file
// system's not-exist error, unwrapped. Refusals wrap ErrInsecurePath; a failure to read
// the path's security gives "read security of <path>: <cause>" (not a refusal).
Status Check(std::string_view path, bool strict);

// Check(path, true), then Check(directory of path, true).
Status CheckTrustedFile(std::string_view path);

// Check(path, false), then Check(directory of path, false).
Status CheckTrustedConfig(std::string_view path);

// Where the protected directories live on this system, and the one name both must have.
inline constexpr std::string_view kProtectedDirName = "corvane-relay";
inline constexpr std::string_view kDataDir = "/etc/corvane-relay";
inline constexpr std::string_view kProgramDir = "/usr/local/lib/corvane-relay";

// The fixed permission bits of the protected directories: the program directory may be
// read and entered by everybody and changed only by root; the data directory is root's
// alone (the service receives the identity file through its service manager).
inline constexpr unsigned kProgramDirMode = 0755;
inline constexpr unsigned kDataDirMode = 0700;

// The directory that holds the installed program copy.
std::string ProgramDir();

// Creates, or adopts, a protected directory and fixes its permissions: mode
// kProgramDirMode when `strict`, else kDataDirMode, with any extended access list and
// default (inherited) access list removed. In order, the first failure ending it:
//   not elevated       "protected directories need an elevated (root) process"
//   last element of `directory` not exactly "corvane-relay"   (insecure)
//   parents are created with mode 0755; a failure passes through unchanged
//   creation fails     "create <dir>: <cause>"
//   not a real directory (a link, a file, ...)                   (insecure)
//   an existing directory not owned by root: refused and left unchanged (insecure)
//   permissions cannot be set   "set security of <dir>: <cause>"
//   then Check(directory, strict).
// The owner is never changed. `elevated` is injectable for tests; callers pass nothing.
Status EnsureDir(std::string_view directory, bool strict, bool elevated = platform::is_elevated());

}  // namespace crv::secfs
