/*
 * Tests for the Glob and Grep tools, run against temporary trees with the working folder switched
 * into them. The Glob and Grep helpers call the tools with a background context, so results are
 * relative to that folder, with no sandbox root and no policy engine. Tests that need either build
 * their own context with core::WithValue. The cases fix the exact output text: sorted paths, walk
 * order, record layout, limit and size notes, error messages and which files are left out.
 */
#include "tools/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/strings.h"
#include "policy/rule_engine.h"
#include "tools/context_keys.h"
#include "tools/test_tree.h"

namespace tavrune::tools {
namespace {

using testing::ScopedCwd;
using testing::TempTree;

// The pattern is the only argument, so everything else takes the tool's defaults.
std::string Glob(const std::string& pattern) { return globFiles(core::Background(), Args{{"pattern", pattern}}); }
std::string Grep(Args args) { return grepFiles(core::Background(), args); }

// The tree holds node_modules and .git copies of matching files; no expected result lists them, so
// both folders are skipped during the walk.
TEST(GlobToolTest, RecursivePatterns) {
  TempTree t;
  t.Write("src/main.go", "");
  t.Write("src/pkg/util.go", "");
  t.Write("src/pkg/util_test.go", "");
  t.Write("src/pkg/README.md", "");
  t.Write("src/node_modules/dep/x.go", "");
  t.Write("src/test/a_test.go", "");
  t.Write("test/top.go", "");
  t.Write(".git/hooks/h.go", "");
  ScopedCwd cwd(t.root());

  // Output is in name order and covers every depth below src, including its direct files.
  EXPECT_EQ(Glob("src/**/*.go"), "src/main.go\nsrc/pkg/util.go\nsrc/pkg/util_test.go\nsrc/test/a_test.go");
  // "**" alone as the rest lists every file below src, whatever its extension.
  EXPECT_EQ(Glob("src/**"), "src/main.go\nsrc/pkg/README.md\nsrc/pkg/util.go\nsrc/pkg/util_test.go\nsrc/test/a_test.go");
  // A leading "**" walks from the working folder, so top-level and nested files are both
  // candidates.
  EXPECT_EQ(Glob("**/*_test.go"), "src/pkg/util_test.go\nsrc/test/a_test.go");
  // A rest with a folder in it is matched against the end of the path.
  EXPECT_EQ(Glob("**/test/*.go"), "src/test/a_test.go\ntest/top.go");
  // The leading "./" does not appear in the listed paths.
  EXPECT_EQ(Glob("./src/**/*.md"), "src/pkg/README.md");
  // An absolute pattern gives absolute results.
  EXPECT_EQ(Glob(t.root() + "/src/**/main.go"), t.root() + "/src/main.go");
  EXPECT_EQ(Glob("src/**/*.rs"), "No files matched.");
  // A base folder that does not exist gives the no-match text, not an error.
  EXPECT_EQ(Glob("nowhere/**/*.go"), "No files matched.");
}

// The 250 names run from f1000 to f1249, so name order and number order agree and the first 200
// are f1000 through f1199.
TEST(GlobToolTest, PlainPatternsLimitsAndErrors) {
  TempTree t;
  for (int i = 0; i < 250; ++i) t.Write("many/f" + std::to_string(1000 + i) + ".txt", "");
  t.Write("docs/b.md", "");
  t.Write("docs/a.md", "");
  ScopedCwd cwd(t.root());

  // b.md was written first, yet a.md comes first: results are sorted.
  EXPECT_EQ(Glob("docs/*.md"), "docs/a.md\ndocs/b.md");
  // Without "**" the pattern does not descend into folders.
  EXPECT_EQ(Glob("*.md"), "No files matched.");
  EXPECT_EQ(Glob(""), "Error: pattern is required");
  EXPECT_EQ(Glob("docs/[.md"), "Error: syntax error in pattern");
  EXPECT_EQ(Glob("src/**/[.go"), "Error: syntax error in pattern");
  // Both the plain and the recursive form stop at exactly 200 lines with no note after them.
  for (const char* pattern : {"many/*.txt", "many/**/*.txt"}) {
    std::string out = Glob(pattern);
    std::vector<std::string> lines = core::Split(out, "\n");
    ASSERT_EQ(lines.size(), 200u) << pattern;
    EXPECT_EQ(lines.front(), "many/f1000.txt");
    EXPECT_EQ(lines.back(), "many/f1199.txt");
  }
  // With a sandbox root in the context, results are absolute paths under that root and absolute
  // patterns are refused.
  auto sandbox = core::WithValue(core::Background(), cwdKeyType, t.root());
  EXPECT_EQ(globFiles(sandbox, Args{{"pattern", "docs/*.md"}}), t.root() + "/docs/a.md\n" + t.root() + "/docs/b.md");
  EXPECT_EQ(globFiles(sandbox, Args{{"pattern", "/etc/*"}}),
            "Error: absolute paths are not allowed in sandboxed mode: /etc/*");
}

// b.txt ends its first line with CRLF and has no final newline, which the line-ending cases below
// rely on.
TEST(GrepToolTest, OutputModesAndContext) {
  TempTree t;
  t.Write("a.txt", "one\ntwo\nmatch three\nmatch four\nfive\nsix\n");
  t.Write("b/c.txt", "nothing\nmatch here\n");
  t.Write("b.txt", "match\r\nlast match");
  ScopedCwd cwd(t.root());

  struct Case {
    const char* name;
    Args args;
    std::string want;
  };
  // Content records start with "## path"; matched lines carry "> n:", context lines "  n:", and
  // records are separated by a blank line. A file ending in a newline has an empty last line,
  // shown as "  7:".
  const Case cases[] = {
      {"content, walk order (folder b before b.txt)",
       {{"pattern", "match"}},
       "## a.txt\n> 3: match three\n> 4: match four\n\n## b/c.txt\n> 2: match here\n\n## b.txt\n> 1: match\r\n> 2: last match"},
      {"after-context: a match first printed as context keeps its prefix",
       {{"pattern", "match"}, {"path", "a.txt"}, {"A", 1}},
       "## a.txt\n> 3: match three\n  4: match four\n  5: five"},
      {"symmetric context clipped at the file start",
       {{"pattern", "two"}, {"path", "a.txt"}, {"context", 5}},
       "## a.txt\n  1: one\n> 2: two\n  3: match three\n  4: match four\n  5: five\n  6: six\n  7:"},
      {"B overrides context, a negative A falls back to it",
       {{"pattern", "five"}, {"path", "a.txt"}, {"context", 1}, {"B", 0}, {"A", -3}},
       "## a.txt\n> 5: five\n  6: six"},
      {"huge context values", {{"pattern", "six"}, {"path", "a.txt"}, {"A", 9e18}, {"B", 0}}, "## a.txt\n> 6: six\n  7:"},
      {"count", {{"pattern", "match"}, {"output_mode", "count"}}, "a.txt: 2\nb/c.txt: 1\nb.txt: 2"},
      {"files_with_matches", {{"pattern", "match"}, {"output_mode", "files_with_matches"}}, "a.txt\nb/c.txt\nb.txt"},
      {"unknown mode prints bare headers", {{"pattern", "match"}, {"output_mode", "lines"}},
       "## a.txt\n\n\n## b/c.txt\n\n\n## b.txt"},
      {"head_limit counts files", {{"pattern", "match"}, {"output_mode", "count"}, {"head_limit", 2}},
       "a.txt: 2\nb/c.txt: 1\n(결과가 2개로 제한됨)"},
      {"offset then head_limit", {{"pattern", "match"}, {"output_mode", "count"}, {"offset", 1}, {"head_limit", 1}},
       "b/c.txt: 1\n(결과가 1개로 제한됨)"},
      {"offset past the end", {{"pattern", "match"}, {"offset", 5}}, "No matches found."},
      {"head_limit 0 is no limit", {{"pattern", "match"}, {"output_mode", "count"}, {"head_limit", 0}},
       "a.txt: 2\nb/c.txt: 1\nb.txt: 2"},
      {"ignore_case", {{"pattern", "MATCH H"}, {"ignore_case", true}}, "## b/c.txt\n> 2: match here"},
      {"ignore_case only as JSON true", {{"pattern", "MATCH H"}, {"ignore_case", "true"}}, "No matches found."},
      {"multiline never spans lines", {{"pattern", "three.match"}, {"multiline", true}}, "No matches found."},
      {"a line keeps its carriage return", {{"pattern", "^match$"}}, "No matches found."},
      {"the output is trimmed at its ends", {{"pattern", "h\\r$"}}, "## b.txt\n> 1: match"},
      {"no matches", {{"pattern", "zzz"}}, "No matches found."},
      {"missing path", {{"pattern", "match"}, {"path", "nowhere"}}, "No matches found."},
      {"missing pattern", {{"path", "."}}, "Error: pattern is required"},
  };
  // The case name is printed with any failure.
  for (const auto& c : cases) EXPECT_EQ(Grep(c.args), c.want) << c.name;
}

// Trailing white space inside the output survives; only the ends of the whole result are trimmed.
TEST(GrepToolTest, OnlyTheEndsOfTheOutputAreTrimmed) {
  TempTree t;
  t.Write("a.txt", "x match  \t\n\n");
  t.Write("b.txt", "match \r\n");
  ScopedCwd cwd(t.root());
  // White space at the end of a record stays when another record follows it.
  EXPECT_EQ(Grep(Args{{"pattern", "match"}, {"context", 1}}),
            "## a.txt\n> 1: x match  \t\n  2: \n\n## b.txt\n> 1: match \r\n  2:");
  // The pattern matches " \r" only because the carriage return stays in the line; as the last
  // record, it is then trimmed away.
  EXPECT_EQ(Grep(Args{{"pattern", "match \\r"}}), "## b.txt\n> 1: match");
}

// Each folder has 40 files; f % 3 == 0 holds for 14 of them (0, 3, ..., 39), leaving 26 matching
// files, and 6 folders give 156 records.
TEST(GrepToolTest, StoppingAtTheHeadLimitKeepsTheResult) {
  TempTree t;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 40; ++f) {
      // Every third file has no match, so records and files differ.
      t.Write("d" + std::to_string(d) + "/s/f" + std::to_string(100 + f) + ".txt",
              f % 3 == 0 ? "none\n" : "a match\nmore\nmatch again\n");
    }
  }
  ScopedCwd cwd(t.root());
  // Both the count and the content mode are checked against the same offset and limit cuts.
  for (const char* mode : {"count", "content"}) {
    // The whole list, split into its records.
    const std::string whole = Grep(Args{{"pattern", "match"}, {"output_mode", mode}, {"head_limit", 0}, {"context", 1}});
    // Count records are single lines; content records are separated by a blank line.
    const std::string sep = std::string(mode) == "count" ? "\n" : "\n\n";
    const std::vector<std::string> records = core::Split(whole, sep);
    ASSERT_EQ(records.size(), 156u);
    // The cuts cover the start, the middle and the end: {150, 6} and {155, 1} end exactly at
    // record 156, {150, 7} and {100, 250} run past it.
    const std::pair<int, int> cuts[] = {{0, 1}, {0, 17}, {3, 17}, {150, 6}, {150, 7}, {155, 1}, {100, 250}};
    for (auto [offset, limit] : cuts) {
      std::string want;
      for (int i = offset; i < std::min<int>(offset + limit, 156); ++i) want += records[i] + sep;
      // The limit note appears only when records remain after the cut; for {150, 6}, 150 + 6 = 156
      // is not below 156, so there is none.
      if (offset + limit < 156) want += core::Sprintf("(결과가 %d개로 제한됨)", limit);
      // The trailing separator is removed, as the tool trims its output.
      want = std::string(core::TrimSpace(want));
      EXPECT_EQ(Grep(Args{{"pattern", "match"}, {"output_mode", mode}, {"head_limit", limit}, {"offset", offset}, {"context", 1}}),
                want)
          << mode << " offset " << offset << " head_limit " << limit;
    }
  }
}

