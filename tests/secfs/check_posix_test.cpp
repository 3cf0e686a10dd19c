// The trust checks and protected directories on real files: owners, mode bits, access
// lists, links. Changing owners needs root (CI runs as root); those tests skip otherwise.
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>
#include <gtest/gtest.h>

#include <string>

#include "secfs/secfs.hpp"
#include "secfs/temp_dir.hpp"
#include "secfs/trust.hpp"

namespace crv::secfs {
namespace {

using crv::testing::spit;
using crv::testing::TempDir;

// Uid and gid 65534 are used as the non-root id in every row that expects a refusal by owner or by
// writer.
constexpr uid_t kNobody = 65534;

// GTEST_SKIP returns from the test body, so the macro must come first, before anything is created.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// The text is parsed with acl_from_text. ACL_TYPE_DEFAULT sets the list a directory hands to new
// children, not its own list. The parsed list is freed after it is set.
void set_acl(const std::string& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t a = acl_from_text(text);
  ASSERT_NE(a, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, a), 0) << text << ": " << strerror(errno);
  acl_free(a);
}

// lstat is used, so a link reports its own mode. The mask keeps the setuid, setgid and sticky bits
// along with the permission bits, which lets a test see them cleared.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Maps a result to the form the tables use: "" for a pass, the message for an insecure-path
// refusal, and "!" plus the message for any other error. This way a row can never match an error
// of the wrong kind.
std::string check_text(const std::string& path, bool strict) {
  Status s = Check(path, strict);
  if (s) return "";
  if (!s.error().is(ErrInsecurePath)) return "!" + s.error().message();
  return s.error().message();
}

TEST(CheckPosix, FilesAndDirectories) {
  REQUIRE_ROOT();
  TempDir t;
  const std::string f = t / "agent.json";
  spit(f, "{}");
  struct Row {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    const char* acl;  // access list text, or nullptr for mode bits only
    std::string want; // "" passes at both levels; else the detail after "insecure path: <f> "
  };
  // Worked list rows: u:65534:rw- with m::rw- leaves write in effect and is refused. With m::r--
  // the effective rights are rw- AND r-- = r--, so that row passes. Named uid 0 and gid 0 may
  // write; only 65534 is refused.
  const Row rows[] = {
      {"root 0600", 0600, 0, 0, nullptr, ""},
      {"root 0644", 0644, 0, 0, nullptr, ""},
      {"root group may write", 0660, 0, 0, nullptr, ""},
      {"other group may write", 0660, 0, kNobody, nullptr, "grants write access to gid 65534"},
      {"other group may read", 0640, 0, kNobody, nullptr, ""},
      {"everyone may write", 0602, 0, 0, nullptr, "grants write access to everyone"},
      {"owned by nobody", 0600, kNobody, 0, nullptr, "is owned by uid 65534, not root (delete it and retry as root)"},
      {"named user may write", 0600, 0, 0, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::---", "grants write access to uid 65534"},
      {"named user write masked off", 0600, 0, 0, "u::rw-,u:65534:rw-,g::r--,m::r--,o::---", ""},
      {"named group may write", 0600, 0, 0, "u::rw-,g::r--,g:65534:rw-,m::rw-,o::---", "grants write access to gid 65534"},
      {"named root group may write", 0600, 0, 0, "u::rw-,g::r--,g:0:rw-,m::rw-,o::---", ""},
      {"named root user may write", 0600, 0, 0, "u::rw-,u:0:rw-,g::r--,m::rw-,o::---", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts owned by root so the mode and list can be set; the row's own owner is
    // applied last.
    ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(f.c_str(), r.mode), 0);
    if (r.acl) set_acl(f, r.acl);
    ASSERT_EQ(::chown(f.c_str(), r.uid, r.gid), 0);
    // Every row expects the same result at the strict and relaxed levels.
    for (bool strict : {true, false}) {
      std::string want = r.want.empty() ? "" : "insecure path: " + f + " " + r.want;
      EXPECT_EQ(check_text(f, strict), want) << (strict ? "strict" : "relaxed");
    }
    // Only pass or fail is compared here: both trusted-path checks must agree with whether the row
    // expects a refusal.
    EXPECT_EQ(CheckTrustedConfig(f).has_value(), r.want.empty());
    EXPECT_EQ(CheckTrustedFile(f).has_value(), r.want.empty());
    // Reset for the next row: drop the extended list.
    ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
    // A list of only the three base entries replaces the extended one and leaves mode 0600.
    set_acl(f, "u::rw-,g::---,o::---");
  }
}

TEST(CheckPosix, DefaultListOfADirectoryCounts) {
  REQUIRE_ROOT();
  TempDir t;
  const std::string d = t / "dir";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  // A fresh 0700 directory with no default list passes even at the strict level.
  EXPECT_EQ(check_text(d, true), "");

  // What children inherit: the creator-owner placeholder may write...
  set_acl(d, "u::rwx,g::r-x,o::---", ACL_TYPE_DEFAULT);
  // With only base entries, the owner's write in the default list goes to whoever creates a child,
  // and that is accepted.
  EXPECT_EQ(check_text(d, true), "");
  // ...an ordinary user may not, even though the directory itself is closed.
  set_acl(d, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::---", ACL_TYPE_DEFAULT);
  // The named entry, under mask rwx, gives 65534 write on every future child, so the directory is
  // refused even though its own list is closed.
  EXPECT_EQ(check_text(d, true), "insecure path: " + d + " grants write access to uid 65534");
  set_acl(d, "u::rwx,g::rwx,o::---", ACL_TYPE_DEFAULT);
  // Even the relaxed level refuses a writable group or writable others in the default list. Each
  // set_acl replaces the whole previous default list.
  EXPECT_EQ(check_text(d, false), "insecure path: " + d + " grants write access to creator group");
  set_acl(d, "u::rwx,g::r-x,o::rwx", ACL_TYPE_DEFAULT);
  EXPECT_EQ(check_text(d, false), "insecure path: " + d + " grants write access to everyone");
}

TEST(CheckPosix, LinksAndOddObjectsAreRefused) {
  TempDir t;
  const std::string target = t / "target";
  spit(target, "x");
  const std::string link = t / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = t / "dangling";
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), dangling.c_str()), 0);
  const std::string fifo = t / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A dangling link gets the link message, not a missing-file error, so the link itself is judged
  // and not followed. The fifo gets the same message.
  for (const std::string& p : {link, dangling, fifo}) {
    for (bool strict : {true, false}) {
      EXPECT_EQ(check_text(p, strict), "insecure path: " + p + " is a link or reparse point");
    }
  }
}

