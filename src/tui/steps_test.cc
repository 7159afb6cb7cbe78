/*
 * Table tests for the tool-line formatting of steps.h: argument text, shell program names and step
 * labels, result summaries, token, cost, integer and duration text, working-folder relative paths,
 * and a golden comparison of the file blocks. Each table row runs through one function alone and
 * prints its inputs on a mismatch, so a failing row names itself. The file blocks go through their
 * text forms with a fixed working folder and width, so the golden output does not depend on the
 * terminal or the folder the test runs in.
 */
#include "tui/steps.h"

#include <gtest/gtest.h>

#include "tui/tui_golden.h"

namespace tavrune::tui {
namespace {

using core::Json;
using testing::ExpectTuiGolden;
using testing::ShowEscapes;

// The "~" cases below pass this literal home to shortenPathUnder, so they do not depend on the
// environment of the test run.
TEST(StepsFormat, ToolArgs) {
  const std::string home = "/home/u";
  struct Case {
    const char* tool;
    Json args;
    int max;
    std::string want;
  };
  // Traced cases: Edit falls back from an empty "path" to "file_path"; the 15-character path keeps
  // its last 12 characters after "..." (3 + 12 = 15); the URL drops its scheme and keeps 11 head
  // characters plus "..." for 14; the Korean query at max 5 keeps four code points (three
  // syllables and the blank) plus "…". A null argument value and an empty object both give empty
  // text.
  const Case cases[] = {
      {"Read", Json{{"path", "src/a.cc"}}, 40, "src/a.cc"},
      {"Edit", Json{{"path", ""}, {"file_path", "b.txt"}}, 40, "b.txt"},
      {"Write", Json{{"path", "D:\\proj\\x.py"}}, 40, "D:/proj/x.py"},
      {"Read", Json{{"path", "very/long/folder/name/with/file.txt"}}, 15, "...ith/file.txt"},
      {"Glob", Json{{"pattern", "**/*.go"}}, 40, "**/*.go"},
      // A 25-character pattern is cut to 20 and "." adds no folder.
      {"Grep", Json{{"pattern", "abcdefghijklmnopqrstuvwxy"}, {"path", "."}}, 40, "abcdefghijklmnopqrst…"},
      {"Grep", Json{{"pattern", "TODO"}, {"path", "src"}}, 40, "TODO in src"},
      {"Bash", Json{{"command", "git status -s"}}, 40, "git status"},
      {"Bash", Json{{"cmd", "ls -la"}}, 40, "ls"},
      {"WebFetch", Json{{"url", "https://example.com/a/b/c"}}, 14, "example.com..."},
      {"WebSearch", Json{{"query", "한국어 검색어 입니다"}}, 5, "한국어 …"},
      {"GitLog", Json{{"query", "fix"}}, 40, "fix"},
      {"GitStatus", Json::object(), 40, ""},
      {"Read", Json(), 40, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatToolArgs(c.tool, c.args, c.max), c.want) << c.tool << " " << c.args.dump();
  }
  // The second case shows the home prefix is matched only at a folder boundary: "/home/user2"
  // starts with "/home/u" but is kept whole. The third shows that backslash paths match a
  // backslash home, and the result uses forward slashes.
  EXPECT_EQ(shortenPathUnder("/home/u/proj/a.txt", 40, home), "~/proj/a.txt");
  EXPECT_EQ(shortenPathUnder("/home/user2/a.txt", 40, home), "/home/user2/a.txt");
  EXPECT_EQ(shortenPathUnder("C:\\Users\\u\\x.txt", 40, "C:\\Users\\u"), "~/x.txt");
}

// git, python3 and npm keep their second word while ls, make and cargo drop it; runs of blanks or
// a tab count as one separator, and blank input gives empty text.
TEST(StepsFormat, BashShortCmdAndAction) {
  const std::pair<const char*, const char*> shortCmds[] = {
      {"git status -s", "git status"}, {"ls -la", "ls"}, {"", ""}, {"   ", ""}, {"make", "make"},
      {"  python3   build.py  x", "python3 build.py"}, {"npm\ttest", "npm test"}, {"cargo build", "cargo"},
  };
  for (const auto& [cmd, want] : shortCmds) EXPECT_EQ(bashShortCmd(cmd), want) << cmd;

  // Commands whose program has no label of its own, such as Remove-Item, and the empty command
  // fall back to "실행".
  const std::pair<const char*, const char*> actions[] = {
      {"python3 build.py", "Python 실행"}, {"Remove-Item x", "실행"}, {"rm -rf build", "파일 삭제"},
      {"rg foo", "문자열 검색"},             {"dir", "파일 목록 조회"},  {"mkdir x", "디렉터리 생성"},
      {"move a b", "파일 이동"},             {"cp a b", "파일 복사"},    {"go test ./...", "Go 실행"},
      {"git push", "Git"},                   {"yarn", "패키지 관리"},    {"type a.txt", "파일 읽기"},
      {"curl -s x", "HTTP 요청"},            {"printf x", "출력"},       {"find . -name x", "파일 탐색"},
      {"", "실행"},
  };
  for (const auto& [cmd, want] : actions) EXPECT_EQ(bashAction(cmd), want) << cmd;
}

// In these cases a first line that starts with an error word (English or Korean) or an HTTP status
// marks the call failed and becomes the summary, while "4000 apples" does not count as a status.
// For Bash, a last "exit code: N" line after other output gives "exit N" and fails, a lone exit
// line is shown as text, and exit code 0 is no failure; one long line is cut to 37 characters plus
// "...". A blank Grep result counts as no matches.
TEST(StepsFormat, ShortResultSingle) {
  struct Case {
    const char* tool;
    std::string result;
    ResultSummary want;
  };
  const Case cases[] = {
      {"Read", "", {"(empty)", false}},
      {"Read", "a\nb\nc\n", {"3 lines", false}},
      {"Glob", "No matches found.", {"(no matches)", false}},
      {"Glob", "a.go\nb.go", {"2 items", false}},
      {"Grep", "  ", {"(no matches)", false}},
      {"Grep", "x:1\nx:2", {"2 lines", false}},
      {"Read", "Error: file not found\nmore", {"Error: file not found", true}},
      {"Bash", "error: something", {"error: something", true}},
      {"WebFetch", "오류 발생", {"오류 발생", true}},
      {"Foo", "실패했습니다", {"실패했습니다", true}},
      {"WebFetch", "404 Not Found", {"404 Not Found", true}},
      {"WebFetch", "HTTP 500: boom", {"HTTP 500: boom", true}},
      {"WebFetch", "500", {"500", true}},
      {"Foo", "4000 apples", {"4000 apples", false}},
      {"Bash", "", {"(no output)", false}},
      {"Bash", "out\nmore\nexit code: 2", {"exit 2", true}},
      {"Bash", "Exit Code 0\nok", {"2 lines", false}},
      {"Bash", "exit code: 1", {"exit code: 1", false}},
      {"Bash", "boom\nexit code: 1", {"exit 1", true}},
      {"Bash", "hello", {"hello", false}},
      {"Bash", std::string(50, 'x'), {std::string(37, 'x') + "...", false}},
      {"Edit", "anything", {"saved", false}},
      {"Write", "", {"saved", false}},
      {"WebSearch", "", {"(no output)", false}},
      {"WebSearch", "results", {"fetched", false}},
      {"GitStatus", "{\"a\":1}", {"ok", false}},
      {"GitStatus", "[1,\n2]", {"2 lines", false}},
      {"GitStatus", "", {"(no output)", false}},
      {"GitStatus", "first line\nsecond", {"first line", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortResultSingle(c.tool, c.result), c.want) << c.tool << ": " << c.result;
  }
}

// Tools without a label of their own show their name; Bash takes its label from the command
// through bashAction, and gives "실행" when there is no command.
TEST(StepsFormat, StepLabels) {
  const std::pair<const char*, const char*> labels[] = {
      {"Glob", "파일 탐색"},      {"Grep", "문자열 검색"},          {"Read", "파일 읽기"},
      {"Edit", "파일 수정"},      {"Write", "파일 작성"},           {"WebOpen", "URL 열기"},
      {"DriveGet", "드라이브 다운로드"}, {"BoxWriteMarkdown", "문서 저장"}, {"GitCommit", "커밋"},
      {"Custom", "Custom"},
  };
  for (const auto& [tool, want] : labels) EXPECT_EQ(extractStepInfo(tool, Json::object()), want) << tool;
  EXPECT_EQ(extractStepInfo("Bash", Json{{"command", "python3 x.py"}}), "Python 실행");
  EXPECT_EQ(extractStepInfo("Bash", Json()), "실행");
}

// Token bands: below 1000 the plain number, below 10,000 one decimal (9999 rounds up to "10.0k"),
// then whole thousands cut down, not rounded (999999 gives "999k"), and millions with two
// decimals.
TEST(StepsFormat, Numbers) {
  const std::pair<std::int64_t, const char*> tokens[] = {
      {0, "0 tok"}, {999, "999 tok"}, {1500, "1.5k tok"}, {9999, "10.0k tok"}, {12345, "12k tok"},
      {999999, "999k tok"}, {1234567, "1.23M tok"},
  };
  for (const auto& [n, want] : tokens) EXPECT_EQ(fmtTokens(n), want) << n;

  // Each cost is multiplied by 2,900: 0.002 × 2900 = 5.8 and 0.00017 × 2900 = 0.493, shown as
  // "0.49". Small amounts keep decimals, and amounts of 290 and more are whole numbers with
  // commas.
  const std::pair<double, const char*> costs[] = {
      {0.002, "₩5.8"}, {1, "₩2,900"}, {0.0001, "₩0.29"}, {0.1, "₩290"}, {0.00017, "₩0.49"},
      {0.2, "₩580"},   {100, "₩290,000"},
  };
  for (const auto& [c, want] : costs) EXPECT_EQ(fmtCost(c), want) << c;

  // INT64_MIN has no positive int64 counterpart, yet it must still print in full with its sign.
  const std::pair<std::int64_t, const char*> ints[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, want] : ints) EXPECT_EQ(commaFormatInt(n), want) << n;

  using S = std::chrono::duration<double>;
  // Seconds are rounded first: 59.6 s becomes 60 and so shows as "1m". Whole minutes drop the
  // seconds, and minutes never roll into hours (3600 s gives "60m").
  const std::pair<double, const char*> durations[] = {
      {0, "0s"}, {8.2, "8s"}, {59.4, "59s"}, {59.6, "1m"}, {120, "2m"}, {125, "2m 5s"}, {3600, "60m"},
  };
  for (const auto& [d, want] : durations) EXPECT_EQ(fmtDuration(S(d)), want) << d;
}

// A relative path passes through as given, a path outside the folder stays absolute, and a path
// that climbs out with ".." is kept exactly as written.
TEST(StepsFormat, DisplayPath) {
  EXPECT_EQ(displayPath("/w/p/src/a.cc", "/w/p"), "src/a.cc");
  EXPECT_EQ(displayPath("src/a.cc", "/w/p"), "src/a.cc");
  EXPECT_EQ(displayPath("/other/a.cc", "/w/p"), "/other/a.cc");
  EXPECT_EQ(displayPath("/w/p/../q/a.cc", "/w/p"), "/w/p/../q/a.cc");
}

TEST(StepsBlocks, FileBlocksGolden) {
  std::string out;
  // A new file of three lines, an unchanged rewrite, a change with a hostile line, a lint note.
  out += fileWriteBlockText(Json{{"kind", "file_write"}, {"path", "/w/p/new.txt"}, {"is_new", true},
                                 {"old_content", ""}, {"new_content", "one\ntwo\nthree\n"}},
                            "/w/p", 80);
  out += fileWriteBlockText(Json{{"kind", "file_write"}, {"path", "/w/p/same.txt"}, {"is_new", false},
                                 {"old_content", "a\nb\n"}, {"new_content", "a\nb\n"}},
                            "/w/p", 80);
  out += fileWriteBlockText(Json{{"kind", "file_write"}, {"path", "/elsewhere/\x1b]0;pwned\a.txt"}, {"is_new", false},
                                 {"old_content", "a\nb\nc\nd\n"}, {"new_content", "a\nB \x1b[2J\x1b]52;c;Zm9v\a\nc\nd\ne\n"}},
                            "/w/p", 80);
  // A lint text of only blanks and a newline covers the empty case; whatever it yields is part of
  // the golden output.
  out += lintBlockText("  \n");
  out += lintBlockText("x.py:1: unused import\x1b[31m\nx.py:2: line too long\n");
  // These searches check that the escape sequences in the path and in the new content never reach
  // the output. ShowEscapes then makes the remaining escapes, the blocks' own colour codes,
  // visible for the golden comparison.
  EXPECT_EQ(out.find("\x1b]0;pwned"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
  ExpectTuiGolden("file_blocks.golden", ShowEscapes(out));
}

}  // namespace
}  // namespace tavrune::tui