// The error text holds RE2's message followed by the pattern.
TEST(GrepToolTest, InvalidPattern) {
  std::string out = Grep(Args{{"pattern", "(unclosed"}});
  EXPECT_EQ(out, "Error: invalid pattern: missing ): (unclosed");
}

// limit.log is (1 << 20) - 7 bytes of x plus 7 for "needle\n", exactly 1 MiB. big.log and its link
// are over the limit and are counted in the note; the link to keep.txt is followed and searched.
TEST(GrepToolTest, SkipsBinaryExtensionsLargeFilesAndSkippedFolders) {
  TempTree t;
  t.Write("keep.txt", "needle");
  t.Write("Cargo.lock", "needle");
  t.Write("IMAGE.PNG", "needle");
  t.Write("node_modules/dep/index.js", "needle");
  t.Write("sub/.venv/lib.py", "needle");
  t.Write("big.log", std::string(2 << 20, 'x') + "\nneedle\n");
  t.Write("limit.log", std::string((1 << 20) - 7, 'x') + "needle\n");  // exactly 1 MiB: read
  t.Symlink(t.Path("big.log"), "link-to-big.log");
  t.Symlink(t.Path("keep.txt"), "link-to-keep.txt");
  ScopedCwd cwd(t.root());
  EXPECT_EQ(Grep(Args{{"pattern", "needle"}, {"output_mode", "files_with_matches"}}),
            "keep.txt\nlimit.log\nlink-to-keep.txt\n(1 MiB를 넘는 파일 2개는 검색하지 않음)");
  // Naming a skipped folder as the path still yields nothing.
  EXPECT_EQ(Grep(Args{{"pattern", "needle"}, {"path", "node_modules"}}), "No matches found.");
  // A backslash separates folders, and upper-case extensions match.
  EXPECT_TRUE(HasBinaryExtension("dir\\Pkg.LOCK"));
  // Only the file name's last extension counts: a folder named like a binary file, or an earlier
  // extension, does not.
  EXPECT_FALSE(HasBinaryExtension("dir.png/file"));
  EXPECT_FALSE(HasBinaryExtension("archive.tar.gz.txt"));
}

