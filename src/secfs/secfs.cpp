// The portable half of protected storage: the trust rules, the checks built on them,
// the order of EnsureDir's steps, and path text helpers.
#include "secfs/secfs.hpp"

#include <vector>

#include "secfs/backend.hpp"
#include "secfs/trust.hpp"

namespace crv::secfs {

const Error ErrInsecurePath = Error::New("insecure path");

// An owner is trusted only if it is the local system account or the Administrators group; no owner
// at all is untrusted. The POSIX backend maps uid 0 and gid 0 to these two.
bool trustedOwner(const std::optional<Identity>& owner) {
  if (!owner) return false;
  return owner->well_known == WellKnown::local_system || owner->well_known == WellKnown::builtin_administrators;
}

// A writer is trusted if it would be a trusted owner, or is the creator-owner placeholder (the
// child's own owner, whom the owner check already judges). Only at the non-strict level is the
// local service account also accepted.
bool trustedWriter(const std::optional<Identity>& identity, bool strict) {
  if (trustedOwner(identity)) return true;
  if (!identity) return false;
  if (identity->well_known == WellKnown::creator_owner) return true;
  return !strict && identity->well_known == WellKnown::local_service;
}

namespace {

// Windows reports a descriptor without an access list as ERROR_OBJECT_NOT_FOUND.
Error missing_dacl_error() {
  static const Error err = Error::New("the object identifier does not represent a valid object");
  return err;
}

std::string_view identity_text(const std::optional<Identity>& id) {
  if (!id) return "(none)";
  return id->text;
}

}  // namespace

// The owner is checked first, then the state of the access list, then each entry, and the first
// failure ends the check. Only at the non-strict level may the local service account own the path,
// and only when it is not a directory.
Status judge(std::string_view path, bool is_dir, const SecurityView& view, bool strict) {
  bool owner_ok = trustedOwner(view.owner) ||
                  (!strict && !is_dir && view.owner && view.owner->well_known == WellKnown::local_service);
  if (!owner_ok) {
    const auto& t = backend::texts();
    return fail(insecure("{} is owned by {}, not {} (delete it and retry as {})", path, identity_text(view.owner),
                         t.trusted_owners, t.admin));
  }
  switch (view.dacl) {
    case SecurityView::Dacl::missing:
      return fail(missing_dacl_error());
    case SecurityView::Dacl::null_list:
      return fail(insecure("{} has a NULL DACL (everyone has full access)", path));
    case SecurityView::Dacl::present:
      break;
  }
  for (const AccessEntry& e : view.entries) {
    // Deny, object and callback entries grant nothing. Inheritance flags are not looked
    // at: an inherit-only entry decides what every child gets.
    if (e.type != kAccessAllowed) continue;
    // An allow entry whose mask has no bit of kWriteRightsMask is never judged, so read-only
    // grants to anyone pass.
    if ((e.mask & kWriteRightsMask) == 0) continue;
    if (!trustedWriter(e.identity, strict)) {
      return fail(insecure("{} grants write access to {}", path, e.identity.text));
    }
  }
  return {};
}

// A missing path is accepted so that WriteFile can create it. Any other status error passes
// through unwrapped.
Status refuseLink(std::string_view path) {
  auto kind = backend::lstat(path);
  if (!kind) {
    if (kind.error().is(ErrNotExist)) return {};
    return fail(kind.error());
  }
  if (kind->link_or_irregular) return fail(insecure("{} is a link or reparse point", path));
  return {};
}

// A link or irregular object is refused before its security is read, so that object is never
// opened.
Status Check(std::string_view path, bool strict) {
  auto kind = backend::lstat(path);
  if (!kind) return fail(kind.error());
  if (kind->link_or_irregular) return fail(insecure("{} is a link or reparse point", path));
  auto view = backend::read_security(path, *kind);
  if (!view) return fail(errorf("read security of {}: {}", path, view.error()));
  return judge(path, kind->is_dir, *view, strict);
}

namespace {
// The file is checked before its directory, so a failure of the directory shows only when the file
// passes. A bare name such as "x" checks "." as its directory.
Status check_file_and_dir(std::string_view path, bool strict) {
  if (auto s = Check(path, strict); !s) return s;
  return Check(Dir(path), strict);
}
}  // namespace

Status CheckTrustedFile(std::string_view path) { return check_file_and_dir(path, true); }

Status CheckTrustedConfig(std::string_view path) { return check_file_and_dir(path, false); }

Status CopyFile(std::string_view source, std::string_view destination, unsigned mode) {
  auto data = ReadFile(source);
  if (!data) return fail(data.error());
  return WriteFile(destination, *data, mode);
}

// Any failure of the status query gives false, not only a missing path.
bool Exists(std::string_view path) { return backend::lstat(path).has_value(); }

std::string ProgramDir() { return std::string(kProgramDir); }

Status EnsureDir(std::string_view directory, bool strict, bool elevated) {
  const auto& t = backend::texts();
  if (!elevated) return fail(fmt::format("protected directories need an elevated ({}) process", t.admin));
  if (Base(directory) != kProtectedDirName) {
    return fail(insecure("{}: a service directory must be named {} (e.g. {})", directory, kProtectedDirName,
                         t.dir_example));
  }
  // adopt_dir only fixes permissions it can set; the final Check confirms that the owner and the
  // resulting entries are accepted.
  if (auto s = backend::adopt_dir(directory, strict); !s) return s;
  return Check(directory, strict);
}

// Path texts, following the usual lexical rules: repeated separators collapse, "."
// elements go, ".." removes the element before it (never above the root).
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." cancels the previous element unless that element is itself "..". A leading ".." is
      // kept in a relative path and dropped at the root. For example, "a//b/./../c" gives "a/c",
      // "/../x" gives "/x", and "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything cancelled out, as in "a/..", gives ".".
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Clean("");
  // The slash is kept so that "/x" becomes Clean("/") = "/" rather than "."; "/etc/corvane-relay"
  // gives Clean("/etc/") = "/etc".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace crv::secfs
