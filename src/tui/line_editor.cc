/*
 * Applies key events to a UTF-8 entry whose cursor is a byte offset into text_, and lays the entry
 * out as screen rows. Apply is the single entry point: it dispatches each key to a helper, and
 * most moves and deletes step by whole clusters through NextCluster and PrevCluster. Up and Down
 * move between lines of a multi-line entry first and only then browse history, which keeps the
 * typed entry in draft_. LayoutEntry is independent of the editor's state and takes the text,
 * cursor and Tab listing from it.
 */
#include "tui/line_editor.h"

#include <algorithm>

#include "core/strings.h"
#include "tui/text_cells.h"

namespace tavrune::tui {

namespace {

// Every byte from 0x80 up counts, lead and continuation bytes alike, so word moves and stops never
// land inside a multi-byte character.
bool IsWordByte(unsigned char c) {
  if (c >= 0x80) return true;  // letters of other scripts (Hangul among them)
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A paste's text as the entry takes it: line breaks as "\n", tabs as blanks, other control
// characters dropped.
std::string CleanPaste(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A "\r\n" pair yields one break, and a lone "\r" also yields one: "a\r\nb\rc" becomes
    // "a\nb\nc".
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.push_back('\n');
    } else if (c == '\t') {
      out.append("    ");
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::size_t LineStart(std::string_view t, std::size_t pos) {
  if (pos == 0) return 0;
  // Searching from pos - 1 means a cursor just after a "\n" is at its line's start: in "ab\ncd",
  // pos 3 finds the break at 2 and returns 3.
  std::size_t nl = t.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::size_t LineEnd(std::string_view t, std::size_t pos) {
  std::size_t nl = t.find('\n', pos);
  return nl == std::string_view::npos ? t.size() : nl;
}

// Columns from the line start to pos.
int ColumnOf(std::string_view t, std::size_t start, std::size_t pos) {
  int col = 0;
  for (std::size_t i = start; i < pos;) {
    std::size_t j = NextCluster(t, i);
    col += ClusterWidth(t.substr(i, j - i));
    i = j;
  }
  return col;
}

// The position in the line [start, end) nearest to column col (not past it).
std::size_t AtColumn(std::string_view t, std::size_t start, std::size_t end, int col) {
  int c = 0;
  std::size_t i = start;
  while (i < end) {
    std::size_t j = NextCluster(t, i);
    int w = ClusterWidth(t.substr(i, j - i));
    // A cluster that would pass col is not entered: col 3 over "가나" (2 columns each) stops before
    // 나.
    if (c + w > col) break;
    c += w;
    i = j;
  }
  return i;
}

std::string CommonPrefix(const std::vector<std::string>& v) {
  if (v.empty()) return {};
  std::string p = v.front();
  for (const auto& s : v) {
    std::size_t n = 0;
    while (n < p.size() && n < s.size() && p[n] == s[n]) ++n;
    p.resize(n);
  }
  // Never end inside a character.
  return std::string(core::TruncateUTF8(p, p.size()));
}

}  // namespace

void LineEditor::Reset(std::string_view text) {
  text_.assign(text);
  cursor_ = text_.size();
  // History is kept; only the browsing position, saved draft, Tab listing and paste flag are
  // reset.
  hist_pos_ = history_.size();
  draft_.clear();
  listed_.clear();
  by_paste_ = false;
}

void LineEditor::AddHistory(std::string entry) {
  if (entry.empty()) return;
  // Only a repeat of the newest entry is skipped; equal older entries stay.
  if (!history_.empty() && history_.back() == entry) return;
  history_.push_back(std::move(entry));
  while (history_.size() > kHistoryMax) history_.pop_front();
  hist_pos_ = history_.size();
}

void LineEditor::Insert(std::string_view s) {
  text_.insert(cursor_, s);
  cursor_ += s.size();
}

void LineEditor::HistoryMove(int delta) {
  if (delta < 0) {
    if (hist_pos_ == 0) return;
    if (hist_pos_ == history_.size()) draft_ = text_;
    --hist_pos_;
  } else {
    if (hist_pos_ >= history_.size()) return;
    ++hist_pos_;
  }
  text_ = hist_pos_ == history_.size() ? draft_ : history_[hist_pos_];
  cursor_ = text_.size();
}

bool LineEditor::LineUp() {
  std::size_t start = LineStart(text_, cursor_);
  // False on the first line lets Apply fall back to history.
  if (start == 0) return false;
  int col = ColumnOf(text_, start, cursor_);
  std::size_t prev_start = LineStart(text_, start - 1);
  // The previous line is [prev_start, start - 1), so the target stops before its "\n"; the column
  // is kept in display columns, not bytes.
  cursor_ = AtColumn(text_, prev_start, start - 1, col);
  return true;
}

bool LineEditor::LineDown() {
  std::size_t end = LineEnd(text_, cursor_);
  if (end == text_.size()) return false;
  int col = ColumnOf(text_, LineStart(text_, cursor_), cursor_);
  // end is the "\n" ending the cursor's line, so the next line starts at end + 1.
  cursor_ = AtColumn(text_, end + 1, LineEnd(text_, end + 1), col);
  return true;
}

void LineEditor::Complete() {
  if (!completer_) return;
  Completion c = completer_(text_, cursor_);
  if (c.candidates.empty()) return;
  // A single candidate replaces the word whole; several give only their common prefix and are kept
  // in listed_ for LayoutEntry to show below the entry.
  std::string word = c.candidates.size() == 1 ? c.candidates.front() : CommonPrefix(c.candidates);
  if (c.candidates.size() > 1) listed_ = c.candidates;
  text_ = c.head + word + c.tail;
  cursor_ = c.head.size() + word.size();
}

LineEditor::Result LineEditor::Apply(const KeyEvent& ev) {
  // Any key but Tab drops the listing, so it is shown only until the next key.
  if (ev.key != Key::kTab) listed_.clear();
  switch (ev.key) {
    case Key::kChar: {
      // A typed control character (from a record with an odd code) is not text.
      if (ev.text.empty() || static_cast<unsigned char>(ev.text[0]) < 0x20) break;
      Insert(ev.text);
      break;
    }
    case Key::kPaste: {
      std::string clean = CleanPaste(ev.text);
      Insert(clean);
      // The paste is inserted at the cursor before the entry is submitted.
      if (clean.find('\n') != std::string::npos) {
        by_paste_ = true;
        return Result::kSubmit;
      }
      break;
    }
    case Key::kEnter: return Result::kSubmit;
    case Key::kNewline: Insert("\n"); break;
    case Key::kTab: Complete(); break;
    case Key::kBackspace:
      if (cursor_ > 0) {
        std::size_t p = PrevCluster(text_, cursor_);
        text_.erase(p, cursor_ - p);
        cursor_ = p;
      }
      break;
    case Key::kDelete:
      if (cursor_ < text_.size()) text_.erase(cursor_, NextCluster(text_, cursor_) - cursor_);
      break;
    case Key::kLeft: cursor_ = PrevCluster(text_, cursor_); break;
    case Key::kRight: cursor_ = NextCluster(text_, cursor_); break;
    case Key::kHome: cursor_ = LineStart(text_, cursor_); break;
    case Key::kEnd: cursor_ = LineEnd(text_, cursor_); break;
    case Key::kUp:
    case Key::kPageUp:
      // PageUp always browses history; Up does only from the entry's first line.
      if (ev.key == Key::kPageUp || !LineUp()) HistoryMove(-1);
      break;
    case Key::kDown:
    case Key::kPageDown:
      if (ev.key == Key::kPageDown || !LineDown()) HistoryMove(+1);
      break;
    case Key::kWordLeft: {
      std::size_t p = cursor_;
      while (p > 0 && !IsWordByte(static_cast<unsigned char>(text_[p - 1]))) --p;
      while (p > 0 && IsWordByte(static_cast<unsigned char>(text_[p - 1]))) --p;
      cursor_ = p;
      break;
    }
    case Key::kWordRight: {
      std::size_t p = cursor_;
      while (p < text_.size() && !IsWordByte(static_cast<unsigned char>(text_[p]))) ++p;
      while (p < text_.size() && IsWordByte(static_cast<unsigned char>(text_[p]))) ++p;
      cursor_ = p;
      break;
    }
    case Key::kDeleteWordBack: {
      std::size_t p = cursor_;
      while (p > 0 && text_[p - 1] == ' ') --p;
      while (p > 0 && text_[p - 1] != ' ' && text_[p - 1] != '\n') --p;
      text_.erase(p, cursor_ - p);
      cursor_ = p;
      break;
    }
    case Key::kKillToEnd: text_.erase(cursor_, LineEnd(text_, cursor_) - cursor_); break;
    case Key::kKillToStart: {
      std::size_t s = LineStart(text_, cursor_);
      text_.erase(s, cursor_ - s);
      cursor_ = s;
      break;
    }
    case Key::kInterrupt: return Result::kAbort;
    case Key::kEndOfInput:
      // Only an empty entry ends input; otherwise the key deletes the cluster under the cursor, as
      // Delete does.
      if (text_.empty()) return Result::kEndOfInput;
      if (cursor_ < text_.size()) text_.erase(cursor_, NextCluster(text_, cursor_) - cursor_);
      break;
    case Key::kBackTab:
    case Key::kEscape:
    case Key::kClearScreen:
    case Key::kResize: break;
  }
  return Result::kContinue;
}

Layout LayoutEntry(std::string_view prompt, std::string_view cont, std::string_view text, std::size_t cursor,
                   int width, const std::vector<std::string>& listed) {
  if (width < 4) width = 4;
  Layout l;
  l.width = width;
  std::string row(prompt);
  int col = core::DisplayWidth(prompt);
  // Closes the current row with its width; line breaks open the next row with cont, wraps with "".
  auto new_row = [&](std::string_view start) {
    l.rows.push_back(std::move(row));
    l.widths.push_back(col);
    row.assign(start);
    col = core::DisplayWidth(start);
  };
  bool placed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      // A cursor on a "\n" sits at the end of the row that break closes.
      if (i == cursor) {
        l.cursor_row = static_cast<int>(l.rows.size());
        l.cursor_col = col;
        placed = true;
      }
      new_row(cont);
      ++i;
      continue;
    }
    std::size_t j = NextCluster(text, i);
    std::string_view cl = text.substr(i, j - i);
    int w = ClusterWidth(cl);
    // Wraps before the cluster that would pass width: prompt 2, width 9, "가나다" reaches 8, 라 would
    // reach 10 and opens row 2.
    if (col + w > width) new_row("");
    if (i == cursor) {
      l.cursor_row = static_cast<int>(l.rows.size());
      l.cursor_col = col;
      placed = true;
    }
    row.append(cl);
    col += w;
    i = j;
  }
  if (!placed) {
    // A cursor at the end of a full row opens an empty row, as a terminal does after writing the
    // last column.
    if (col >= width) new_row("");
    l.cursor_row = static_cast<int>(l.rows.size());
    l.cursor_col = col;
  }
  l.rows.push_back(std::move(row));
  l.widths.push_back(col);
  // Candidates of an ambiguous Tab, below the entry, as many as fit in a row each.
  std::string line;
  int lw = 0;
  for (const auto& c : listed) {
    int w = core::DisplayWidth(c);
    // Candidates are joined by two blanks; the next one that would pass width closes the row
    // first.
    if (lw > 0 && lw + 2 + w > width) {
      l.rows.push_back(std::move(line));
      l.widths.push_back(lw);
      line.clear();
      lw = 0;
    }
    if (w > width) continue;  // too wide for any row
    if (lw > 0) {
      line += "  ";
      lw += 2;
    }
    line += c;
    lw += w;
  }
  if (lw > 0) {
    l.rows.push_back(std::move(line));
    l.widths.push_back(lw);
  }
  return l;
}

}  // namespace tavrune::tui
