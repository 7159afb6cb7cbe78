#include "tui/line_editor.h"

#include <gtest/gtest.h>

#include "core/strings.h"
#include "tui/screen.h"
#include "tui/text_cells.h"

namespace tavrune::tui {
namespace {

KeyEvent Ch(const std::string& s) { return KeyEvent{Key::kChar, s}; }
KeyEvent Kk(Key k) { return KeyEvent{k, {}}; }

// Types text character by character (as the key decoder hands it over).
void TypeText(LineEditor& ed, const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = core::MultiByteLength(text, i);
    if (n == 0) n = 1;
    ed.Apply(Ch(text.substr(i, n)));
    i += n;
  }
}

// Shows the cursor as "|" inside the text.
std::string WithCursor(const LineEditor& ed) {
  std::string s = ed.text();
  s.insert(ed.cursor(), "|");
  return s;
}

TEST(LineEditorModel, HangulEditingMovesAndDeletesWholeSyllables) {
  LineEditor ed;
  TypeText(ed, "한글 입력");
  ed.Apply(Kk(Key::kLeft));
  ed.Apply(Kk(Key::kLeft));
  EXPECT_EQ(WithCursor(ed), "한글 |입력");
  ed.Apply(Kk(Key::kBackspace));
  EXPECT_EQ(WithCursor(ed), "한글|입력");
  TypeText(ed, "을 ");
  ed.Apply(Kk(Key::kDelete));
  EXPECT_EQ(WithCursor(ed), "한글을 |력");
  ed.Apply(Kk(Key::kHome));
  ed.Apply(Kk(Key::kDelete));
  EXPECT_EQ(WithCursor(ed), "|글을 력");
  ed.Apply(Kk(Key::kWordRight));
  EXPECT_EQ(WithCursor(ed), "글을| 력");
  ed.Apply(Kk(Key::kEnd));
  ed.Apply(Kk(Key::kWordLeft));
  EXPECT_EQ(WithCursor(ed), "글을 |력");
  ed.Apply(Kk(Key::kDeleteWordBack));
  EXPECT_EQ(WithCursor(ed), "|력");
  EXPECT_EQ(ed.Apply(Kk(Key::kEnter)), LineEditor::Result::kSubmit);
}

TEST(LineEditorModel, CombiningMarksEmojiAndConjoiningJamoAreOneCharacter) {
  struct Case {
    std::string text;   // ends with the character under test
    std::string before; // what is left after one Backspace
    int width;          // columns of the last character
  };
  const std::vector<Case> cases = {
      {"ae\xCC\x81", "a", 1},                                  // e + combining acute
      {"a\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "a", 2},       // 한 as three conjoining letters
      {"a😀", "a", 2},
      {"a👩\xE2\x80\x8D💻", "a", 2},                            // a ZWJ sequence
      {"a\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7", "a", 1},           // a flag: two regional indicators
  };
  for (const auto& c : cases) {
    LineEditor ed;
    TypeText(ed, c.text);
    std::size_t start = PrevCluster(ed.text(), ed.text().size());
    EXPECT_EQ(ClusterWidth(std::string_view(ed.text()).substr(start)), c.width) << c.text;
    ed.Apply(Kk(Key::kLeft));
    EXPECT_EQ(ed.cursor(), 1u) << c.text;
    ed.Apply(Kk(Key::kRight));
    ed.Apply(Kk(Key::kBackspace));
    EXPECT_EQ(ed.text(), c.before) << c.text;
  }
}

TEST(LineEditorModel, ControlsOtherThanEditingKeys) {
  LineEditor ed;
  EXPECT_EQ(ed.Apply(Kk(Key::kEndOfInput)), LineEditor::Result::kEndOfInput);
  TypeText(ed, "ab");
  ed.Apply(Kk(Key::kLeft));
  EXPECT_EQ(ed.Apply(Kk(Key::kEndOfInput)), LineEditor::Result::kContinue);  // deletes under the cursor
  EXPECT_EQ(WithCursor(ed), "a|");
  EXPECT_EQ(ed.Apply(Kk(Key::kInterrupt)), LineEditor::Result::kAbort);
  ed.Apply(Kk(Key::kKillToStart));
  EXPECT_EQ(WithCursor(ed), "|");
  TypeText(ed, "xyz");
  ed.Apply(Kk(Key::kHome));
  ed.Apply(Kk(Key::kKillToEnd));
  EXPECT_EQ(WithCursor(ed), "|");
}

TEST(LineEditorModel, MultiLineEntriesAndHistory) {
  LineEditor ed;
  ed.AddHistory("first");
  ed.AddHistory("둘째 줄\n셋째 줄");
  ed.AddHistory("둘째 줄\n셋째 줄");  // equal to the newest: not added
  EXPECT_EQ(ed.history().size(), 2u);

  TypeText(ed, "draft");
  ed.Apply(Kk(Key::kUp));
  EXPECT_EQ(WithCursor(ed), "둘째 줄\n셋째 줄|");
  // Up inside a multi-line entry moves between its lines first, by column.
  ed.Apply(Kk(Key::kLeft));
  ed.Apply(Kk(Key::kUp));
  EXPECT_EQ(WithCursor(ed), "둘째 |줄\n셋째 줄");
  ed.Apply(Kk(Key::kUp));
  EXPECT_EQ(WithCursor(ed), "first|");
  ed.Apply(Kk(Key::kUp));  // nothing older
  EXPECT_EQ(ed.text(), "first");
  ed.Apply(Kk(Key::kDown));
  ed.Apply(Kk(Key::kDown));
  ed.Apply(Kk(Key::kDown));
  EXPECT_EQ(WithCursor(ed), "draft|");

  ed.Apply(Kk(Key::kNewline));
  TypeText(ed, "더");
  EXPECT_EQ(ed.text(), "draft\n더");

  for (int i = 0; i < 1005; ++i) ed.AddHistory("e" + std::to_string(i));
  EXPECT_EQ(ed.history().size(), LineEditor::kHistoryMax);
  EXPECT_EQ(ed.history().front(), "e5");
}

TEST(LineEditorModel, PasteWithLineBreaksSubmitsAndTabCompletes) {
  LineEditor ed;
  TypeText(ed, ">");
  EXPECT_EQ(ed.Apply(KeyEvent{Key::kPaste, "한 줄"}), LineEditor::Result::kContinue);
  EXPECT_EQ(ed.Apply(KeyEvent{Key::kPaste, "a\r\nb\rc\td\x07"}), LineEditor::Result::kSubmit);
  EXPECT_EQ(ed.text(), ">한 줄a\nb\nc    d");
  EXPECT_TRUE(ed.submitted_by_paste());

  ed.Reset();
  ed.SetCompleter([](const std::string& line, std::size_t pos) {
    Completion c;
    c.head = line.substr(0, 1);
    c.tail = line.substr(pos);
    c.candidates = line[1] == 'h' ? std::vector<std::string>{"help"} : std::vector<std::string>{"한글a", "한글b"};
    return c;
  });
  TypeText(ed, "/h");
  ed.Apply(Kk(Key::kTab));
  EXPECT_EQ(WithCursor(ed), "/help|");
  ed.Reset("/x");
  ed.Apply(Kk(Key::kTab));
  EXPECT_EQ(WithCursor(ed), "/한글|");
  EXPECT_EQ(ed.listed(), (std::vector<std::string>{"한글a", "한글b"}));
  ed.Apply(Ch("a"));
  EXPECT_TRUE(ed.listed().empty());
}

TEST(EntryLayout, WrapsAtTheWidthWithWideCharactersWhole) {
  // Prompt of 2 columns; width 10. "가나다라" fills 2+8; the next syllable starts row 2.
  auto l = LayoutEntry("> ", "  ", "가나다라마", std::string("가나다라마").size(), 10);
  EXPECT_EQ(l.rows, (std::vector<std::string>{"> 가나다라", "마"}));
  EXPECT_EQ(l.widths, (std::vector<int>{10, 2}));
  EXPECT_EQ(l.cursor_row, 1);
  EXPECT_EQ(l.cursor_col, 2);
  // Width 9: a wide character does not split over the last column.
  l = LayoutEntry("> ", "  ", "가나다라", 0, 9);
  EXPECT_EQ(l.rows, (std::vector<std::string>{"> 가나다", "라"}));
  EXPECT_EQ(l.cursor_col, 2);
  // A full row with the cursor at the end: the cursor opens the next row.
  l = LayoutEntry("> ", "  ", "가나다라", std::string("가나다라").size(), 10);
  EXPECT_EQ(l.rows, (std::vector<std::string>{"> 가나다라", ""}));
  EXPECT_EQ(l.cursor_row, 1);
  EXPECT_EQ(l.cursor_col, 0);
  // Line breaks start a continuation row; a combining mark adds no column.
  l = LayoutEntry("> ", "  ", "ab\ne\xCC\x81x", 3, 10);
  EXPECT_EQ(l.rows, (std::vector<std::string>{"> ab", "  e\xCC\x81x"}));
  EXPECT_EQ(l.widths, (std::vector<int>{4, 4}));
  EXPECT_EQ(l.cursor_row, 1);
  EXPECT_EQ(l.cursor_col, 2);
}

TEST(EntryLayout, SixtySyllablesWrapWhereTheTerminalDoes) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "가";
  auto l = LayoutEntry("› ", "  ", text, text.size(), 40);
  // 2 + 19*2 = 40 columns on the first row, then 20 per row.
  ASSERT_EQ(l.rows.size(), 4u);
  EXPECT_EQ(l.widths, (std::vector<int>{40, 40, 40, 2}));
  EXPECT_EQ(l.cursor_row, 3);
  EXPECT_EQ(l.cursor_col, 2);
}

// Applies the bytes a Screen writes to a small model of a terminal (cursor moves, erases,
// line feeds, text with wide characters), so redraws are checked by what ends up visible.
class FakeTerm {
 public:
  explicit FakeTerm(int width) : width_(width) { grid_.assign(1, Row()); }
  void Write(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == '\r') {
        col_ = 0;
        pending_ = false;
        ++i;
      } else if (s[i] == '\n') {
        ++row_;
        pending_ = false;
        if (row_ >= static_cast<int>(grid_.size())) grid_.push_back(Row());
        ++i;
      } else if (s[i] == '\x1b') {
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        int n = j > i + 2 ? std::stoi(s.substr(i + 2, j - i - 2)) : 1;
        switch (s[j]) {
          case 'A': row_ = std::max(0, row_ - n); break;
          case 'B': row_ = std::min(static_cast<int>(grid_.size()) - 1, row_ + n); break;
          case 'C': col_ = std::min(width_ - 1, col_ + n); break;
          case 'D': col_ = std::max(0, col_ - n); break;
          case 'K': for (int c = col_; c < width_; ++c) grid_[row_][c] = " "; break;
          case 'J':
            for (int c = col_; c < width_; ++c) grid_[row_][c] = " ";
            for (std::size_t r = row_ + 1; r < grid_.size(); ++r) grid_[r] = Row();
            break;
        }
        pending_ = false;
        i = j + 1;
      } else {
        std::size_t j = NextCluster(s, i);
        std::string cl = s.substr(i, j - i);
        int w = ClusterWidth(cl);
        if (pending_ || col_ + w > width_) {
          ++row_;
          col_ = 0;
          pending_ = false;
          if (row_ >= static_cast<int>(grid_.size())) grid_.push_back(Row());
        }
        grid_[row_][col_] = cl;
        if (w == 2) grid_[row_][col_ + 1] = "";
        col_ += w;
        if (col_ >= width_) {
          col_ = width_ - 1;
          pending_ = true;
        }
        i = j;
      }
    }
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : grid_) {
      std::string line;
      for (const auto& c : r) line += c;
      out.push_back(std::string(core::TrimRight(line, " ")));
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  int row() const { return row_; }
  int col() const { return col_; }

 private:
  std::vector<std::string> Row() const { return std::vector<std::string>(width_, " "); }
  int width_;
  std::vector<std::vector<std::string>> grid_;
  int row_ = 0, col_ = 0;
  bool pending_ = false;
};

