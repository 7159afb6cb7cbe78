/*
 * Tests the report renderer at two levels: whole answers rendered and compared with golden files
 * under testdata, and the single steps (line parsing, display width, wrapping, inline styles,
 * streamed inline styles, tables) checked against expected strings. Golden outputs and styled
 * strings are compared after passing through Visible. The inline tests spell out the exact colour
 * sequences, so any change to the renderer's palette has to be made here as well.
 */
#include "render/markdown.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "render/golden_test_helpers.h"

namespace tavrune::render {
namespace {

using testing::ExpectGolden;
using testing::GoldenFile;
using testing::Visible;

// Each case renders testdata/<name>.md at a width into testdata/<name>.<width>.golden.
TEST(MarkdownGolden, RendersTheReportStyle) {
  struct Case {
    const char* name;
    int width;
  };
  const Case cases[] = {
      {"md_report_spacing", 80}, {"md_headings", 80}, {"md_hangul_wrap", 80}, {"md_hangul_wrap", 40},
      {"md_table", 80},          {"md_fences", 80},   {"md_fences", 30},      {"md_width0", 0},
  };
  // The golden name carries the width, so md_hangul_wrap and md_fences are each checked at two
  // widths. The added "\n" ends every golden file with a newline, since RenderMarkdown returns
  // none.
  for (const auto& c : cases) {
    std::string input = GoldenFile(std::string(c.name) + ".md");
    // An empty input would make the golden comparison say nothing, so the case stops here and
    // names itself.
    ASSERT_FALSE(input.empty()) << c.name;
    std::string out = RenderMarkdown(input, c.width);
    ExpectGolden(std::string(c.name) + "." + std::to_string(c.width) + ".golden", Visible(out) + "\n");
  }
}

TEST(MarkdownGolden, WidthZeroIsEighty) {
  std::string input = GoldenFile("md_width0.md");
  // Both zero and a negative width take the 80-column default.
  EXPECT_EQ(RenderMarkdown(input, 0), RenderMarkdown(input, 80));
  EXPECT_EQ(RenderMarkdown(input, -5), RenderMarkdown(input, 80));
}

// Model text cannot reach the terminal's control functions: every control character but
// newline and tab is a visible stand-in, in prose, items and code blocks alike.
TEST(MarkdownGolden, ControlCharactersBecomeVisible) {
  // The input mixes BEL, OSC sequences ended by BEL, CSI screen sequences, colour codes inside an
  // item, a sequence inside a fenced block, a C1 control in UTF-8 form and CRLF line ends.
  std::string input =
      "bell\a and title \033]0;pwned\a and clear \033[2J\033[H here\n"
      "- item \033[31mred\033[0m\n"
      "```\ncode \033]52;c;Zm9v\a\n```\n"
      "C1 \xc2\x9b" "31m csi\r\nend\r\n";
  std::string out = RenderMarkdown(input, 80);
  ExpectGolden("md_controls.80.golden", Visible(out) + "\n");
  // What is left of ESC is only our own styling: every ESC starts a colour sequence "[...m".
  for (std::size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
    std::size_t j = i + 1;
    ASSERT_LT(j, out.size());
    ASSERT_EQ(out[j], '[');
    ++j;
    while (j < out.size() && (std::isdigit(static_cast<unsigned char>(out[j])) || out[j] == ';')) ++j;
    ASSERT_LT(j, out.size());
    EXPECT_EQ(out[j], 'm') << Visible(out.substr(i, 12));
  }
  // Neither BEL nor the '\r' of the CRLF endings may survive anywhere, the code fence included.
  for (char c : out) {
    EXPECT_FALSE(c == '\a' || c == '\r') << "raw control byte in the output";
  }
}

TEST(MarkdownLines, ParseLineClassifiesMarkers) {
  struct Case {
    const char* line;
    const char* marker;
    const char* content;
    int level;
    int indent;
  };
  // A heading needs one to three '#' and a space, and a further "##" or "-" after it is dropped
  // ("# ## - 점 제목" is level 1). Four '#', or no space, is plain text. '-' or '*' at indent 0 or 3
  // gives "-", at indent 4 or 6 gives "·", and a following "ㅇ" is dropped. A number needs ". "
  // after it, and eleven nines stay plain text. A leading tab counts as no indent.
  const Case cases[] = {
      {"", "", "", 0, 0},
      {"   ", "", "", 0, 3},
      {"  | a | b |", "|", "| a | b |", 0, 2},
      {"```go", "```", "```go", 0, 0},
      {"```", "```", "```", 0, 0},
      {"``", "", "``", 0, 0},
      {"## 1.2. 개요", "##", "개요", 2, 0},
      {"### 2.1 개요", "##", "2.1 개요", 3, 0},
      {"# ## - 점 제목", "##", "점 제목", 1, 0},
      {"#### 넷", "", "#### 넷", 0, 0},
      {"#붙음", "", "#붙음", 0, 0},
      {"ㅇ 항목", "ㅇ", "항목", 0, 0},
      {"  · 점", "·", "점", 0, 2},
      {"    - 깊은 - 대시", "·", "깊은 - 대시", 0, 4},
      {"      * ㅇ 별", "·", "별", 0, 6},
      {"- ㅇ 대시", "-", "대시", 0, 0},
      {"   * 별", "-", "별", 0, 3},
      {"-붙음", "", "-붙음", 0, 0},
      {"12. 열둘", "N.", "열둘", 12, 0},
      {"12.열둘", "", "12.열둘", 0, 0},
      {"99999999999. 너무 큼", "", "99999999999. 너무 큼", 0, 0},
      {"\t- 탭 대시", "-", "탭 대시", 0, 0},
  };
  for (const auto& c : cases) {
    ParsedLine p = parseLine(c.line);
    EXPECT_EQ(p.Marker, c.marker) << c.line;
    EXPECT_EQ(p.Content, c.content) << c.line;
    EXPECT_EQ(p.Level, c.level) << c.line;
    EXPECT_EQ(p.Indent, c.indent) << c.line;
    // Raw keeps the line exactly, indent and tab included.
    EXPECT_EQ(p.Raw, c.line);
  }
}

TEST(MarkdownLines, VisWidthAndWrapping) {
  EXPECT_EQ(visWidth("abc"), 3);
  EXPECT_EQ(visWidth("한글"), 4);
  EXPECT_EQ(visWidth("ㅇ"), 2);
  EXPECT_EQ(visWidth("ㄱ"), 1);  // outside the table: one column
  EXPECT_EQ(visWidth("\033[1m\033[38;2;1;2;3m굵\033[0m"), 2);
  EXPECT_EQ(visWidth("ＡＢ"), 4);
  // An invalid UTF-8 byte counts one column.
  EXPECT_EQ(visWidth("\xff"), 1);

  // Empty text gives the prefix alone, trailing space kept.
  EXPECT_EQ(wrapText("", "  - ", 20), "  - ");
  // Later lines are indented by the prefix's width. "> " is 2 columns, so "aaa bbb" fills 2+7=9
  // and "ccc" goes to the next line under two spaces.
  EXPECT_EQ(wrapText("aaa bbb ccc", "> ", 9), "> aaa bbb\n  ccc");
  // A word wider than the width stays whole.
  EXPECT_EQ(wrapText("x 0123456789abc y", "", 8), "x\n0123456789abc\ny");
  // Hangul counts two columns: "가나다" is 6 wide.
  EXPECT_EQ(wrapText("가나다 라마바 사", "", 13), "가나다 라마바\n사");
  // At width 12, "가나다 라마바" needs 6+1+6=13 columns, so the break comes before 라마바, while "라마바 사"
  // fits in 6+1+2=9.
  EXPECT_EQ(wrapText("가나다 라마바 사", "", 12), "가나다\n라마바 사");
}

TEST(MarkdownLines, InlineStyles) {
  const std::string B = "\033[1m\033[38;2;249;250;251m", C = "\033[38;5;110m", I = "\033[90m", R = "\033[0m";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"**a** and **b**", B + "a" + R + " and " + B + "b" + R},
      {"**not closed", "**not closed"},
      {"****", "****"},
      {"***x**", B + "*x" + R},
      {"`a` `` `b`", C + "a" + R + " `" + C + " " + R + "b`"},
      {"*it* plain", I + "it" + R + " plain"},
      // The characters around a span belong to its match: after "*a* " the next match starts
      // at "b", whose closing star pairs with the next opening one.
      {"*a* *b* *c*", I + "a" + R + " *b" + I + " " + R + "c*"},
      {"x*y*z", "x" + I + "y" + R + "z"},
      {"a ** b", "a ** b"},
      {"**굵은** *기울*", B + "굵은" + R + " " + I + "기울" + R},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(applyInline(c.in)), Visible(c.out)) << c.in;
}