// The size note follows the no-match text as well.
TEST(GrepToolTest, SaysHowManyFilesWereTooLargeToSearch) {
  TempTree t;
  t.Write("a.log", std::string(2 << 20, 'x'));
  t.Write("b.txt", "small");
  ScopedCwd cwd(t.root());
  EXPECT_EQ(Grep(Args{{"pattern", "needle"}}), "No matches found.\n(1 MiB를 넘는 파일 1개는 검색하지 않음)");
  // A small file named directly is searched normally.
  EXPECT_EQ(Grep(Args{{"pattern", "small"}, {"path", "b.txt"}}), "## b.txt\n> 1: small");
}

// The engine denies reads of .env files; the agent's .tavrune folder is left out at any depth,
// with or without rules.
TEST(SearchToolsTest, LeaveOutTheAgentsFolderAndFilesAReadRuleDenies) {
  TempTree t;
  t.Write("main.go", "needle");
  t.Write(".env", "needle");
  t.Write("conf/prod.env", "needle");
  t.Write(".tavrune/sessions/s.jsonl", "needle");
  t.Write("sub/.tavrune/results/r.txt", "needle");
  t.Symlink(t.Path(".env"), "innocent.txt");
  ScopedCwd cwd(t.root());
  std::shared_ptr<policy::Engine> engine =
      policy::NewEngine({}, {"Read(**/.env)", "Read(**/*.env)"}, {}, policy::Mode::kDefault);
  auto ctx = core::WithValue(core::Background(), engineKeyType, engine);
  // innocent.txt links to .env and is left out under the rules, along with both .env files.
  EXPECT_EQ(grepFiles(ctx, Args{{"pattern", "needle"}, {"output_mode", "files_with_matches"}}), "main.go");
  EXPECT_EQ(globFiles(ctx, Args{{"pattern", "**/*"}}), "main.go");
  // A denied file stays hidden when a non-recursive pattern names its folder.
  EXPECT_EQ(globFiles(ctx, Args{{"pattern", "conf/*.env"}}), "No files matched.");
  // Without the rules only the agent's own folder is left out.
  EXPECT_EQ(Grep(Args{{"pattern", "needle"}, {"output_mode", "files_with_matches"}}),
            ".env\nconf/prod.env\ninnocent.txt\nmain.go");
}