TEST(CheckPosix, MissingPathIsTheNotExistError) {
  TempDir t;
  // Absence is ErrNotExist and not ErrInsecurePath, so callers can tell a missing file from a
  // refused one.
  Status s = Check(t / "missing", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrNotExist));
  EXPECT_FALSE(s.error().is(ErrInsecurePath));
  s = CheckTrustedConfig(t / "missing");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrNotExist));
}

TEST(CheckPosix, UntrustedDirectoryNamedAfterTrustedFile) {
  REQUIRE_ROOT();
  TempDir t;
  const std::string d = t / "d";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  const std::string f = d + "/agent.json";
  spit(f, "{}");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  // The file itself is root-owned and 0600, yet the refusal names d: the directory holding the
  // file is judged as well.
  Status s = CheckTrustedFile(f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "insecure path: " + d + " grants write access to everyone");
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), kNobody, 0), 0);
  // With the directory closed again but owned by 65534, the refusal is by owner, and the message
  // still names the directory rather than the file.
  s = CheckTrustedConfig(f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "insecure path: " + d + " is owned by uid 65534, not root (delete it and retry as root)");
}

// --- protected directories

TEST(EnsureDir, NotElevatedComesFirst) {
  TempDir t;
  for (const std::string& d : {t / "corvane-relay", t / "Wrong"}) {
    // With the third argument false, the elevation error comes before the name rule, so the badly
    // named path gets the same message. It is not an insecure-path refusal, and nothing is
    // created.
    Status s = EnsureDir(d, true, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "protected directories need an elevated (root) process");
    EXPECT_FALSE(s.error().is(ErrInsecurePath));
  }
  EXPECT_TRUE(t.entries().empty());
}

TEST(EnsureDir, NameRule) {
  TempDir t;
  // A change of case, an extra suffix, a missing hyphen and an extra path component (base "x") all
  // break the name rule.
  for (const char* name : {"Corvane-Relay", "corvane-relay2", "CorvaneRelay", "corvane-relay/x"}) {
    const std::string d = t / name;
    // No root is needed: the name rule refuses before anything is created, as the empty entries
    // check confirms.
    Status s = EnsureDir(d, false, true);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), "insecure path: " + d +
                                       ": a service directory must be named corvane-relay (e.g. /etc/corvane-relay)");
    EXPECT_TRUE(s.error().is(ErrInsecurePath));
  }
  EXPECT_TRUE(t.entries().empty());
}

