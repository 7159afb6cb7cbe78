/*
 * Table-driven tests of the pattern helpers declared in glob_match.h: single-name matching with
 * escapes, multibyte characters and malformed classes, "**" path matching, brace expansion,
 * lexical path clean-up, and Glob run against a temporary folder tree. The Glob test writes its
 * files first and then switches the working directory to the tree root for the rest of the test,
 * so its relative patterns resolve there.
 */
#include "tools/glob_match.h"

#include <gtest/gtest.h>

#include "tools/test_tree.h"

namespace tavrune::tools {
namespace {

// Each row gives a pattern, a name, the expected match and whether the pattern is malformed; when
// bad is true the match field is not checked.
TEST(MatchPatternTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  };
  const Case cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"[가-힣]*.txt", "한글.txt", true, false},
      {"a?b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[x\\-]", "-", true, false},
      {"*x", "xxx", true, false},
      {"*.go", ".go", true, false},
      // Malformed patterns are errors, also where the name already failed to match.
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "x", false, true},
      {"x*[", "abc", false, true},
  };
  for (const auto& c : cases) {
    auto r = MatchPattern(c.pattern, c.name);
    // Asserting here keeps the lines below from reading the value of an error result, or the error
    // of a value result.
    ASSERT_EQ(!r.ok(), c.bad) << c.pattern << " " << c.name;
    if (c.bad) {
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
    } else {
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

TEST(MatchPathPatternTest, DoubleStarSpansFolders) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"**/*.go", "a.go", true},           {"**/*.go", "x/y/a.go", true},
      {"**/test/*.go", "test/a.go", true}, {"**/test/*.go", "src/test/a.go", true},
      {"**/test/*.go", "src/a.go", false}, {"src/**/*.ts", "src/a/b/c.ts", true},
      {"src/**/*.ts", "lib/a.ts", false},  {"src/*.ts", "src/a/b.ts", false},
      {"**", "anything/at/all", true},     {"[", "[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPathPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// The nested group multiplies out in order: "{a,b{c,d}}" gives a, bc, bd. A group without a comma
// and an unclosed brace both come back unchanged.
TEST(ExpandBracesTest, Alternatives) {
  EXPECT_EQ(ExpandBraces("*.{js,ts}"), (std::vector<std::string>{"*.js", "*.ts"}));
  EXPECT_EQ(ExpandBraces("{a,b{c,d}}.x"), (std::vector<std::string>{"a.x", "bc.x", "bd.x"}));
  EXPECT_EQ(ExpandBraces("{single}.x"), (std::vector<std::string>{"{single}.x"}));
  EXPECT_EQ(ExpandBraces("open{a,b"), (std::vector<std::string>{"open{a,b"}));
}

// A ".." that climbs above a relative start is kept ("a/../.." gives ".."), while one at the root
// is dropped ("/.." gives "/").
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {".", "."},         {"./", "."},       {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."}, {"../../a", "../../a"}, {"/..", "/"},  {"/a/b/../c", "/a/c"},
      {"./src", "src"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(GlobTest, ExpandsAgainstTheDiskInNameOrder) {
  testing::TempTree t;
  t.Write("b.md", "");
  t.Write("a.md", "");
  t.Write("c.txt", "");
  t.Write("sub1/x.md", "");
  t.Write("sub2/y.md", "");
  // Relative patterns below resolve against the tree root only while cwd is alive.
  testing::ScopedCwd cwd(t.root());

  // b.md is written before a.md, yet the results come back sorted by name.
  EXPECT_EQ(*Glob("*.md"), (std::vector<std::string>{"a.md", "b.md"}));
  // A leading "./" is not kept in the results.
  EXPECT_EQ(*Glob("./*.md"), (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(*Glob("sub*/*.md"), (std::vector<std::string>{"sub1/x.md", "sub2/y.md"}));
  EXPECT_EQ(*Glob("c.txt"), (std::vector<std::string>{"c.txt"}));
  // A missing file and a missing folder both give an empty list, not an error.
  EXPECT_TRUE(Glob("missing.txt")->empty());
  EXPECT_TRUE(Glob("nodir/*.md")->empty());
  EXPECT_EQ(Glob("[").error().message(), "syntax error in pattern");
  // An absolute pattern gives absolute paths.
  EXPECT_EQ(*Glob(t.root() + "/sub1/*"), (std::vector<std::string>{t.root() + "/sub1/x.md"}));
}

}  // namespace
}  // namespace tavrune::tools
