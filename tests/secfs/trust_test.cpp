// The trust rules over fixtures of owners and access lists, including cases only a
// Windows file can produce (local service account, creator owner, deny and inherit-only
// entries, NULL and missing lists).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "secfs/secfs.hpp"
#include "secfs/trust.hpp"

namespace crv::secfs {
namespace {

// Each fixture pairs a well-known kind with its SID text, and that text is what refusal messages
// print.
const Identity kSystem{WellKnown::local_system, "S-1-5-18"};
const Identity kAdmins{WellKnown::builtin_administrators, "S-1-5-32-544"};
const Identity kUsers{WellKnown::builtin_users, "S-1-5-32-545"};
const Identity kLocalService{WellKnown::local_service, "S-1-5-19"};
const Identity kNetworkService{WellKnown::network_service, "S-1-5-20"};
const Identity kCreatorOwner{WellKnown::creator_owner, "S-1-3-0"};
const Identity kCreatorGroup{WellKnown::creator_group, "S-1-3-1"};
const Identity kEveryone{WellKnown::world, "S-1-1-0"};
const Identity kAuthUsers{WellKnown::authenticated_users, "S-1-5-11"};
const Identity kAlice{WellKnown::other, "S-1-5-21-1-2-3-1001"};

constexpr std::uint32_t kModify = 0x1301BF;
constexpr std::uint32_t kReadExecute = 0x1200A9;
// Both inherit flags together, so an entry applies to child files and child directories.
constexpr std::uint8_t kOICI = kObjectInherit | kContainerInherit;

AccessEntry allow(const Identity& who, std::uint32_t mask, std::uint8_t flags = 0) {
  // Entry fields in order: type, flags, mask, identity.
  return {kAccessAllowed, flags, mask, who};
}
AccessEntry deny(const Identity& who, std::uint32_t mask) { return {kAccessDenied, 0, mask, who}; }

// Dacl defaults to present; null_list and missing model a NULL list and an absent one.
SecurityView view(std::optional<Identity> owner, std::vector<AccessEntry> entries,
                  SecurityView::Dacl dacl = SecurityView::Dacl::present) {
  SecurityView v;
  v.owner = std::move(owner);
  v.dacl = dacl;
  v.entries = std::move(entries);
  return v;
}

// The access lists the protected directories set.
std::vector<AccessEntry> program_dir_list() {
  return {allow(kSystem, kFileAllAccess, kOICI), allow(kAdmins, kFileAllAccess, kOICI),
          allow(kUsers, kReadExecute, kOICI), allow(kLocalService, kReadExecute, kOICI)};
}
// Gives local service kModify, which the last case shows strict refuses and relaxed accepts.
std::vector<AccessEntry> data_dir_list() {
  return {allow(kSystem, kFileAllAccess, kOICI), allow(kAdmins, kFileAllAccess, kOICI),
          allow(kLocalService, kModify, kOICI)};
}

struct Case {
  const char* name;
  bool is_dir;
  SecurityView view;
  // Expected detail after "insecure path: P " for each level; "" passes; "!" a plain error.
  std::string strict;
  std::string relaxed;
};

const std::string kOwnerTail = ", not root (delete it and retry as root)";

// Among these rows: local service may own a file only at the relaxed level, and never a directory.
// Creator owner may write through an inherit-only entry but never own. Deny entries and a type-5
// entry are ignored even with full access, while an inherit-only write entry for Users still
// counts. The owner is judged before the list. When there are several untrusted writers, the first
// in list order is named.
std::vector<Case> cases() {
  return {
      {"system owner, empty list", false, view(kSystem, {}), "", ""},
      {"admins owner, system and admins full", true, view(kAdmins, {allow(kSystem, kFileAllAccess), allow(kAdmins, kFileAllAccess)}), "", ""},
      {"local service owns a file", false, view(kLocalService, {}), "is owned by S-1-5-19" + kOwnerTail, ""},
      {"local service owns a directory", true, view(kLocalService, {}), "is owned by S-1-5-19" + kOwnerTail,
       "is owned by S-1-5-19" + kOwnerTail},
      {"ordinary user owns", false, view(kAlice, {}), "is owned by S-1-5-21-1-2-3-1001" + kOwnerTail,
       "is owned by S-1-5-21-1-2-3-1001" + kOwnerTail},
      {"creator owner cannot own", false, view(kCreatorOwner, {}), "is owned by S-1-3-0" + kOwnerTail,
       "is owned by S-1-3-0" + kOwnerTail},
      {"no owner", false, view(std::nullopt, {}), "is owned by (none)" + kOwnerTail, "is owned by (none)" + kOwnerTail},
      {"local service may modify", false, view(kSystem, {allow(kLocalService, kModify)}),
       "grants write access to S-1-5-19", ""},
      {"network service may not write", false, view(kSystem, {allow(kNetworkService, kWriteData)}),
       "grants write access to S-1-5-20", "grants write access to S-1-5-20"},
      {"users write data", false, view(kSystem, {allow(kUsers, kWriteData)}), "grants write access to S-1-5-32-545",
       "grants write access to S-1-5-32-545"},
      {"everyone generic write", true, view(kSystem, {allow(kEveryone, kGenericWrite)}),
       "grants write access to S-1-1-0", "grants write access to S-1-1-0"},
      {"authenticated users generic all", false, view(kAdmins, {allow(kAuthUsers, kGenericAll)}),
       "grants write access to S-1-5-11", "grants write access to S-1-5-11"},
      {"users read and execute only", true, view(kSystem, {allow(kUsers, kReadExecute), allow(kEveryone, kReadExecute)}),
       "", ""},
      {"deny entry for everyone plays no part", false, view(kSystem, {deny(kEveryone, kFileAllAccess)}), "", ""},
      {"object entry with write plays no part", false,
       view(kSystem, {AccessEntry{5, 0, kFileAllAccess, kEveryone}}), "", ""},
      {"inherit-only write entry counts", true,
       view(kSystem, {allow(kUsers, kWriteData, kOICI | kInheritOnly)}), "grants write access to S-1-5-32-545",
       "grants write access to S-1-5-32-545"},
      {"creator owner may write", true, view(kSystem, {allow(kCreatorOwner, kFileAllAccess, kOICI | kInheritOnly)}),
       "", ""},
      {"creator group may not write", true, view(kSystem, {allow(kCreatorGroup, kWriteData, kOICI | kInheritOnly)}),
       "grants write access to S-1-3-1", "grants write access to S-1-3-1"},
      {"NULL access list", false, view(kSystem, {}, SecurityView::Dacl::null_list),
       "has a NULL DACL (everyone has full access)", "has a NULL DACL (everyone has full access)"},
      {"missing access list", false, view(kSystem, {}, SecurityView::Dacl::missing), "!", "!"},
      {"owner checked before the list", false, view(kAlice, {}, SecurityView::Dacl::null_list),
       "is owned by S-1-5-21-1-2-3-1001" + kOwnerTail, "is owned by S-1-5-21-1-2-3-1001" + kOwnerTail},
      {"first untrusted writer is named", false,
       view(kSystem, {allow(kUsers, kReadExecute), allow(kAlice, kWriteData), allow(kEveryone, kWriteData)}),
       "grants write access to S-1-5-21-1-2-3-1001", "grants write access to S-1-5-21-1-2-3-1001"},
      {"program directory list", true, view(kAdmins, program_dir_list()), "", ""},
      {"data directory list", true, view(kAdmins, data_dir_list()), "grants write access to S-1-5-19", ""},
  };
}

TEST(Trust, CasesAtBothLevels) {
  for (const Case& c : cases()) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : " (relaxed)"));
      const std::string& want = strict ? c.strict : c.relaxed;
      // The path is only printed: the expected text repeats "C:\\x" as given.
      Status got = judge("C:\\x", c.is_dir, c.view, strict);
      if (want.empty()) {
        EXPECT_TRUE(got.has_value()) << got.error().message();
      } else if (want == "!") {
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().is(ErrInsecurePath)) << got.error().message();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "insecure path: C:\\x " + want);
        EXPECT_TRUE(got.error().is(ErrInsecurePath));
      }
    }
  }
}

