#include "cli/entry.hpp"

#include <cstdio>

namespace crv::cli {
int main_entry(int, char**) {
  std::fputs("Usage: corvane-relay-agent <command> [flags]\n", stdout);
  return 0;
}
}  // namespace crv::cli
