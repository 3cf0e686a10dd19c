// The POSIX backend of protected storage: guarded writes, the security view of a file
// (owner uid, group gid, mode bits and POSIX access-list entries) and the fixing of a
// protected directory's permissions.
//
// Roles: uid 0 stands where the local system account stands, gid 0 where the
// Administrators group stands. The "other" class is everyone. A directory's default
// access list is what its children inherit: its entries are presented as inherit-only
// entries, its user:: entry as the creator-owner placeholder and its group:: entry as
// the creator-group placeholder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "secfs/backend.hpp"
#include "secfs/secfs.hpp"
#include "secfs/trust.hpp"

namespace crv::secfs {

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports close's own error (0 or an errno value).
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool kind_is_link_or_irregular(mode_t m) { return !S_ISREG(m) && !S_ISDIR(m); }

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Identity user_identity(uid_t uid) {
  return Identity{uid == 0 ? WellKnown::local_system : WellKnown::other, fmt::format("uid {}", uid)};
}

Identity group_identity(gid_t gid) {
  return Identity{gid == 0 ? WellKnown::builtin_administrators : WellKnown::other, fmt::format("gid {}", gid)};
}

Identity everyone() { return Identity{WellKnown::world, "everyone"}; }

// rwx permission bits (4, 2, 1) to access-mask bits. Write on a directory also lets the
// holder remove and rename entries in it.
std::uint32_t mask_of(unsigned rwx, bool is_dir) {
  std::uint32_t m = 0;
  if (rwx & 4) m |= kReadData | kReadEA | kReadAttributes | kReadControl | kSynchronize;
  if (rwx & 2) m |= kWriteData | kAppendData | kWriteEA | kWriteAttributes | (is_dir ? kDeleteChild : 0);
  if (rwx & 1) m |= kExecute;
  return m;
}

// The view from mode bits alone, for file systems without access lists.
SecurityView view_from_mode(const struct stat& st) {
  const bool dir = S_ISDIR(st.st_mode);
  SecurityView v;
  v.owner = user_identity(st.st_uid);
  v.entries.push_back({kAccessAllowed, 0, mask_of((st.st_mode >> 6) & 7, dir) | kWriteDAC, user_identity(st.st_uid)});
  v.entries.push_back({kAccessAllowed, 0, mask_of((st.st_mode >> 3) & 7, dir), group_identity(st.st_gid)});
  v.entries.push_back({kAccessAllowed, 0, mask_of(st.st_mode & 7, dir), everyone()});
  return v;
}

Result<unsigned> perm_bits(acl_entry_t e) {
  acl_permset_t ps;
  if (acl_get_permset(e, &ps) != 0) return fail(Error::FromErrno("acl_get_permset", ""));
  unsigned bits = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) bits |= 4;
  if (acl_get_perm(ps, ACL_WRITE) == 1) bits |= 2;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) bits |= 1;
  return bits;
}

// Appends the entries of one access list. `inherited` marks a directory's default list.
Status append_acl(acl_t acl, const struct stat& st, bool inherited, std::vector<AccessEntry>& out) {
  const bool dir = S_ISDIR(st.st_mode);
  // The mask entry limits named users, named groups and the owning group.
  unsigned mask = 7;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0) return fail(Error::FromErrno("acl_get_tag_type", ""));
    if (tag == ACL_MASK) {
      auto bits = perm_bits(e);
      if (!bits) return fail(bits.error());
      mask = *bits;
    }
  }
  const std::uint8_t flags = inherited ? (kObjectInherit | kContainerInherit | kInheritOnly) : 0;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0) return fail(Error::FromErrno("acl_get_tag_type", ""));
    auto bits = perm_bits(e);
    if (!bits) return fail(bits.error());
    Identity who;
    unsigned eff = *bits;
    std::uint32_t extra = 0;
    switch (tag) {
      case ACL_USER_OBJ:
        if (inherited) {
          who = {WellKnown::creator_owner, "creator owner"};
        } else {
          who = user_identity(st.st_uid);
          extra = kWriteDAC;  // an owner may always change the permissions
        }
        break;
      case ACL_GROUP_OBJ:
        who = inherited ? Identity{WellKnown::creator_group, "creator group"} : group_identity(st.st_gid);
        eff &= mask;
        break;
      case ACL_USER: {
        auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
        if (q == nullptr) return fail(Error::FromErrno("acl_get_qualifier", ""));
        who = user_identity(*q);
        acl_free(q);
        eff &= mask;
        break;
      }
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
        if (q == nullptr) return fail(Error::FromErrno("acl_get_qualifier", ""));
        who = group_identity(*q);
        acl_free(q);
        eff &= mask;
        break;
      }
      case ACL_OTHER:
        who = everyone();
        break;
      default:  // ACL_MASK: folded into the entries above
        continue;
    }
    out.push_back({kAccessAllowed, flags, mask_of(eff, dir) | extra, std::move(who)});
  }
  return {};
}

