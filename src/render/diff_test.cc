/*
 * Tests the diff module from the outside. It checks Summary's wording and the ranges and line
 * numbers of ComputePatch hunks. It checks the width-aware helpers that wrap, measure and expand
 * tabs. It compares the output of Render and Preview with golden files, storing the colour and
 * plain views of each case together and checking that plain lines hold no escape byte. Golden
 * tests install a HighlightHelper before each test and remove it afterwards. The last test checks
 * that control characters in file contents come out as visible symbols in both the diff and the
 * preview.
 */
#include "render/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/strings.h"
#include "render/golden_test_helpers.h"
#include "render/highlight.h"

namespace tavrune::render {
namespace {

using testing::ExpectGolden;
using testing::Visible;

std::string numbered(const std::string& word, int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += word + " " + std::to_string(i) + "\n";
  return s;
}

TEST(DiffPatch, SummaryCounts) {
  // Each hunk gets one context line besides the counted ones. lines(0, 0) therefore holds only
  // context and must still read "No changes".
  auto lines = [](int added, int removed) {
    Hunk h;
    for (int i = 0; i < added; ++i) h.Lines.push_back({'+', "x", 0, i + 1});
    for (int i = 0; i < removed; ++i) h.Lines.push_back({'-', "x", i + 1, 0});
    h.Lines.push_back({' ', "ctx", 1, 1});
    return std::vector<Hunk>{h};
  };
  EXPECT_EQ(Summary({}), "No changes");
  EXPECT_EQ(Summary(lines(0, 0)), "No changes");
  EXPECT_EQ(Summary(lines(1, 0)), "Added 1 line");
  EXPECT_EQ(Summary(lines(2, 0)), "Added 2 lines");
  EXPECT_EQ(Summary(lines(0, 1)), "Removed 1 line");
  EXPECT_EQ(Summary(lines(3, 1)), "Added 3 lines, removed 1 line");
}

TEST(DiffPatch, EqualTextsAndOneChangedLine) {
  std::string text = numbered("line", 1, 100);
  EXPECT_TRUE(ComputePatch(text, text, 3).empty());
  EXPECT_TRUE(ComputePatch("", "", 3).empty());

  std::string changed = numbered("line", 1, 49) + "changed\n" + numbered("line", 51, 100);
  auto hunks = ComputePatch(text, changed, 3);
  ASSERT_EQ(hunks.size(), 1u);
  const Hunk& h = hunks[0];
  EXPECT_EQ(h.OldStart, 47);
  EXPECT_EQ(h.OldLines, 7);
  EXPECT_EQ(h.NewStart, 47);
  EXPECT_EQ(h.NewLines, 7);
  ASSERT_EQ(h.Lines.size(), 8u);
  EXPECT_EQ(h.Lines[0].Kind, ' ');
  EXPECT_EQ(h.Lines[0].OldLineNo, 47);
  EXPECT_EQ(h.Lines[0].NewLineNo, 47);
  EXPECT_EQ(h.Lines[3].Kind, '-');
  EXPECT_EQ(h.Lines[3].Content, "line 50");
  EXPECT_EQ(h.Lines[3].OldLineNo, 50);
  EXPECT_EQ(h.Lines[3].NewLineNo, 0);
  EXPECT_EQ(h.Lines[4].Kind, '+');
  EXPECT_EQ(h.Lines[4].Content, "changed");
  EXPECT_EQ(h.Lines[4].OldLineNo, 0);
  EXPECT_EQ(h.Lines[4].NewLineNo, 50);
  EXPECT_EQ(h.Lines[7].OldLineNo, 53);
  EXPECT_EQ(Summary(hunks), "Added 1 line, removed 1 line");

  // Context 0 or less means 3.
  auto zero = ComputePatch(text, changed, 0);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].OldLines, 7);
  // A new final newline is one more (empty) line.
  auto nl = ComputePatch("a\nb", "a\nb\n", 3);
  ASSERT_EQ(nl.size(), 1u);
  EXPECT_EQ(Summary(nl), "Added 1 line");
}