// Every bit of the write-rights mask alone makes an entry a write entry; no other bit does.
TEST(Trust, WriteRightsMaskBitByBit) {
  // Users is never a trusted writer, so each of the 32 single-bit masks passes or fails only by
  // whether its bit is in kWriteRightsMask. For example, if bit 1 is in the mask, m = 2 must be
  // refused.
  for (int bit = 0; bit < 32; ++bit) {
    std::uint32_t m = 1u << bit;
    Status got = judge("/p", false, view(kSystem, {allow(kUsers, m)}), false);
    EXPECT_EQ(got.has_value(), (m & kWriteRightsMask) == 0) << std::hex << m;
  }
}

TEST(Trust, OwnerAndWriterRoles) {
  struct Row {
    std::optional<Identity> id;
    bool owner, writer_strict, writer_relaxed;
  };
  const Row rows[] = {
      {kSystem, true, true, true},           {kAdmins, true, true, true},
      {kCreatorOwner, false, true, true},    {kLocalService, false, false, true},
      {kUsers, false, false, false},         {kEveryone, false, false, false},
      {kCreatorGroup, false, false, false},  {std::nullopt, false, false, false},
  };
  // System and administrators may own and write at both levels. Creator owner may write but not
  // own. Local service writes only at the relaxed level. An absent identity is neither.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id ? r.id->text : "absent");
    EXPECT_EQ(trustedOwner(r.id), r.owner);
    EXPECT_EQ(trustedWriter(r.id, true), r.writer_strict);
    EXPECT_EQ(trustedWriter(r.id, false), r.writer_relaxed);
  }
}