bool acl_unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// acl_get_file through the descriptor's /proc entry, so the object judged is the one
// opened; falls back to the path where /proc is not mounted.
acl_t get_acl(int fd, std::string_view path, acl_type_t type) {
  acl_t a = acl_get_file(proc_fd_path(fd).c_str(), type);
  if (a == nullptr && errno == ENOENT) a = acl_get_file(std::string(path).c_str(), type);
  return a;
}

std::string hex16() {
  unsigned char b[8];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// ".<base>.<16 lowercase hex>.tmp"
bool is_temp_name(std::string_view name, std::string_view base) {
  if (name.size() != 1 + base.size() + 1 + 16 + 4) return false;
  if (name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
  std::string_view hex = name.substr(2 + base.size(), 16);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - 4) == ".tmp";
}

// Removes temporary files of this destination whose writer has died. A writer holds an
// exclusive lock on its temporary file from just after creating it until after the
// rename; a lock that can be taken means the writer is gone (locks die with their
// process). Best effort: failures leave the file for the next write.
void remove_stale_temps(const std::string& dir, std::string_view base) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return;
  int scan_fd = ::dup(dfd.get());
  if (scan_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(scan_fd), &::closedir);
  if (!d) {
    ::close(scan_fd);
    return;
  }
  while (struct dirent* ent = ::readdir(d.get())) {
    std::string_view name = ent->d_name;
    if (!is_temp_name(name, base)) continue;
    Fd f(::openat(dfd.get(), ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) continue;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is alive
    struct stat now {};
    if (::fstatat(dfd.get(), ent->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    ::unlinkat(dfd.get(), ent->d_name, 0);
  }
}

// Flushes a directory so a rename inside it survives a power cut.
void sync_dir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

}  // namespace

namespace backend {

const Texts& texts() {
  static const Texts t{"root", "root", kDataDir};
  return t;
}

Result<PathKind> lstat(std::string_view path) {
  struct stat st {};
  std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return fail(Error::FromErrno("lstat", path));
  return PathKind{S_ISDIR(st.st_mode), kind_is_link_or_irregular(st.st_mode)};
}

Result<SecurityView> read_security(std::string_view path, const PathKind&) {
  // O_PATH needs no permission on the object and never opens a device or pipe.
  Fd fd(::open(std::string(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::FromErrno("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::FromErrno("fstat", path));
  // Swapped for a link or other object since the status query.
  if (kind_is_link_or_irregular(st.st_mode)) return fail(Error::FromErrno("open", path, ELOOP));

  AclPtr access(get_acl(fd.get(), path, ACL_TYPE_ACCESS));
  if (!access) {
    if (acl_unsupported(errno)) return view_from_mode(st);
    return fail(Error::FromErrno("acl_get_file", path));
  }
  SecurityView v;
  v.owner = user_identity(st.st_uid);
  if (auto s = append_acl(access.get(), st, false, v.entries); !s) return fail(s.error());
  if (S_ISDIR(st.st_mode)) {
    AclPtr def(get_acl(fd.get(), path, ACL_TYPE_DEFAULT));
    if (!def) {
      if (!acl_unsupported(errno)) return fail(Error::FromErrno("acl_get_file", path));
    } else if (auto s = append_acl(def.get(), st, true, v.entries); !s) {
      return fail(s.error());
    }
  }
  return v;
}

namespace {
Status mkdir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = Dir(path);
  if (parent != path) {
    if (auto s = mkdir_all(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Created meanwhile by someone else: fine when it is a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::FromErrno("mkdir", path, err));
  }
  return {};
}
}  // namespace

Status adopt_dir(std::string_view directory, bool strict) {
  const std::string dir(directory);
  const mode_t mode = strict ? kProgramDirMode : kDataDirMode;
  if (auto s = mkdir_all(Dir(dir), 0755); !s) return s;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errorf("create {}: {}", dir, Error::FromErrno("mkdir", dir)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::FromErrno("lstat", dir));
  if (!S_ISDIR(st.st_mode)) return fail(insecure("{} is not a real directory", dir));

  // Work on the opened directory from here on, so a swap of the name after the status
  // query cannot redirect the changes.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(insecure("{} is not a real directory", dir));
    return fail(Error::FromErrno("open", dir));
  }
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return fail(Error::FromErrno("fstat", dir));
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) return fail(insecure("{} is not a real directory", dir));

  std::optional<Identity> owner = user_identity(fst.st_uid);
  if (!trustedOwner(owner)) {
    const auto& t = texts();
    return fail(insecure("{} already exists and is owned by {}, not {}; delete it and retry", dir, owner->text,
                         t.trusted_owners));
  }

  // Exactly the fixed permissions: the minimal access list of the mode (removing named
  // entries), no default list, and the mode itself (also clearing set-id and sticky bits).
  AclPtr minimal(acl_from_mode(mode));
  if (!minimal) return fail(errorf("set security of {}: {}", dir, Error::FromErrno("acl_from_mode", "")));
  if (acl_set_fd(fd.get(), minimal.get()) != 0 && !acl_unsupported(errno)) {
    return fail(errorf("set security of {}: {}", dir, Error::FromErrno("acl_set_fd", dir)));
  }
  if (::fchmod(fd.get(), mode) != 0) {
    return fail(errorf("set security of {}: {}", dir, Error::FromErrno("chmod", dir)));
  }
  int rc = acl_delete_def_file(proc_fd_path(fd.get()).c_str());
  if (rc != 0 && errno == ENOENT) rc = acl_delete_def_file(dir.c_str());
  if (rc != 0 && !acl_unsupported(errno)) {
    return fail(errorf("set security of {}: {}", dir, Error::FromErrno("acl_delete_def_file", dir)));
  }
  return {};
}

}  // namespace backend

Status MkdirAll(std::string_view path, unsigned mode) {
  return backend::mkdir_all(std::string(path), static_cast<mode_t>(mode));
}

Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::FromErrno("open", path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(std::string_view path, std::string_view data, unsigned mode) {
  if (auto s = refuseLink(path); !s) return s;
  const std::string dest(path);
  const std::string dir = Dir(dest);
  const std::string base = Base(dest);

  // A stale-temp sweep by another writer may remove our file between its creation and
  // our lock; that is seen as a link count of zero and answered with a fresh name.
  Fd fd;
  Fd lock;  // a second descriptor of the same open file: keeps the lock past close()
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    std::string hex = hex16();
    if (hex.empty()) return fail(Error::FromErrno("getrandom", ""));
    tmp = join(dir, "." + base + "." + hex + ".tmp");
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd) return fail(Error::FromErrno("open", tmp));
    lock = Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      Error err = Error::FromErrno("lock", tmp);
      fd.reset();
      lock.reset();
      ::unlink(tmp.c_str());
      return fail(err);
    }
    if (st.st_nlink > 0) break;
    fd.reset();
    lock.reset();
    if (attempt >= 8) return fail(Error::FromErrno("open", tmp, ENOENT));
  }

  auto abandon = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    lock.reset();
    return fail(std::move(err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Error::FromErrno("write", tmp));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon(Error::FromErrno("sync", tmp));
  if (int err = fd.close(); err != 0) return abandon(Error::FromErrno("close", tmp, err));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return abandon(Error::FromErrno("rename", tmp + " " + dest));
  }
  // The new content is in place; a failed directory flush cannot be undone and must not
  // be reported as a failed write, so it is best effort.
  sync_dir(dir);
  lock.reset();
  remove_stale_temps(dir, base);
  return {};
}

}  // namespace crv::secfs
