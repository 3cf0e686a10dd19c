// Guarded writes on real files: replacement, refusals, clean-up, stale temporary files
// and concurrent writers.
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "secfs/secfs.hpp"
#include "secfs/temp_dir.hpp"

namespace crv::secfs {
namespace {

using crv::testing::slurp;
using crv::testing::spit;
using crv::testing::TempDir;

TEST(WriteFile, CreatesReplacesAndWritesEmpty) {
  TempDir t;
  ::umask(022);
  const std::string f = t / "agent.json";
  ASSERT_TRUE(WriteFile(f, "first content that is longer", 0600));
  EXPECT_EQ(slurp(f), "first content that is longer");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Shorter content written over longer content leaves no tail of the old bytes.
  ASSERT_TRUE(WriteFile(f, "short", 0600));
  EXPECT_EQ(slurp(f), "short");
  ASSERT_TRUE(WriteFile(f, "", 0600));
  EXPECT_EQ(slurp(f), "");
  ASSERT_TRUE(WriteFile(t / "prog", std::string(100000, 'x'), 0755));
  ASSERT_EQ(::stat((t / "prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(t / "prog").size(), 100000u);
  // Only the two destinations remain, so no temporary file is left behind.
  EXPECT_EQ(t.entries(), (std::set<std::string>{"agent.json", "prog"}));
}

TEST(WriteFile, RefusesLinksAndOddObjectsCreatingNothing) {
  TempDir t;
  const std::string target = t / "target";
  spit(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::symlink((t / "nowhere").c_str(), (t / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  const auto before = t.entries();
  // The link, the dangling link and the fifo are each refused with the link message. No entry is
  // added, and the target keeps its content.
  for (const char* name : {"link", "dangling", "fifo"}) {
    Status s = WriteFile(t / name, "new", 0600);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), "insecure path: " + (t / name) + " is a link or reparse point");
    EXPECT_TRUE(s.error().is(ErrInsecurePath));
  }
  EXPECT_EQ(t.entries(), before);
  EXPECT_EQ(slurp(target), "keep");
}

TEST(WriteFile, FailedRenameLeavesDestinationAndNoTemporary) {
  TempDir t;
  const std::string d = t / "agent.json";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  spit(d + "/inside", "old");
  // The destination is a non-empty directory, so the final rename over it fails. The error starts
  // with "rename " (rfind at 0 is a prefix test), no temporary remains, and the directory's
  // content is untouched.
  Status s = WriteFile(d, "new", 0600);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(ErrInsecurePath));
  EXPECT_EQ(s.error().message().rfind("rename ", 0), 0u) << s.error().message();
  EXPECT_EQ(t.entries(), (std::set<std::string>{"agent.json"}));
  EXPECT_EQ(slurp(d + "/inside"), "old");
}

TEST(WriteFile, MissingDirectoryFails) {
  TempDir t;
  // Missing parents are not created, and the absence is reported as ErrNotExist.
  Status s = WriteFile(t / "no/such/agent.json", "x", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrNotExist));
  EXPECT_TRUE(t.entries().empty());
}

TEST(WriteFile, RemovesStaleTemporariesButNotLiveOnes) {
  TempDir t;
  const std::string f = t / "agent.json";
  spit(f, "old");
  const std::string stale = ".agent.json.0123456789abcdef.tmp";
  const std::string live = ".agent.json.fedcba9876543210.tmp";
  // Temporary names take the form "." + destination + "." + sixteen lowercase hex digits + ".tmp".
  // Each of these differs in one respect and must survive.
  const std::vector<std::string> foreign = {
      ".agent.json.0123456789ABCDEF.tmp",  // not our digits
      ".agent.json.0123456789abcde.tmp",   // too short
      ".other.json.0123456789abcdef.tmp",  // another destination's
      "agent.json.0123456789abcdef.tmp",
  };
  spit(t / stale, "partial");
  spit(t / live, "being written");
  for (const auto& n : foreign) spit(t / n, "x");
  // A writer still at work holds a lock on its temporary file.
  int fd = ::open((t / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  ASSERT_TRUE(WriteFile(f, "new", 0600));
  EXPECT_EQ(slurp(f), "new");
  auto names = t.entries();
  EXPECT_EQ(names.count(stale), 0u);
  EXPECT_EQ(names.count(live), 1u);
  for (const auto& n : foreign) EXPECT_EQ(names.count(n), 1u) << n;
  ::close(fd);

  // Closing the descriptor released the lock, so this write treats the file as stale and removes
  // it.
  ASSERT_TRUE(WriteFile(f, "newer", 0600));
  EXPECT_EQ(t.entries().count(live), 0u);
}

// Writers racing on one destination: every read sees one whole content, and when all
// are done no temporary file is left.
TEST(WriteFile, ConcurrentWritersNeverExposePartialContent) {
  TempDir t;
  const std::string f = t / "agent-cache.json";
  // The contents differ in length and letter, so a mixed or cut-off read matches none of them.
  const std::vector<std::string> contents = {std::string(20000, 'a'), std::string(30000, 'b'), std::string(1, 'c'),
                                             std::string(5000, 'd')};
  ASSERT_TRUE(WriteFile(f, contents[0], 0600));
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // A missing destination also reads as "" and counts as a bad read, so the destination must
      // never vanish between replacements.
      std::string got = slurp(f);
      bool ok = false;
      for (const auto& c : contents) ok = ok || got == c;
      if (!ok) bad_reads.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (size_t w = 0; w < contents.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (!WriteFile(f, contents[w], 0600)) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(t.entries(), (std::set<std::string>{"agent-cache.json"}));
}

TEST(CopyFile, CopiesAndPassesReadErrorsThrough) {
  TempDir t;
  spit(t / "src", "program bytes");
  ASSERT_TRUE(CopyFile(t / "src", t / "dst", 0755));
  EXPECT_EQ(slurp(t / "dst"), "program bytes");
  // The source's read error passes through as ErrNotExist, and no destination is created.
  Status s = CopyFile(t / "missing", t / "dst2", 0755);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrNotExist));
  EXPECT_EQ(t.entries().count("dst2"), 0u);
}

TEST(ReadFile, ReadsWholeFilesAndReportsErrors) {
  TempDir t;
  std::string big(70000, '\0');
  // Since 7 and 256 share no factor, i*7 takes every byte value, zero included, within each run of
  // 256 bytes. Any text or NUL handling would therefore break the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  spit(t / "big", big);
  auto got = ReadFile(t / "big");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  // Reading a directory fails with the message "read <path>: is a directory".
  auto dir = ReadFile(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.path() + ": is a directory");
}

}  // namespace
}  // namespace crv::secfs
