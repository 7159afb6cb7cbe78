/*
 * Tests the anchor-based insertion tool: the strict and loose anchor search, re-indentation of an
 * inserted block, and the full insert call against a temporary file. Each case writes a file into
 * a TempTree, adds its path to the arguments, runs the insert and checks the first line of the
 * returned message and the file's new text. The refusal cases run several failing calls against
 * one file and check at the end that its text is unchanged.
 */
#include "tools/insert.h"

#include <gtest/gtest.h>

#include "core/strings.h"
#include "tools/test_tree.h"

namespace tavrune::tools {
namespace {

using testing::TempTree;

TEST(AnchorMatchTest, StrictAndLoose) {
  const std::vector<std::string> lines = {"void Save() {}", "void SaveAll() {}", "x_Save();", "SaveAll(); Save();"};
  EXPECT_EQ(anchorMatch(lines, "Save", true), std::vector<std::size_t>{0});
  EXPECT_EQ(anchorMatch(lines, "Save", false), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(anchorMatch({"SaveAll();"}, "Save", true), std::vector<std::size_t>{});
}

// Each line keeps its own spacing, so "    y();" becomes "\t    y();". An empty line stays empty
// and a trailing newline adds no line. In the second case the first line already carries "  ", so
// a and b keep their columns and only the unindented c gains two spaces.
TEST(ApplyIndentTest, KeepsRelativeIndentation) {
  EXPECT_EQ(applyIndentToBlock("if (x) {\n    y();\n}\n", "\t"), (std::vector<std::string>{"\tif (x) {", "\t    y();", "\t}"}));
  EXPECT_EQ(applyIndentToBlock("  a\n\n    b\nc", "  "), (std::vector<std::string>{"  a", "", "    b", "  c"}));
}

TEST(InsertToolTest, Insertions) {
  struct Case {
    const char* name;
    std::string file;
    Args args;
    bool after;
    std::string want_file;
    // A printf pattern whose %s becomes the temporary file's path before it is compared with the
    // first line of the result.
    std::string want_head;
  };
  // Line numbers in the messages count from 1. A file with CRLF endings gets the inserted lines
  // joined with "\r\n" too. A trailing newline in content adds no empty line. Occurrence 2 picks
  // the second of three equal lines. A negative occurrence falls back to the first match.
  const Case cases[] = {
      {"strict anchor needs no occurrence", "void Save() {\n}\nvoid SaveAll() {\n}\n",
       {{"anchor", "Save"}, {"content", "// saves"}}, false,
       "// saves\nvoid Save() {\n}\nvoid SaveAll() {\n}\n", "before %s [Save] (line 1): +1 lines"},
      {"loose anchor when strict finds nothing", "start\n  SaveAll();\nend", {{"anchor", "Save"}, {"content", "log();"}}, true,
       "start\n  SaveAll();\n  log();\nend", "after %s [Save] (line 2): +1 lines"},
      {"after the last line appends", "a\nb", {{"anchor", "b"}, {"content", "c\n"}}, true, "a\nb\nc",
       "after %s [b] (line 2): +1 lines"},
      {"block indented like a tab-indented anchor", "func f() {\n\tanchor := 1\n}\n",
       {{"anchor", "anchor := 1"}, {"content", "if x {\n    y()\n}"}}, true,
       "func f() {\n\tanchor := 1\n\tif x {\n\t    y()\n\t}\n}\n", "after %s [anchor := 1] (line 2): +3 lines"},
      {"occurrence picks the match", "x = 1\nx = 1\nx = 1\n", {{"anchor", "x"}, {"content", "two"}, {"occurrence", 2}}, true,
       "x = 1\nx = 1\ntwo\nx = 1\n", "after %s [x] (line 2): +1 lines"},
      {"a negative occurrence takes the first", "x\nx\n", {{"anchor", "x"}, {"content", "y"}, {"occurrence", -1}}, false,
       "y\nx\nx\n", "before %s [x] (line 1): +1 lines"},
      {"windows line endings are kept", "a\r\nb\r\n", {{"anchor", "a"}, {"content", "n1\r\nn2"}}, true, "a\r\nn1\r\nn2\r\nb\r\n",
       "after %s [a] (line 1): +2 lines"},
      {"hangul anchor", "첫 줄\n둘째 줄\n", {{"anchor", "둘째"}, {"content", "사이"}}, false, "첫 줄\n사이\n둘째 줄\n",
       "before %s [둘째] (line 2): +1 lines"},
  };
  for (const auto& c : cases) {
    TempTree t;
    std::string path = t.Write("f.txt", c.file);
    // Copied because the path exists only once this case's TempTree has written the file.
    Args args = c.args;
    args["path"] = path;
    std::string result = insertAnchor(core::Background(), args, c.after);
    std::string head = "Inserted " + core::Sprintf(c.want_head.c_str(), path.c_str());
    // Only the first line is compared, since the result goes on with a diff after it.
    EXPECT_EQ(result.substr(0, result.find('\n')), head) << c.name << "\n" << result;
    EXPECT_EQ(t.Read("f.txt"), c.want_file) << c.name;
  }
}

TEST(InsertToolTest, DiffIsPartOfTheResult) {
  TempTree t;
  std::string path = t.Write("f.txt", "a\nb\n");
  // In the diff, b appears removed and added again after new rather than as a plain one-line
  // addition. The trailing newline shows up as a final empty context line.
  EXPECT_EQ(insertAfterFile(core::Background(), Args{{"path", path}, {"anchor", "a"}, {"content", "new"}}),
            "Inserted after " + path + " [a] (line 1): +1 lines\n\n--- a/" + path + "\n+++ b/" + path + "\n a\n-b\n+new\n+b\n \n");
}

TEST(InsertToolTest, RefusalsLeaveTheFileUntouched) {
  TempTree t;
  // Three identical x lines make an anchor of "x" ambiguous unless occurrence picks one.
  const std::string body = "x = 1\nx = 1\nx = 1\nreturn value\n";
  std::string path = t.Write("f.txt", body);
  struct Case {
    Args args;
    std::string want;
  };
  // A missing anchor is echoed in the hint with its newline shown as ↵. Content with extra spaces
  // and a trailing newline still counts as already present next to "return", so it is skipped. A
  // call without content is refused before the file is touched.
  const Case cases[] = {
      {{{"anchor", "x"}, {"content", "y"}, {"occurrence", 4}}, "Error: occurrence 4 out of range (found 3 matches)"},
      {{{"anchor", "x"}, {"content", "y"}},
       "Error: anchor \"x\" matched 3 times in " + path +
           "\n\nHint:\n  - Specify occurrence (1-3) to select which match\n  - Or use a more specific anchor string"},
      {{{"anchor", "missing\nline"}, {"content", "y"}},
       "Error: anchor not found in " + path + "\n\nHint:\n  - Searched for: \"missing↵line\"\n  - Use Read to verify the exact content first"},
      {{{"anchor", "return"}, {"content", "  x = 1  \n"}}, "Skipped " + path + ": content already exists near anchor"},
      {{{"anchor", "return"}}, "Error: path, anchor, and content are required"},
  };
  for (const auto& c : cases) {
    Args args = c.args;
    args["path"] = path;
    EXPECT_EQ(insertAfterFile(core::Background(), args), c.want);
  }
  EXPECT_EQ(insertBeforeFile(core::Background(), Args{{"path", t.Path("no.txt")}, {"anchor", "a"}, {"content", "b"}}),
            "Error: file not found: " + t.Path("no.txt"));
  // None of the refused calls above may have written the file.
  EXPECT_EQ(t.Read("f.txt"), body);
}

}  // namespace
}  // namespace tavrune::tools