// Unlike applyInline, a single star never gives italics here, and after each styled span `base` is
// sent again. A piece with a lone or fence-like marker stays entirely plain, as in "**a** **b" and
// "``` `a` `".
TEST(MarkdownStream, StylesOnlyCompletePairs) {
  const std::string base = "\033[38;2;156;163;175m";
  const std::string B = "\033[1m\033[38;2;249;250;251m", C = "\033[38;5;110m", R = "\033[0m";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain *not italic*", "plain *not italic*"},
      {"a **b** c", "a " + B + "b" + R + base + " c"},
      {"a **b", "a **b"},
      {"**a** **b", "**a** **b"},
      {"use `x` now", "use " + C + "x" + R + base + " now"},
      {"odd ` tick", "odd ` tick"},
      {"``` `a` `", "``` `a` `"},
      {"**a** and `b`", B + "a" + R + base + " and " + C + "b" + R + base},
      {"", ""},
      {"line\nnext \033]0;t\a", "line\nnext ␛]0;t␇"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(ApplyInlineStream(c.in, base)), Visible(c.out)) << c.in;
}

TEST(MarkdownLines, TableColumnsCountHangulTwice) {
  // Columns are measured in display columns, so the 4-column 이름 sets the first column and its
  // four-character dim rule. Every row is indented by two spaces.
  std::string out = renderTable({"| 이름 | 값 |", "|---|:-:|", "| a | 1 |", "   ", "|"}, 80);
  EXPECT_EQ(Visible(out), Visible("  이름  값\n  \033[2m────\033[0m  \033[2m───\033[0m\n  a     1\n        "));
  // No rows give an empty string.
  EXPECT_EQ(renderTable({}, 80), "");
}

}  // namespace
}  // namespace tavrune::render
