/*
 * Lexical path functions: join and dir only assemble a text and then hand it to clean, which does
 * all the normalizing.
 */
#include "base/path.hpp"

namespace crv::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  // out is rebuilt as the cleaned path; e.g. "a/b/../../.." ends as ".." with dotdot 2, so no
  // later ".." can remove it.
  std::size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();  // the separator before the removed element
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // A leading '/' in a later element yields "//", which clean collapses.
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return clean(joined);
}

std::string dir(std::string_view p) {
  const auto i = p.rfind('/');
  // The last separator is kept so that "/x" cleans to "/", not ".".
  return clean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (const auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

bool is_abs(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace crv::path