TEST(Trust, RefusalsSurviveFurtherWrapping) {
  // insecure puts the path in place of "{}" and prefixes "insecure path: ".
  Error e = insecure("{} is a link or reparse point", "/a");
  EXPECT_EQ(e.message(), "insecure path: /a is a link or reparse point");
  // After two layers of errorf wrapping, is(ErrInsecurePath) still holds, so callers can add
  // context and still detect a refusal.
  Error outer = errorf("load: {}", errorf("claim: {}", e));
  EXPECT_TRUE(outer.is(ErrInsecurePath));
  EXPECT_EQ(ErrInsecurePath.message(), "insecure path");
}

TEST(Paths, DirBaseClean) {
  struct Row {
    const char* in;
    const char* dir;
    const char* base;
  };
  // Worked rows: "/x/y/" drops the trailing separator before splitting, giving "/x/y" and "y".
  // "./a/../b/f" cleans to "b/f". "" gives "." and "/" gives "/" for both parts.
  const Row rows[] = {
      {"agent.json", ".", "agent.json"},
      {"/etc/corvane-relay/agent.json", "/etc/corvane-relay", "agent.json"},
      {"/agent.json", "/", "agent.json"},
      {"a//b///c", "a/b", "c"},
      {"/x/y/", "/x/y", "y"},
      {"./a/../b/f", "b", "f"},
      {"", ".", "."},
      {"/", "/", "/"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Dir(r.in), r.dir) << r.in;
    EXPECT_EQ(Base(r.in), r.base) << r.in;
  }
  // A ".." at the root is dropped, while leading ".." on a relative path is kept because nothing
  // precedes it.
  EXPECT_EQ(Clean("/../a/./b/.."), "/a");
  EXPECT_EQ(Clean("../../a"), "../../a");
}

}  // namespace
}  // namespace crv::secfs
