/*
 * Table tests for the path helpers: clean's lexical normalisation, join's cleaned concatenation of
 * any number of parts, and dir, base and is_abs. Each row streams its input on failure so the
 * failing case is named.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

namespace crv {
namespace {

TEST(Path, Clean) {
  // The rows pin down these rules. Empty cleans to ".", and repeated slashes collapse. A ".." that
  // climbs above the root of an absolute path is dropped ("/../x" gives "/x"). At the front of a
  // relative path it is kept ("a/b/../../.." gives ".."). Names that merely contain dots are left
  // alone.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"../a/..", ".."},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/../../b", "/b"},
      {"a/../b/./c/", "b/c"},
      {"/abc/def/../ghi", "/abc/ghi"},
      {"..a/.b", "..a/.b"},
      {"a/...", "a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(path::clean(in), want) << in;
}

TEST(Path, Join) {
  // Joining nothing, or only empty parts, gives "" rather than clean's "."; with other parts
  // present, empty ones add no separator, as "a","","b/" gives "a/b".
  EXPECT_EQ(path::join(), "");
  EXPECT_EQ(path::join("", ""), "");
  EXPECT_EQ(path::join("a", "b"), "a/b");
  EXPECT_EQ(path::join("a", "", "b/"), "a/b");
  EXPECT_EQ(path::join("/etc/", "corvane-relay", "agent.json"), "/etc/corvane-relay/agent.json");
  EXPECT_EQ(path::join("", "/x"), "/x");
  // The joined result is cleaned, so "a/b" plus "../c" gives "a/c".
  EXPECT_EQ(path::join("a/b", "../c"), "a/c");
  const std::string s = "dir";
  EXPECT_EQ(path::join(s, std::string_view("f")), "dir/f");
}

TEST(Path, DirBaseAbs) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/etc/x/agent.json", "/etc/x", "agent.json"},
      {"agent.json", ".", "agent.json"},
      {"", ".", "."},
      {"/", "/", "/"},
      {"/a", "/", "a"},
      {"a/b/", "a/b", "b"},
      {"a//b", "a", "b"},
      {"../x", "..", "x"},
  };
  for (const auto& [in, d, b] : cases) {
    EXPECT_EQ(path::dir(in), d) << in;
    EXPECT_EQ(path::base(in), b) << in;
  }
  EXPECT_TRUE(path::is_abs("/x"));
  EXPECT_FALSE(path::is_abs("x"));
  EXPECT_FALSE(path::is_abs(""));
}

}  // namespace
}  // namespace crv
