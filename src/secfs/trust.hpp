// The trust check, written once over an abstract view of a file's security: an owner
// identity and a list of access entries. Each platform backend builds the view from
// what its file system offers (on POSIX: owner uid, group gid, mode bits and POSIX
// access-list entries, with root user and root group in the roles of the local system
// account and the Administrators group), so the rules below are the same everywhere and
// can be tested with fixtures, including cases only a Windows file can produce.
//
// Thread safety: pure functions over values; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace crv::secfs {

// The well-known identities the rules know, numbered as Windows numbers its
// well-known identity types. Every other identity is `other`.
enum class WellKnown : int {
  other = -1,
  null_sid = 0,
  world = 1,  // everyone (POSIX: the "other" class)
  local = 2,
  creator_owner = 3,  // placeholder for whoever creates a child (POSIX: default user:: entry)
  creator_group = 4,  // placeholder for the creator's group (POSIX: default group:: entry)
  authenticated_users = 17,
  local_system = 22,  // SYSTEM (POSIX: uid 0)
  local_service = 23,
  network_service = 24,
  builtin_administrators = 26,  // Administrators (POSIX: gid 0)
  builtin_users = 27,
};

// One identity: its role for the rules, and its text for messages (an "S-1-..." string
// on Windows; "uid N", "gid N", "everyone", ... on POSIX).
struct Identity {
  WellKnown well_known = WellKnown::other;
  std::string text;
};

// Access-entry types; only access-allowed entries grant anything.
inline constexpr std::uint8_t kAccessAllowed = 0;
inline constexpr std::uint8_t kAccessDenied = 1;

// Inheritance flags. The check ignores them: an inherit-only entry counts like any
// other, because it decides what children get.
inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kNoPropagateInherit = 0x04;
inline constexpr std::uint8_t kInheritOnly = 0x08;

// Access-mask bits the rules and the POSIX backend use.
inline constexpr std::uint32_t kReadData = 0x00000001;
inline constexpr std::uint32_t kWriteData = 0x00000002;
inline constexpr std::uint32_t kAppendData = 0x00000004;
inline constexpr std::uint32_t kReadEA = 0x00000008;
inline constexpr std::uint32_t kWriteEA = 0x00000010;
inline constexpr std::uint32_t kExecute = 0x00000020;
inline constexpr std::uint32_t kDeleteChild = 0x00000040;
inline constexpr std::uint32_t kReadAttributes = 0x00000080;
inline constexpr std::uint32_t kWriteAttributes = 0x00000100;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDAC = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;

// An entry grants write access when its mask has any of these bits: write data,
// append, write extended attributes, delete child, write attributes, delete, change
// the access list, change the owner, generic all, generic write.
inline constexpr std::uint32_t kWriteRightsMask = 0x500D0156;

struct AccessEntry {
  std::uint8_t type = kAccessAllowed;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  Identity identity;
};

// A file's security as the check sees it.
struct SecurityView {
  // Whether the object carries an access list at all, and whether it is the NULL list
  // that grants everyone everything. POSIX files always have a present, non-null list.
  enum class Dacl { present, null_list, missing };

  std::optional<Identity> owner;  // absent: untrusted
  Dacl dacl = Dacl::present;
  std::vector<AccessEntry> entries;
};

// What a status query without following links says about a path.
struct PathKind {
  bool is_dir = false;
  // A symbolic link, a junction or other reparse point, or any object that is neither a
  // regular file nor a directory (device, pipe, socket).
  bool link_or_irregular = false;
};

// Builds a refusal: "insecure path: <detail>", wrapping ErrInsecurePath.
template <class... Args>
Error insecure(fmt::format_string<Args...> detail, Args&&... args);

// True when the owner is present and is the local system account or the
// Administrators group.
bool trustedOwner(const std::optional<Identity>& owner);

// True when trustedOwner holds, or the identity is the creator-owner placeholder, or
// `strict` is false and it is the local service account.
bool trustedWriter(const std::optional<Identity>& identity, bool strict);

// The owner and access-list steps of Check for a path already known not to be a link:
// the owner must be trusted (or, at `strict` false, the local service account for a
// non-directory); a missing list is an error, a NULL list a refusal; every
// access-allowed entry with a write bit must name a trusted writer. Deny entries play
// no part; an empty list passes.
Status judge(std::string_view path, bool is_dir, const SecurityView& view, bool strict);

// Refuses a destination that is a link or any object neither a regular file nor a
// directory ("<path> is a link or reparse point"); a missing path is fine; other status
// errors pass through unchanged.
Status refuseLink(std::string_view path);

// --- implementation of the template above

extern const Error ErrInsecurePath;

template <class... Args>
Error insecure(fmt::format_string<Args...> detail, Args&&... args) {
  return Error::Wrap(fmt::format("{}: {}", ErrInsecurePath.message(), fmt::format(detail, std::forward<Args>(args)...)),
                     ErrInsecurePath);
}

}  // namespace crv::secfs