TEST(ScreenRedraw, WritesOnlyWhatChangedAndEndsWhereTheCursorIs) {
  Screen screen;
  FakeTerm term(12);
  LineEditor ed;
  auto draw = [&] {
    std::string out = screen.Update(LayoutEntry("> ", "  ", ed.text(), ed.cursor(), 12));
    term.Write(out);
    return out;
  };
  draw();
  TypeText(ed, "가나다");
  draw();
  // Typing at the end writes the character alone.
  ed.Apply(Ch("라"));
  EXPECT_EQ(draw(), "라");
  ed.Apply(Ch("마"));
  ed.Apply(Ch("바"));  // wraps to the second row
  draw();
  EXPECT_EQ(term.Lines(), (std::vector<std::string>{"> 가나다라마", "바"}));
  EXPECT_EQ(term.row(), 1);
  EXPECT_EQ(term.col(), 2);
  // Editing in the middle redraws from there on, and clears what is left over.
  ed.Apply(Kk(Key::kHome));
  ed.Apply(Kk(Key::kRight));
  ed.Apply(Kk(Key::kDelete));
  ed.Apply(Kk(Key::kDelete));
  draw();
  EXPECT_EQ(term.Lines(), (std::vector<std::string>{"> 가라마바"}));
  EXPECT_EQ(term.row(), 0);
  EXPECT_EQ(term.col(), 4);
  // A multi-line history entry comes back whole over a shorter line.
  ed.AddHistory("첫째\n둘째 줄입니다");
  ed.Apply(Kk(Key::kUp));
  draw();
  EXPECT_EQ(term.Lines(), (std::vector<std::string>{"> 첫째", "  둘째 줄입", "니다"}));
  ed.Reset("x");
  draw();
  EXPECT_EQ(term.Lines(), (std::vector<std::string>{"> x"}));
  term.Write(screen.Finish());
  EXPECT_EQ(term.row(), 1);
  EXPECT_EQ(term.col(), 0);
}

TEST(ScreenRedraw, ResizeCountsRowsAsTheTerminalRewrapsThem) {
  Screen screen;
  std::string text;
  for (int i = 0; i < 30; ++i) text += "가";
  // 62 columns at width 40: rows of 40 and 22, the cursor at the end of the second.
  screen.Update(LayoutEntry("› ", "  ", text, text.size(), 40));
  // At width 20 the first row becomes two rows, and the cursor's row re-wraps too (col 22).
  EXPECT_EQ(screen.Resized(20), "\r\x1b[3A\x1b[J");
  EXPECT_TRUE(screen.empty());
  screen.Update(LayoutEntry("› ", "  ", text, text.size(), 20));
  // Wider again: every row fits, one row above the cursor.
  EXPECT_EQ(screen.Resized(80), "\r\x1b[3A\x1b[J");
}

}  // namespace
}  // namespace tavrune::tui
