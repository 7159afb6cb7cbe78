/*
 * Checks LineMatcher::ForEach against a reference that splits the text at "\n" and tests each
 * piece alone with PartialMatch. The comparison runs over a fixed grid of patterns and texts and
 * over random texts, alongside checks of mode selection, compile errors and early stop. The
 * patterns cover the cases buffer mode must get right: line anchors, \A, \z and (?-m), which force
 * line mode, matches that would cross a newline, "\r" before a line end, empty lines, non-ASCII
 * text and alternations of literals.
 */
#include "tools/line_match.h"

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/strings.h"

namespace tavrune::tools {
namespace {

struct Hit {
  std::size_t index;
  std::string line;
  // Defaulted equality lets whole result vectors be compared with EXPECT_EQ.
  bool operator==(const Hit&) const = default;
};

std::vector<Hit> MatchedLines(const LineMatcher& m, std::string_view text) {
  std::vector<Hit> out;
  // Always returns true, so every matching line is collected.
  m.ForEach(text, [&](std::size_t i, std::string_view line) {
    out.push_back({i, std::string(line)});
    return true;
  });
  return out;
}

// The meaning being kept: split at "\n", test each line on its own.
std::vector<Hit> Reference(const std::string& expr, std::string_view text) {
  // Keyed by expression, so each pattern compiles once across the many calls of the random test.
  // It uses RE2's default options, not the matcher's.
  static std::map<std::string, std::unique_ptr<re2::RE2>> cache;
  auto& slot = cache[expr];
  if (!slot) slot = std::make_unique<re2::RE2>(expr);
  const re2::RE2& re = *slot;
  std::vector<Hit> out;
  std::vector<std::string> lines = core::Split(text, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (re2::RE2::PartialMatch(lines[i], re)) out.push_back({i, lines[i]});
  }
  return out;
}

const char* const kPatterns[] = {
    "foo",      "^foo",      "foo$",       "^$",          "\\s+",        "a\\nb",     "[^x]+y",
    "\\bfoo\\b", "(?i)ÄBC",   "\\Afoo",     "foo\\z",      "(?-m)^foo",   "(?m)^foo$", "x*",
    "\\r$",     "(?s).+b",   "a|b\\nc",    "o\\s*\\n\\s*f", "[[:space:]]$", "\\Bo",     "한글",
    "(?i)foo|bar", "malloc|calloc|realloc", "(?i)\\bFOO\\b", "o b|foo", "x\\\\b", "\\bfo",
};

// Texts with and without a final "\n" check that the empty last line is counted and can match
// "^$".
const char* const kTexts[] = {
    "",
    "\n",
    "foo",
    "foo\n",
    "x foo\r\nfoo\r\n",
    "a\nb\nc",
    "bar\n\nfoo bar\n  foo\nfood\n",
    "xxy\nzy\nxy\n",
    "äbc\nÄBC\n",
    "o\n f\n\n\nfoo",
    "한글 줄\n두 번째 한글\n",
    "a\r\nb\r\n",
    "void *p = malloc(4);\nq = realloc(p, 8);\nfree(p); calloc\n",
    "FOO\nfoo.\nfoobar\nbar foo\nx\\b\n",
};

TEST(LineMatcherTest, SameLinesAsTestingEachLineAlone) {
  for (const char* p : kPatterns) {
    auto m = LineMatcher::Compile(p);
    ASSERT_TRUE(m.ok()) << p;
    for (const char* t : kTexts) {
      EXPECT_EQ(MatchedLines(*m, t), Reference(p, t)) << "pattern " << core::Quote(p) << " text " << core::Quote(t);
    }
  }
}

TEST(LineMatcherTest, RandomTextsAgreeWithTheReference) {
  // A fixed seed keeps failing rounds reproducible. '\n' appears twice in the alphabet, so
  // newlines are drawn twice as often.
  std::mt19937 rng(12345);
  const char alphabet[] = {'a', 'b', 'x', ' ', '\n', '\n', '\r', 'f', 'o'};
  const char* const patterns[] = {"a", "^a", "b$", "^$", "a\\s*b", "[^x]+", "\\ba", "x{2,}", "o\\no", "(?i)A.B",
                                  "^\\s*$", "a.*b", "\\s", "ab|xab", "(?i)\\bFO", "o f"};
  std::vector<LineMatcher> matchers;
  // Dereferenced without a check; every pattern in the list compiles.
  for (const char* p : patterns) matchers.push_back(*LineMatcher::Compile(p));
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % sizeof(alphabet)];
    for (std::size_t k = 0; k < matchers.size(); ++k) {
      ASSERT_EQ(MatchedLines(matchers[k], text), Reference(patterns[k], text))
          << "pattern " << core::Quote(patterns[k]) << " text " << core::Quote(text);
    }
  }
}

TEST(LineMatcherTest, ModesAndErrors) {
  EXPECT_TRUE(LineMatcher::Compile("foo")->buffer_mode());
  EXPECT_FALSE(LineMatcher::Compile("\\Afoo")->buffer_mode());
  // The '-' inside the flag group alone forces line mode.
  EXPECT_FALSE(LineMatcher::Compile("(?i-m)foo")->buffer_mode());
  auto bad = LineMatcher::Compile("(abc");
  ASSERT_FALSE(bad.ok());
  // The message comes from RE2 unchanged.
  EXPECT_EQ(bad.error().message(), "missing ): (abc");
}

TEST(LineMatcherTest, StopsWhenAsked) {
  auto m = LineMatcher::Compile("a");
  int calls = 0;
  // ++calls < 2 is true on the first call and false on the second, so the third line is never
  // reported.
  m->ForEach("a\na\na\n", [&](std::size_t, std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tavrune::tools
