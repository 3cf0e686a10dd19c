// The identity file: its bytes, its decoding, loading and saving (plain and elevated),
// and that a save killed at any moment leaves the old or the new file, whole.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "agent/identity.hpp"
#include "crv/build_info.hpp"
#include "secfs/secfs.hpp"
#include "secfs/temp_dir.hpp"

namespace crv::agent {
namespace {

using crv::testing::slurp;
using crv::testing::spit;
using crv::testing::TempDir;

// Exercises the agent identity file: the exact bytes EncodeFile writes, the lenient member
// matching of DecodeFile and its errors, File::Claimed and apiBase, and LoadFile and File::Save on
// disk in plain and elevated mode, where paths are checked through secfs. Encoding and decoding
// are tested as pure string functions. The disk tests run in a TempDir and compare bytes with
// slurp. The elevated tests skip unless run as root, and the last test forks a child that saves in
// a loop and kills it with SIGKILL at random moments.
TEST(IdentityFile, BytesExactly) {
  struct Row {
    File f;
    std::string bytes;
  };
  const Row rows[] = {
      {{"https://api.example", "ag_1", "k3y", "Living room PC"},
       "{\n  \"api\": \"https://api.example\",\n  \"agent_id\": \"ag_1\",\n  \"agent_key\": \"k3y\",\n"
       "  \"name\": \"Living room PC\"\n}\n"},
      {{"", "", "", ""}, "{\n  \"api\": \"\",\n  \"agent_id\": \"\",\n  \"agent_key\": \"\"\n}\n"},
      {{"a<b>&c", "\"q\"\\", "\b\f\n\r\t\x01\x1f\x7f", "\xe2\x80\xa8\xe2\x80\xa9 h\xc3\xa9 \xf0\x9f\x98\x80"},
       "{\n  \"api\": \"a\\u003cb\\u003e\\u0026c\",\n  \"agent_id\": \"\\\"q\\\"\\\\\",\n"
       "  \"agent_key\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\n"
       "  \"name\": \"\\u2028\\u2029 h\xc3\xa9 \xf0\x9f\x98\x80\"\n}\n"},
      // Invalid UTF-8 is written as replacement characters, one per bad byte.
      {{"", "\xff", "\xed\xa0\x80", "\xc3"},
       "{\n  \"api\": \"\",\n  \"agent_id\": \"\\ufffd\",\n  \"agent_key\": \"\\ufffd\\ufffd\\ufffd\",\n"
       "  \"name\": \"\\ufffd\"\n}\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(EncodeFile(r.f), r.bytes);
}

TEST(IdentityFile, ClaimedAndApiBase) {
  // Claimed needs both a non-empty id and a non-empty key; api and name play no part.
  EXPECT_TRUE((File{"", "id", "key", ""}).Claimed());
  EXPECT_FALSE((File{"https://a", "id", "", "n"}).Claimed());
  EXPECT_FALSE((File{"https://a", "", "key", "n"}).Claimed());
  // apiBase strips every trailing slash but keeps any path, and falls back to the build's default
  // API when api is empty.
  EXPECT_EQ((File{"https://a.example//", "", "", ""}).apiBase(), "https://a.example");
  EXPECT_EQ((File{"https://a.example/v1/", "", "", ""}).apiBase(), "https://a.example/v1");
  EXPECT_EQ((File{}).apiBase(), std::string(build::default_api));
}

TEST(IdentityFile, DecodeAcceptsAnyObject) {
  struct Row {
    const char* name;
    std::string in;
    File want;
  };
  // Member names match without regard to case, including Unicode folding, and the last of all case
  // variants of a name wins. Nested objects are never searched, null leaves a field empty, bad
  // surrogates and bad bytes become U+FFFD, and a top-level null decodes to an empty File.
  const Row rows[] = {
      {"only id", R"({"agent_id":"a1"})", {"", "a1", "", ""}},
      {"other cases", R"({"AGENT_ID":"a","Agent_Key":"k","API":"u","NaMe":"n"})", {"u", "a", "k", "n"}},
      {"kelvin sign folds to k", "{\"agent_\xe2\x84\xaa" "ey\":\"k\"}", {"", "", "k", ""}},
      {"last duplicate wins", R"({"agent_id":"b","AGENT_ID":"a","agent_id":"c","Agent_ID":"d"})", {"", "d", "", ""}},
      {"unknown members and nesting ignored",
       R"({"x":{"agent_id":"no","y":[1,2,{"z":null}]},"agent_id":"yes","n":-1.5e+3,"t":true,"f":false})",
       {"", "yes", "", ""}},
      {"null leaves field empty", R"({"agent_id":null,"name":"n"})", {"", "", "", "n"}},
      {"escapes", R"({"name":"\u00e9\/\ud83d\ude00\n\u003c"})", {"", "", "", "\xc3\xa9/\xf0\x9f\x98\x80\n<"}},
      {"lone surrogates become U+FFFD", R"({"name":"\ud800x\udc00"})", {"", "", "", "\xef\xbf\xbdx\xef\xbf\xbd"}},
      {"invalid UTF-8 becomes U+FFFD", "{\"name\":\"a\xff" "b\"}", {"", "", "", "a\xef\xbf\xbd" "b"}},
      {"escaped member name", R"({"agent\u005fid":"a"})", {"", "a", "", ""}},
      {"top-level null", " null ", {}},
      {"whitespace", " \t\r\n{ \"api\" : \"u\" } \n", {"u", "", "", ""}},
      {"empty object", "{}", {}},
  };
  for (const Row& r : rows) {
    auto got = DecodeFile(r.in);
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

TEST(IdentityFile, RoundTrip) {
  // An empty name is left out when encoding and decodes back as empty, so both rows survive the
  // round trip unchanged.
  const File files[] = {
      {"https://x.example", "ag_1", "secret", ""},
      {"", "\"<&>\"", "\\\x01\n", "\xe2\x80\xa8 name \xf0\x9f\x98\x80"},
  };
  for (const File& f : files) {
    auto got = DecodeFile(EncodeFile(f));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, f);
  }
}

// Malformed files fail, and the error never carries the file's contents (the key).
TEST(IdentityFile, DecodeErrorsNeverQuoteTheInput) {
  // Besides broken syntax, a known member holding a number, bool or array is rejected, as is a
  // top-level value that is not an object or null, and nesting twenty thousand levels deep.
  const std::string inputs[] = {
      "",
      "   ",
      "SECRETKEY",
      "{\"agent_key\":\"SECRETKEY",
      "{\"agent_key\":\"SECRETKEY\x01\"}",
      "{\"agent_key\":\"SECRETKEY\\q\"}",
      "{\"agent_key\":\"SECRETKEY\\uZZZZ\"}",
      "{\"agent_key\":\"SECRETKEY\"}SECRET",
      "{\"agent_key\":\"SECRETKEY\" \"x\":1}",
      "{\"agent_key\":\"SECRETKEY\",}",
      "{\"agent_key\":SECRETKEY}",
      "{\"agent_key\":[\"SECRETKEY\"]}",
      "{\"agent_key\":12345}",
      "{\"agent_key\":true}",
      "[\"SECRETKEY\"]",
      "\"SECRETKEY\"",
      "{\"x\":[1,2,]}",
      "{\"x\":01}",
      "{\"x\":1.}",
      "{\"x\":tru}",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  for (const std::string& in : inputs) {
    auto got = DecodeFile(in);
    ASSERT_FALSE(got) << in.substr(0, 60);
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    // Checking a fragment as well catches a message that quotes only part of the key.
    EXPECT_EQ(msg.find("ECRE"), std::string::npos) << msg;
    EXPECT_FALSE(msg.empty());
  }
  EXPECT_EQ(DecodeFile("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeFile("{\"a\":").error().message(), "unexpected end of JSON input");
  // A syntax error anywhere wins over a type error earlier in the file.
  EXPECT_EQ(DecodeFile("{\"agent_key\":1,}").error().message().find("invalid character"), 0u);
}

TEST(IdentityFile, LoadMissingEmptyAndMalformed) {
  TempDir t;
  // A missing file is not an error: it loads as an empty, unclaimed File.
  auto missing = LoadFile(t / "agent.json", false);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, File{});
  EXPECT_FALSE(missing->Claimed());

  spit(t / "empty.json", "");
  auto empty = LoadFile(t / "empty.json", false);
  ASSERT_FALSE(empty);
  // A file that is present but empty is a parse error, prefixed with "parse" and the path.
  EXPECT_EQ(empty.error().message(), "parse " + (t / "empty.json") + ": unexpected end of JSON input");

  spit(t / "bad.json", "{\"agent_key\":\"SECRETKEY");
  auto bad = LoadFile(t / "bad.json", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse " + (t / "bad.json") + ": ", 0), 0u);
  EXPECT_EQ(bad.error().message().find("SECRET"), std::string::npos);

  auto dir = LoadFile(t.path(), false);
  ASSERT_FALSE(dir);
  // A directory fails on reading, and the path appears twice because the read error is wrapped
  // once more with it.
  EXPECT_EQ(dir.error().message(), "read " + t.path() + ": read " + t.path() + ": is a directory");
}

TEST(IdentityFile, SaveThenLoad) {
  TempDir t;
  ::umask(022);
  const std::string path = t / "cfg/corvane-relay/agent.json";
  const File f{"https://api.example", "ag_1", "k<3", ""};
  ASSERT_TRUE(f.Save(path, false));
  EXPECT_EQ(slurp(path), EncodeFile(f));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Save creates the missing parent directories, and the topmost one it creates gets 0700 as well.
  ASSERT_EQ(::stat((t / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = LoadFile(path, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(IdentityFile, ElevatedSaveNeedsAProtectedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  const std::string wrong = t / "Corvane/agent.json";
  // In elevated mode the directory holding the file must carry the service directory name; the
  // check fails before anything is created, as the empty TempDir shows.
  Status s = File{"", "a", "k", ""}.Save(wrong, true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(secfs::ErrInsecurePath));
  EXPECT_EQ(s.error().message(), "insecure path: " + (t / "Corvane") +
                                     ": a service directory must be named corvane-relay (e.g. /etc/corvane-relay)");
  EXPECT_TRUE(t.entries().empty());

  const std::string path = t / "etc/corvane-relay/agent.json";
  const File f{"https://api.example", "a", "k", "n"};
  ASSERT_TRUE(f.Save(path, true));
  struct stat st {};
  ASSERT_EQ(::stat((t / "etc/corvane-relay").c_str(), &st), 0);
  // Masking with 07777 also checks that no setuid, setgid or sticky bit is set on the directory.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto back = LoadFile(path, true);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
}

TEST(IdentityFile, ElevatedLoadChecksTrust) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  const std::string path = t / "agent.json";
  // Missing: not put to the check.
  auto missing = LoadFile(path, true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, File{});

  spit(path, EncodeFile({"", "a", "k", ""}));
  // A world-writable file is refused in elevated mode, while a plain load of the same file still
  // succeeds.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto open = LoadFile(path, true);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().is(secfs::ErrInsecurePath));
  EXPECT_EQ(open.error().message(), "insecure path: " + path + " grants write access to everyone");
  // Not elevated: no check.
  EXPECT_TRUE(LoadFile(path, false));

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Even with mode 0600, a file owned by a user other than root is refused in elevated mode.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto foreign = LoadFile(path, true);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(secfs::ErrInsecurePath));

  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  const std::string link = t / "link.json";
  // A symlink is refused even when it points to a file that passes the other checks.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto linked = LoadFile(link, true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "insecure path: " + link + " is a link or reparse point");
}

// A process saving over and over is killed at random moments: the file is always one of
// the two contents exactly, and the next successful save leaves no temporary file.
TEST(IdentityFile, KilledSaveLeavesOldOrNew) {
  TempDir t;
  const std::string path = t / "agent.json";
  const File a{"https://a.example", "agent-a", std::string(3000, 'a'), "first"};
  // The two keys differ in length, so a torn or partly written file would not equal either byte
  // string.
  const File b{"https://b.example", "agent-b", std::string(9000, 'b'), ""};
  const std::string bytes_a = EncodeFile(a), bytes_b = EncodeFile(b);
  ASSERT_TRUE(a.Save(path, false));

  // A fixed seed makes the series of kill delays the same on every run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) {
        // The child exits with status 3 only if a save fails, so WIFSIGNALED below tells a kill
        // apart from a failed save.
        if (!(i % 2 ? a : b).Save(path, false)) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed to save, status " << status;
    std::string got = slurp(path);
    ASSERT_TRUE(got == bytes_a || got == bytes_b) << "round " << round << ": " << got.size() << " bytes";
  }
  ASSERT_TRUE(b.Save(path, false));
  EXPECT_EQ(slurp(path), bytes_b);
  EXPECT_EQ(t.entries(), (std::set<std::string>{"agent.json"}));
}

}  // namespace
}  // namespace crv::agent