// The glob argument limits which files Grep reads; an empty glob means no filter.
TEST(GrepToolTest, GlobArgumentFiltersFiles) {
  TempTree t;
  t.Write("main.go", "needle");
  t.Write("main.ts", "needle");
  t.Write("web/app.ts", "needle");
  t.Write("web/deep/view.tsx", "needle");
  t.Write("README.md", "needle");
  ScopedCwd cwd(t.root());
  struct Case {
    const char* glob;
    const char* want;
  };
  const Case cases[] = {
      {"*.go", "main.go"},
      {"*.ts", "main.ts\nweb/app.ts"},
      {"*.{ts,tsx}", "main.ts\nweb/app.ts\nweb/deep/view.tsx"},
      {"web/*.ts", "web/app.ts"},
      {"web/**/*.tsx", "web/deep/view.tsx"},
      {"**/*.md", "README.md"},
      {"*.rs", "No matches found."},
      {"", "README.md\nmain.go\nmain.ts\nweb/app.ts\nweb/deep/view.tsx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Grep(Args{{"pattern", "needle"}, {"output_mode", "files_with_matches"}, {"glob", c.glob}}), c.want)
        << c.glob;
  }
  // The filter also applies when the path names a folder inside the tree.
  EXPECT_EQ(Grep(Args{{"pattern", "needle"}, {"path", "web"}, {"output_mode", "count"}, {"glob", "deep/*"}}),
            "web/deep/view.tsx: 1");
  // A bad glob is reported with the glob quoted.
  EXPECT_EQ(Grep(Args{{"pattern", "needle"}, {"glob", "[*.go"}}),
            "Error: invalid glob \"[*.go\": syntax error in pattern");
}

// The tree holds a 1 GiB sparse file, a fifo, a link to /dev/zero, and links that point back up
// the tree, which a walk following them would loop on.
TEST(GrepToolTest, SparseHugeFilesPipesAndLinkLoopsNeitherHangNorFlood) {
  TempTree t;
  t.Write("ok.txt", "needle\n");
  // A 1 GiB sparse file, and a link to it with a name that looks harmless.
  int fd = ::open(t.Path("huge.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  // The sparse file comes from ftruncate, so it reads as zeros without using disk space.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
  ::close(fd);
  t.Symlink(t.Path("huge.txt"), "alias.txt");
  ASSERT_EQ(::mkfifo(t.Path("pipe.txt").c_str(), 0644), 0);
  t.Symlink("/dev/zero", "zero.txt");
  t.Symlink("..", "sub/up");
  t.Symlink(t.root(), "sub/root");
  ScopedCwd cwd(t.root());
  // The sparse file and its alias are over the size limit, and the answer says so.
  EXPECT_EQ(Grep(Args{{"pattern", "needle|\\x00"}, {"output_mode", "files_with_matches"}}),
            "ok.txt\n(1 MiB를 넘는 파일 2개는 검색하지 않음)");
  // Named directly, the pipe and the sparse file give nothing either.
  EXPECT_EQ(Grep(Args{{"pattern", "x"}, {"path", "pipe.txt"}}), "No matches found.");
  // A file named directly is still held to the size limit and counted in the note.
  EXPECT_EQ(Grep(Args{{"pattern", "x"}, {"path", "huge.txt"}}),
            "No matches found.\n(1 MiB를 넘는 파일 1개는 검색하지 않음)");
}

// Hangul text in names and contents is matched and printed as is.
TEST(GrepToolTest, HangulAndSingleFilePathsAndSandbox) {
  TempTree t;
  t.Write("문서/메모.txt", "첫 줄\n검색할 한글 문장\n");
  ScopedCwd cwd(t.root());
  EXPECT_EQ(Grep(Args{{"pattern", "한글"}}), "## 문서/메모.txt\n> 2: 검색할 한글 문장");
  // A single-file path is printed as given, double slash included.
  EXPECT_EQ(Grep(Args{{"pattern", "첫"}, {"path", "문서//메모.txt"}, {"output_mode", "count"}}), "문서//메모.txt: 1");
  auto sandbox = core::WithValue(core::Background(), cwdKeyType, t.root());
  // In sandboxed mode a path leaving the root is refused with this error.
  EXPECT_EQ(grepFiles(sandbox, Args{{"pattern", "x"}, {"path", "../"}}), "Error: path \"../\" escapes workspace");
  EXPECT_EQ(grepFiles(sandbox, Args{{"pattern", "한글"}, {"output_mode", "files_with_matches"}}),
            t.root() + "/문서/메모.txt");
}

}  // namespace
}  // namespace tavrune::tools
