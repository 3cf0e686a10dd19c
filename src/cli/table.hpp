// An aligning table writer for command output.
//
// Cells end at tab characters; lines end at "\n". When flushed, every cell that a tab
// ends is padded with blanks to the width of the widest such cell of its column (in
// characters, not bytes) plus two; the last cell of a line is written as it is. A
// column's width is taken over the run of consecutive lines that have a cell in it.
//
// Thread safety: one writer belongs to one thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace crv::cli {

class TableWriter {
 public:
  explicit TableWriter(std::ostream& out) : out_(out) {}
  void write(std::string_view text) { pending_ += text; }
  // Writes the aligned table; the stream's failure is the error.
  Status flush();

 private:
  std::ostream& out_;
  std::string pending_;
};

}  // namespace crv::cli
