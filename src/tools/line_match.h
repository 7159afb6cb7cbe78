// Line-by-line regular-expression matching over a whole file buffer.
//
// A line is a piece between "\n" characters (a "\r" stays part of its line; the text
// after the last "\n" is a line too, even when empty), and a line matches when the
// expression matches somewhere inside it on its own, so a match never spans lines.
//
// Testing every line separately costs one regex call per line. Instead, the expression
// (in multi-line mode) runs over the whole buffer once; each match found is checked
// against the line it starts in, and the search goes on from the next line. A match
// that stays inside one line is a match of that line; one that crosses a line end is
// rechecked on its line alone. Expressions whose meaning depends on seeing the line as
// the whole text (\A, \z, or turning multi-line mode off) are matched line by line.
//
// When every match must contain one of a few literals (literal_scan.h), neither happens:
// the buffer is scanned for the literals and only the lines that hold one are tested.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/error.h"
#include "tools/literal_scan.h"

namespace tavrune::tools {

class LineMatcher {
 public:
  // expr is the full expression, flags included (e.g. "(?i)foo"). The error message is
  // the regex compiler's.
  static core::Result<LineMatcher> Compile(const std::string& expr);

  // An independent copy for another thread (each keeps its own automaton caches).
  LineMatcher Clone() const;

  // Calls on_line(index, line) for each matching line in order, index counted from 0.
  // on_line returns false to stop early.
  template <class F>
  void ForEach(std::string_view text, F&& on_line) const;

  // Whether the expression matches the single line on its own (the reference meaning).
  bool MatchesLine(std::string_view line) const;

  bool buffer_mode() const { return buffer_ != nullptr; }
  // The literal filter in front of the expression, or null when it has none.
  const MultiLiteralScanner* prefilter() const { return literal_.get(); }

 private:
  LineMatcher() = default;
  static bool NeedsLineMode(const std::string& expr);

  std::string expr_;
  std::shared_ptr<const MultiLiteralScanner> literal_;  // lines without one cannot match
  std::shared_ptr<const re2::RE2> line_;    // the expression itself
  std::shared_ptr<const re2::RE2> buffer_;  // "(?m)" + expression; null in line mode
};

// --- implementation ------------------------------------------------------------------

template <class F>
void LineMatcher::ForEach(std::string_view text, F&& on_line) const {
  const char* base = text.data();
  const std::size_t n = text.size();
  if (literal_) {
    // Only lines holding one of the literals can match: find one, test its line on its own.
    std::size_t pos = 0;         // a line start: the scan goes on from here
    std::size_t line_index = 0;  // the index of the line that starts at pos
    while (pos < n) {
      std::size_t hit = literal_->Find(text, pos);
      if (hit == std::string_view::npos) return;
      std::size_t line_start = hit;
      while (line_start > pos && base[line_start - 1] != '\n') --line_start;
      line_index += CountNewlines(base + pos, line_start - pos);
      const void* nl = std::memchr(base + hit, '\n', n - hit);
      std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
      std::string_view line(base + line_start, line_end - line_start);
      if (MatchesLine(line) && !on_line(line_index, line)) return;
      if (line_end >= n) return;
      pos = line_end + 1;
      line_index += 1;
    }
    return;
  }
  if (!buffer_) {
    std::size_t start = 0;
    for (std::size_t index = 0;; ++index) {
      const void* nl = start < n ? std::memchr(base + start, '\n', n - start) : nullptr;
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
      std::string_view line(base + start, end - start);
      if (MatchesLine(line) && !on_line(index, line)) return;
      if (!nl) return;
      start = end + 1;
    }
  }
  std::size_t pos = 0;         // where the next search starts (always a line start)
  std::size_t line_index = 0;  // index of the line that starts at pos
  while (pos <= n) {
    re2::StringPiece m;
    if (!buffer_->Match(re2::StringPiece(base, n), pos, n, re2::RE2::UNANCHORED, &m, 1)) return;
    std::size_t s = static_cast<std::size_t>(m.data() - base);
    std::size_t e = s + m.size();
    // Move to the line that holds the match start.
    std::size_t line_start = pos;
    while (true) {
      const void* nl = line_start < s ? std::memchr(base + line_start, '\n', s - line_start) : nullptr;
      if (!nl) break;
      line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      ++line_index;
    }
    const void* nl = s < n ? std::memchr(base + s, '\n', n - s) : nullptr;
    std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
    std::string_view line(base + line_start, line_end - line_start);
    // A match inside the line is a match of the line; one that runs over its end (or
    // starts on the "\n" itself) proves nothing, so the line is tested on its own.
    bool hit = e <= line_end || MatchesLine(line);
    if (hit && !on_line(line_index, line)) return;
    if (line_end >= n) return;
    pos = line_end + 1;
    ++line_index;
  }
}

}  // namespace tavrune::tools
