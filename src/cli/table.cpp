/*
 * Buffers text and, on flush, splits it into lines and tab-ended cells, sizes each column over
 * runs of consecutive lines that have a cell in it, and writes the padded text to the stream at
 * once. Nothing reaches the stream before flush, and flush empties the buffer whether or not the
 * write succeeds.
 */
#include "cli/table.hpp"

#include <algorithm>
#include <vector>

namespace crv::cli {

namespace {
constexpr std::size_t kPadding = 2;

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t text_width(std::string_view s) {
  // Counts bytes whose top two bits are not 10, that is ASCII and lead bytes; a two-byte UTF-8
  // character counts once.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct Line {
  std::vector<std::string_view> cells;  // tab-terminated cells
  std::string_view last;                // the unterminated rest
  bool ended = false;                   // a line end followed
};
}  // namespace

Status TableWriter::flush() {
  std::vector<Line> lines;
  std::string_view text = pending_;
  while (!text.empty()) {
    Line line;
    std::size_t nl = text.find('\n');
    std::string_view row = text.substr(0, nl);
    line.ended = nl != std::string_view::npos;
    // Text without a final newline becomes a last line with `ended` false, so no newline is added
    // for it.
    text = line.ended ? text.substr(nl + 1) : std::string_view{};
    std::size_t tab;
    while ((tab = row.find('\t')) != std::string_view::npos) {
      line.cells.push_back(row.substr(0, tab));
      row.remove_prefix(tab + 1);
    }
    line.last = row;
    lines.push_back(line);
  }

  // widths[i][c]: the padded width of column c for line i.
  std::vector<std::vector<std::size_t>> widths(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].cells.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t c = 0; c < lines[i].cells.size(); ++c) {
      // Zero means unsized: every sized cell is at least kPadding wide.
      if (widths[i][c] != 0) continue;  // already sized as part of an earlier run
      std::size_t end = i;
      std::size_t w = 0;
      while (end < lines.size() && c < lines[end].cells.size()) {
        w = std::max(w, text_width(lines[end].cells[c]));
        ++end;
      }
      for (std::size_t k = i; k < end; ++k) widths[k][c] = w + kPadding;
    }
  }

  std::string result;
  result.reserve(pending_.size() * 2);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t c = 0; c < lines[i].cells.size(); ++c) {
      result += lines[i].cells[c];
      // Never underflows: the width is at least this cell's own width plus padding.
      result.append(widths[i][c] - text_width(lines[i].cells[c]), ' ');
    }
    result += lines[i].last;
    if (lines[i].ended) result += '\n';
  }
  pending_.clear();
  out_ << result;
  out_.flush();
  // The stream state is checked after flushing, so a failure from an earlier write also fails
  // here.
  if (!out_) return fail(Error::New("write: table output failed"));
  return {};
}

}  // namespace crv::cli
