// Lexical path operations on '/'-separated paths, without touching the file system:
// the results depend only on the texts.
//
//   clean("a//b/./c/..")  == "a/b"     clean("") == "."     clean("/../x") == "/x"
//   join({"a", "", "b/"}) == "a/b"     join({}) == ""
//   dir("/etc/x/agent.json") == "/etc/x"    dir("agent.json") == "."
//   base("/a/b/") == "b"
//
// Thread safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace crv::path {

// The shortest equivalent path: repeated separators collapsed, "." elements removed,
// "name/.." pairs removed, ".." at the root dropped; "." for an empty result.
std::string clean(std::string_view p);

// The non-empty elements joined with '/' and cleaned; "" when all are empty.
std::string join(std::initializer_list<std::string_view> elems);
template <class... S>
std::string join(const S&... elems) {
  return join({std::string_view(elems)...});
}

// Everything but the last element, cleaned.
std::string dir(std::string_view p);

// The last element, trailing separators ignored; "." for "", "/" for only separators.
std::string base(std::string_view p);

bool is_abs(std::string_view p);

}  // namespace crv::path