TEST(EnsureDir, CreatesWithFixedModesAndMissingParents) {
  REQUIRE_ROOT();
  TempDir t;
  ::umask(022);
  for (bool strict : {true, false}) {
    const std::string parent = t / (strict ? "prog/a/b" : "data/a/b");
    const std::string d = parent + "/corvane-relay";
    ASSERT_TRUE(EnsureDir(d, strict, true));
    // The directory's mode depends only on the level, 0755 strict or 0700 relaxed.
    // acl_extended_file returning 0 means only base entries remain.
    EXPECT_EQ(mode_of(d), strict ? 0755u : 0700u);
    EXPECT_EQ(mode_of(parent), 0755u);
    EXPECT_EQ(acl_extended_file(d.c_str()), 0);
    // Again: nothing changes, still passes.
    ASSERT_TRUE(EnsureDir(d, strict, true));
    EXPECT_EQ(mode_of(d), strict ? 0755u : 0700u);
    // A trailing separator names the same directory.
    EXPECT_TRUE(EnsureDir(d + "/", strict, true));
  }
}

TEST(EnsureDir, AdoptsARootDirectoryAndFixesItsPermissions) {
  REQUIRE_ROOT();
  TempDir t;
  const std::string d = t / "corvane-relay";
  ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
  // chmod follows mkdir because mkdir's mode passes through the umask. 03777 adds setgid and
  // sticky, and both lists below give 65534 write.
  ASSERT_EQ(::chmod(d.c_str(), 03777), 0);
  ASSERT_EQ(::chown(d.c_str(), 0, kNobody), 0);
  set_acl(d, "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::rwx");
  set_acl(d, "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::rwx", ACL_TYPE_DEFAULT);
  ASSERT_FALSE(Check(d, false));

  // The relaxed pass takes over the directory: a mode of 0700 shows setgid and sticky cleared as
  // well, and no extended access list remains.
  ASSERT_TRUE(EnsureDir(d, false, true));
  EXPECT_EQ(mode_of(d), 0700u);
  EXPECT_EQ(acl_extended_file(d.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kNobody);  // the group is left alone; it has no access

  // Calling again at the strict level widens the same directory to 0755.
  ASSERT_TRUE(EnsureDir(d, true, true));
  EXPECT_EQ(mode_of(d), 0755u);
}

TEST(EnsureDir, UntrustedOwnerIsRefusedAndLeftUnchanged) {
  REQUIRE_ROOT();
  TempDir t;
  const std::string d = t / "corvane-relay";
  ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
  for (bool strict : {true, false}) {
    // This refusal message differs from Check's owner message. Mode and owner stay untouched at
    // both levels.
    Status s = EnsureDir(d, strict, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "insecure path: " + d +
                                       " already exists and is owned by uid 65534, not root; delete it and retry");
    EXPECT_TRUE(s.error().is(ErrInsecurePath));
    EXPECT_EQ(mode_of(d), 0777u);
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
  }
}

TEST(EnsureDir, LinksAndFilesAreNotRealDirectories) {
  REQUIRE_ROOT();
  TempDir t;
  const std::string real = t / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((t / "l").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "f").c_str(), 0700), 0);
  // Each entry sits in its own parent so both carry the required base name: one is a link to a
  // real directory, the other a regular file.
  const std::string link = t / "l/corvane-relay";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string file = t / "f/corvane-relay";
  spit(file, "x");
  ::chmod(real.c_str(), 0777);
  for (const std::string& p : {link, file}) {
    Status s = EnsureDir(p, false, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "insecure path: " + p + " is not a real directory");
  }
  EXPECT_EQ(mode_of(real), 0777u);  // the link's target was not touched
}

TEST(EnsureDir, ParentThatIsAFileFailsUnwrapped) {
  REQUIRE_ROOT();
  TempDir t;
  spit(t / "file", "x");
  // A parent that is a regular file fails with a plain error, not an insecure-path refusal.
  Status s = EnsureDir(t / "file/corvane-relay", false, true);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(ErrInsecurePath));
}

TEST(EnsureDir, ProgramDirIsTheSystemLocation) {
  EXPECT_EQ(ProgramDir(), "/usr/local/lib/corvane-relay");
  // Both the program and the data directories end in the protected name, so both satisfy the name
  // rule.
  EXPECT_EQ(Base(ProgramDir()), kProtectedDirName);
  EXPECT_EQ(Base(std::string(kDataDir)), kProtectedDirName);
}

}  // namespace
}  // namespace crv::secfs
