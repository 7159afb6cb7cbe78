/*
 * Tests Repair end to end over a table of pages, then the helpers one at a time, then the
 * diagnostic lines that RepairJS writes for each repaired block. The table test discards
 * diagnostics first so that the repair messages go nowhere. LogsRepairs installs a capturing sink
 * and sets discarding again before checking the captured lines.
 */
#include "tools/htmlfix.h"

#include <gtest/gtest.h>

#include "diag/log.h"

namespace tavrune::tools {
namespace {

TEST(HtmlRepairTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In "stray tag closes the open block" the "</div>" inside "if (ok) {" becomes "}", even though
  // a real "}" follows, giving two. "</SCRIPT>" is found because the closing search ignores case.
  // The unbalanced quote keeps the rest of the script inside a string, so the tag stays.
  const Case cases[] = {
      {"escaped page gets real lines", "<p>a</p>\\n<p>b</p>", "<p>a</p>\n<p>b</p>"},
      {"escapes inside script strings too, on an escaped page",
       "<script>var s = 'a\\nb';</script>", "<script>var s = 'a\nb';</script>"},
      {"tabs and the lost backslash", "<ul>\\t<li>x</li>-->n<p>", "<ul>\t<li>x</li>-->\n<p>"},
      {"a page with real lines keeps its escapes", "<script>\nconst parts = s.split('\\n');\n</script>",
       "<script>\nconst parts = s.split('\\n');\n</script>"},
      {"stray tag closes the open block",
       "<script>\nif (ok) {\n  run();\n</div>\n}\n</script>",
       "<script>\nif (ok) {\n  run();\n}\n}\n</script>"},
      {"stray tag outside any block is dropped", "<script>\nrun();</span >\n</script>", "<script>\nrun();\n</script>"},
      {"tag inside a string stays", "<script>\nvar h = '</div>';\n</script>", "<script>\nvar h = '</div>';\n</script>"},
      {"tag inside a comment stays", "<script>\n// </div>\n/* </p> */\n</script>", "<script>\n// </div>\n/* </p> */\n</script>"},
      {"external script untouched", "<script src=\"a.js\">\nif (x) {</div>}\n</script>",
       "<script src=\"a.js\">\nif (x) {</div>}\n</script>"},
      {"json script untouched", "<script type=\"application/json\">\n{\"a\": \"</div>\"}</p>\n</script>",
       "<script type=\"application/json\">\n{\"a\": \"</div>\"}</p>\n</script>"},
      {"module script repaired", "<script type=\"module\">\n{</p>\n</script>", "<script type=\"module\">\n{}\n</script>"},
      {"upper-case closing tag ends the script", "<SCRIPT>\nx();\n</SCRIPT>\n<div></div>", "<SCRIPT>\nx();\n</SCRIPT>\n<div></div>"},
      {"upper-case stray tag", "<script>\nfunction f() {\n</DIV>\n</script>", "<script>\nfunction f() {\n}\n</script>"},
      {"template literal text and expressions keep their tags",
       "<script>\nconst t = `<p>${a}</p>`;\nif (a) { x = `${ {b:1}.b }`; </div>\n</script>",
       "<script>\nconst t = `<p>${a}</p>`;\nif (a) { x = `${ {b:1}.b }`; }\n</script>"},
      {"no script: unchanged", "<html>\n<body><p>x</p></body>\n</html>", "<html>\n<body><p>x</p></body>\n</html>"},
      {"unclosed script: unchanged", "<script>\nif (a) {</div>", "<script>\nif (a) {</div>"},
      {"unbalanced quote runs to the end", "<script>\nvar s = 'open;</div>\n</script>", "<script>\nvar s = 'open;</div>\n</script>"},
      {"not a script tag", "<scripts>\n{</div>\n</scripts>", "<scripts>\n{</div>\n</scripts>"},
      {"hangul around", "<script>\n// 한글\nif (a) { alert('안녕');</div>\n</script>",
       "<script>\n// 한글\nif (a) { alert('안녕');}\n</script>"},
      {"empty", "", ""},
  };
  diag::DiscardDiagnostics();
  for (const auto& c : cases) EXPECT_EQ(Repair(c.in), c.want) << c.name;
}

TEST(HtmlRepairTest, Pieces) {
  // The doubled backslash before n is not treated as an escaped backslash: "\\n" is replaced
  // wherever it stands, leaving one backslash followed by a line feed.
  EXPECT_EQ(NormalizeEscapes("a\\nb\\tc\\\\n"), "a\nb\tc\\\n");
  // The "{" makes braces 1, so "</div>" becomes "}" and braces drops to 0. The real "}" then finds
  // no counted brace, and "</span>" is simply dropped, for a total of 2.
  auto [body, n] = repairJSBody("if (a) {\n</div>\n}\n</span>");
  EXPECT_EQ(body, "if (a) {\n}\n}\n");
  EXPECT_EQ(n, 2);
  // A line feed after "<script" counts as a separator; "<script" at the end of the text has no
  // following character, so it gives nothing.
  EXPECT_EQ(findScriptOpen("<b><script\n>", 0), 3u);
  EXPECT_FALSE(findScriptOpen("<script", 0).has_value());
  // The first "</script>" is inside quotes and skipped. The second starts at 12, and its ">" at 21
  // comes after a space, so the end is 22.
  auto close = findScriptClose("'</script>' </script >x", 0);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->first, 12u);
  EXPECT_EQ(close->second, 22u);
  EXPECT_FALSE(findScriptClose("x </script", 0).has_value());
  EXPECT_TRUE(isExternalOrNonJSScript("<script type=\"text/template\">"));
  EXPECT_FALSE(isExternalOrNonJSScript("<script type=\"text/javascript\">"));
}

TEST(HtmlRepairTest, LogsRepairs) {
  std::vector<std::string> lines;
  diag::SetDiagnosticSink([&](const std::string& l) { lines.push_back(l); });
  // The first block removes 2 ("</div>" becomes "}" and "</p>" is dropped) and the second removes
  // 1, so two log lines are expected.
  Repair("<script>\n{</div></p>\n</script><script>\n</li>\n</script>");
  diag::DiscardDiagnostics();
  ASSERT_EQ(lines.size(), 2u);
  // Only the text before any line feed is compared, so a sink line that ends in a newline still
  // matches.
  EXPECT_EQ(lines[0].substr(0, lines[0].find('\n')), "[htmlfix] repaired 2 HTML tag(s) in JS block");
  EXPECT_EQ(lines[1].substr(0, lines[1].find('\n')), "[htmlfix] repaired 1 HTML tag(s) in JS block");
}

}  // namespace
}  // namespace tavrune::tools