TEST(DiffView, WrapPlainBodyCutsByDisplayWidth) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> pieces;
  };
  // Width 0 does not wrap. Hangul syllables take two columns, so width 5 fits two per piece. "a가"
  // at width 2 breaks before 가 because it would need 3 columns. A character wider than the width
  // still forms its own piece. Escape sequences take no columns and stay attached to their
  // neighbouring text.
  const std::vector<Case> cases = {
      {"abcdef", 0, {"abcdef"}},
      {"abcdef", 6, {"abcdef"}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"가나다라", 5, {"가나", "다라"}},
      {"a가", 2, {"a", "가"}},
      {"가", 1, {"가"}},                                   // a piece is never empty
      {"e\xcc\x81" "e\xcc\x81" "e", 2, {"e\xcc\x81" "e\xcc\x81", "e"}},  // combining marks count nothing
      {"\033[31mabcd\033[0m", 2, {"\033[31mab", "cd\033[0m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrapPlainBody(c.text, c.width), c.pieces) << c.text << " at " << c.width;
  // 한 takes 2 columns and a takes 1, giving 3; the colour sequences add nothing.
  EXPECT_EQ(visibleWidth("\033[38;5;81m한a\033[39m"), 3);
  // Each tab in this input comes out as four spaces.
  EXPECT_EQ(expandTabs("\ta\tb"), "    a    b");
}

// Both renderings of one case in one golden file.
void expectViews(const std::string& name, const std::vector<std::string>& colour,
                 const std::vector<std::string>& plain) {
  // Visible makes the colour view's escapes readable in the golden file, and the separator line
  // divides the two views.
  ExpectGolden(name, Visible(core::Join(colour, "\n")) + "\n---- no colour ----\n" + core::Join(plain, "\n") + "\n");
  for (const auto& l : plain) EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
}

class DiffGolden : public ::testing::Test {
 protected:
  // No helper: previews are not highlighted here.
  void SetUp() override {
    UseHighlightHelper(std::make_shared<HighlightHelper>("", std::chrono::milliseconds(100)));
  }
  // Clearing the helper keeps it from reaching tests that run later.
  void TearDown() override { UseHighlightHelper(nullptr); }

  // Takes the options by value and changes only noColor, so both views of a case share every other
  // setting.
  static std::vector<std::string> render(const std::vector<Hunk>& hunks, RenderOptions o, bool noColor) {
    o.noColor = noColor;
    return Render(hunks, o);
  }
};

TEST_F(DiffGolden, LongHunkKeepsItsEnds) {
  // Without final newlines: no common empty last line, so 30 removed and 30 added lines.
  std::string oldText = numbered("old", 1, 30), newText = numbered("new", 1, 30);
  // Dropping the final newlines leaves no common empty last line, as the comment above expects.
  oldText.pop_back();
  newText.pop_back();
  auto hunks = ComputePatch(oldText, newText, 3);
  ASSERT_EQ(hunks.size(), 1u);
  // 60 lines exceed maxHunkLines 40, so the golden file records how the hunk is cut.
  ASSERT_EQ(hunks[0].Lines.size(), 60u);
  RenderOptions o;
  o.maxHunkLines = 40;
  o.maxHunks = 4;
  o.indent = "     ";
  expectViews("diff_hunk60_max40.golden", render(hunks, o, false), render(hunks, o, true));
}

TEST_F(DiffGolden, SixHunksShowFour) {
  std::string oldText = numbered("line", 1, 200), newText;
  for (int i = 1; i <= 200; ++i) newText += (i % 30 == 10 && i < 170 ? "edited " : "line ") + std::to_string(i) + "\n";
  auto hunks = ComputePatch(oldText, newText, 3);
  ASSERT_EQ(hunks.size(), 6u);
  RenderOptions o;
  o.maxHunkLines = 40;
  o.maxHunks = 4;
  o.indent = "     ";
  expectViews("diff_six_hunks_max4.golden", render(hunks, o, false), render(hunks, o, true));
}

TEST_F(DiffGolden, WrappedContextLosesHighlightAndAddedLinesStayGreen) {
  // Over 90 characters plus a tab, far wider than width 50, so this context line must wrap.
  std::string longContext = "const std::string context = \"" + std::string(90, 'c') + "\";\tend";
  std::string oldText = "int a = 1;\n" + longContext + "\nint b = 2;\nint c = 3;\n";
  std::string longAdded = "added = \"" + std::string(40, 'x') + "가나다라마바사아자차카타파하\" + 한글;";
  std::string newText = "int a = 1;\n" + longContext + "\nint b = 20;\n" + longAdded + "\nint c = 3;\n";
  auto hunks = ComputePatch(oldText, newText, 3);
  RenderOptions o;
  o.indent = "     ";
  o.width = 50;
  o.path = "x.cc";
  // Stand-in highlighting of the new text.
  for (const auto& l : splitLines(newText)) o.highlighted.push_back("\033[38;5;81m" + l + "\033[39m");
  auto colour = render(hunks, o, false);
  expectViews("diff_wrapped_context.golden", colour, render(hunks, o, true));
  // Every piece of the long added line is green on its own.
  int green = 0;
  for (const auto& l : colour) {
    if (l.find("\033[32m") != std::string::npos) {
      ++green;
      EXPECT_TRUE(core::EndsWith(l, "\033[0m")) << Visible(l);
    }
  }
  EXPECT_GE(green, 3);
}

TEST_F(DiffGolden, PreviewCutsAndWraps) {
  std::string text;
  for (int i = 1; i <= 45; ++i) {
    text += i == 3 ? "\tline with a tab and a long tail " + std::string(50, 't') : "line " + std::to_string(i);
    text += "\n";
  }
  expectViews("diff_preview45.golden", Preview(text, 30, "     ", false, "notes.txt", 40),
              Preview(text, 30, "     ", true, "notes.txt", 40));
  expectViews("diff_preview_empty.golden", Preview("", 30, "     ", false, "new.txt", 80),
              Preview("", 30, "     ", true, "new.txt", 80));
  // All lines when maxLines is 0 or not smaller than their number.
  EXPECT_EQ(Preview(text, 0, "", true, "", 0).size(), 45u);
  EXPECT_EQ(Preview(text, 45, "", true, "", 0).size(), 45u);
  // With 44 of 45 lines kept, the last output line is the marker for the one line cut.
  EXPECT_EQ(Preview(text, 44, "", true, "", 0).back(), "... (1 more lines)");
}

// File contents cannot reach the terminal's control functions through a diff or preview.
TEST_F(DiffGolden, ControlCharactersBecomeVisible) {
  std::string oldText = "keep\nold\n";
  // The new line carries a window-title OSC ended by BEL, a clear-screen CSI, the two-byte UTF-8
  // C1 CSI character and a carriage return before the newline.
  std::string newText = "keep\n\033]0;title\a\033[2J new \xc2\x9b" "1m\r\n";
  RenderOptions o;
  o.indent = "  ";
  auto lines = render(ComputePatch(oldText, newText, 3), o, false);
  auto preview = Preview(newText, 30, "  ", false, "", 0);
  lines.insert(lines.end(), preview.begin(), preview.end());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\a'), std::string::npos);
    EXPECT_EQ(l.find("\x1b]"), std::string::npos);
    EXPECT_EQ(l.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(l.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(l.find('\r'), std::string::npos);
  }
  // ESC must appear as ␛, BEL as ␇ and the C1 CSI as ␦, with the text between them kept as it is.
  EXPECT_NE(core::Join(lines, "\n").find("␛]0;title␇␛[2J new ␦1m"), std::string::npos) << Visible(core::Join(lines, "\n"));
}

}  // namespace
}  // namespace tavrune::render
