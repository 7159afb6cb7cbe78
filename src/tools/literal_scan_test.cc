/*
 * Tests the extraction of required literals from regular expressions, the multi-literal scanner
 * and the line matcher's prefilter. A table test pins the literal set that RequiredLiterals
 * reports for each expression, as shown by DescribeLiterals. Two randomized tests use fixed seeds,
 * so any failure can be reproduced. The first checks each scanner kernel and CountNewlines against
 * a slow reference. The second builds random patterns and checks that LineMatcher reports the same
 * lines as RE2::PartialMatch run line by line.
 */
#include "tools/literal_scan.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/strings.h"
#include "tools/line_match.h"

namespace tavrune::tools {
namespace {

// Each row pairs an expression with the described literal set; an empty string means
// RequiredLiterals found none worth filtering on. Case-insensitive literals are shown lowercase
// with "/i", and alternatives are joined with " | ". An optional or varying part either splits
// into alternatives ("colou?r" gives two) or cuts the literal ("x{2}yz" keeps only "yz").
TEST(RequiredLiteralsTest, Table) {
  struct Case {
    const char* expr;
    const char* literals;  // DescribeLiterals of the result; "" = none
  };
  const Case cases[] = {
      {"PyErr_SetString", R"("PyErr_SetString")"},
      {"(?i)\\bname\\b", R"("name"/i)"},
      {"(?i)(?s)\\bDeprecated\\b", R"("deprecated"/i)"},
      {"(malloc|free|strlen)[ \\t]*\\(", R"("malloc" | "free" | "strlen")"},
      {"(?i)(malloc|free)\\s*\\(", R"("malloc"/i | "free"/i)"},
      {"TODO|FIXME|XXX", R"("TODO" | "FIXME" | "XXX")"},
      {"import .* from", R"("import ")"},
      {"[A-Za-z_]+Error\\b", R"("Error")"},
      {"[[:alpha:]]+_test", R"("_test")"},
      {"\\d+ items", R"(" items")"},
      {"(?m)^foo", R"("foo")"},
      {"x\\.y|x\\.yz", R"("x.y")"},
      {"gr[ae]y", R"("gray" | "grey")"},
      {"colou?r", R"("colour" | "color")"},
      {"foo\\b(bar|baz)?", R"("foo")"},
      {"x{2}yz", R"("yz")"},
      {"(?P<n>ab)c", R"("abc")"},
      {"a(?i)bc|de", R"("abc"/i | "de"/i)"},  // the flag holds to the group's end
      {"(?i:ab)(?-i)cd", R"("abcd"/i)"},
      {"(?i)ÄBC", R"("bc"/i)"},  // Ä folds outside ASCII: not a literal
      {"한글", R"("\xED\x95\x9C\xEA\xB8\x80")"},
      {"(?i)한글", R"("\xED\x95\x9C\xEA\xB8\x80")"},
      // "k" and "s" also match the Kelvin sign and the long s.
      {"(?i)mask", R"("mask"/i | "mas\xE2\x84\xAA"/i | "ma\xC5\xBFk"/i | "ma\xC5\xBF\xE2\x84\xAA"/i)"},
      {"\\x41BC", R"("BC")"},
      {"a{,2}b", R"("a{,2}b")"},  // not a repetition: plain braces
      {"a", ""},
      {"ab|", ""},
      {"(?i)K", ""},
      {"^\\s*$", ""},
      {"[0-9]{4}-[0-9]{2}", R"("-")"},  // one byte, but a rare one
      {"(ab)*c", ""},
      {"\\Qab\\E", ""},
      {"foo|.*", ""},
  };
  for (const auto& c : cases) {
    // The expression is first checked with RE2, so a failing row points at the literal extraction
    // and not at a malformed pattern.
    ASSERT_TRUE(re2::RE2(c.expr).ok()) << c.expr;
    EXPECT_EQ(DescribeLiterals(RequiredLiterals(c.expr)), c.literals) << c.expr;
  }
}

// Where any literal starts, found the slow way.
std::size_t NaiveFind(const std::vector<Literal>& lits, std::string_view text, std::size_t from) {
  // Returns the smallest position at or after `from` where any literal matches. At each position
  // the literals are tried in order, and one that would run past the end of the text is skipped
  // there.
  for (std::size_t p = from; p < text.size(); ++p) {
    for (const auto& l : lits) {
      if (p + l.bytes.size() > text.size()) continue;
      bool ok = true;
      for (std::size_t j = 0; j < l.bytes.size() && ok; ++j) {
        char c = text[p + j];
        // Only ASCII A-Z in the text is lowered, by adding 32, so a folding literal's own bytes
        // must already be lowercase. For example, "ab" with fold matches "xAB" at position 1.
        if (l.fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        ok = c == l.bytes[j];
      }
      if (ok) return p;
    }
  }
  // No literal occurs at or after `from`; the scanner must answer npos here too.
  return std::string_view::npos;
}

TEST(MultiLiteralScannerTest, EveryKernelFindsWhatANaiveSearchFinds) {
  // Fixed seed: a failing round is the same on every run.
  std::mt19937 rng(2024);
  // Bytes are drawn one at a time from this alphabet, so the trailing multi-byte sequence can also
  // appear split or partial in literals and text, next to letters of both cases, space, newline
  // and punctuation.
  const char alphabet[] = "abcABC_(\n \xE2\x84\xAA";
  // Minus one for the terminating NUL, which must never be drawn.
  const std::size_t alpha = sizeof(alphabet) - 1;
  for (int round = 0; round < 400; ++round) {
    std::vector<Literal> lits;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < count; ++k) {
      Literal l;
      l.fold = rng() % 2 == 0;
      const int len = 2 + static_cast<int>(rng() % 5);
      for (int j = 0; j < len; ++j) {
        char c = alphabet[rng() % alpha];
        // Folding literals are stored lowercase, as NaiveFind and the scanner expect.
        if (l.fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        l.bytes += c;
      }
      lits.push_back(l);
    }
    std::string text;
    const int len = static_cast<int>(rng() % 200);
    for (int j = 0; j < len; ++j) text += alphabet[rng() % alpha];
    // Plant a literal now and then, in a random case.
    if (rng() % 2 == 0 && !text.empty()) {
      std::string planted = lits[rng() % lits.size()].bytes;
      for (char& c : planted) {
        if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 32);
      }
      // The non-empty check above keeps this modulo from dividing by zero.
      text.insert(rng() % text.size(), planted);
    }
    MultiLiteralScanner scanner(lits);
    // `from` steps by 1 to 7 and may land on text.size() itself, where the expected answer is
    // npos.
    for (std::size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
      const std::size_t want = NaiveFind(lits, text, from);
      // Each kernel level is forced by name, so all of them are compared on every input, whatever
      // the machine would pick by default.
      for (const char* level : {"avx2", "sse2", "scalar"}) {
        ASSERT_EQ(scanner.FindWith(level, text, from), want)
            << level << " literals " << DescribeLiterals(lits) << " text " << core::Quote(text) << " from " << from;
      }
    }
    // CountNewlines is checked on the same random texts against std::count.
    ASSERT_EQ(CountNewlines(text.data(), text.size()),
              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  }
}

// Random patterns of the kinds the walk handles (and some it gives up on), over random
// texts: the filtered search must find exactly the lines that plain line-by-line
// matching finds.
std::string RandomPattern(std::mt19937& rng, int depth) {
  // Repeated entries make the common literals more likely. The classes, anchors and escapes give
  // the extraction cases it must see through or give up on.
  static const char* const kAtoms[] = {
      "ab",  "name", "Err", "ks", "mask", "Name", "rr\\(", "ab", "name", "E",
      "ab",  "name", "Err", "k",     "s",    "x",     "\xC3\xA9", "한",  "\\.", "\\(", " ",   "\\t", "[a-c]",
      "[^a]", "[[:alpha:]]", "\\w", "\\s", "\\d",  ".",   "[kK]",   "[ab]", "\\b", "\\B", "^",   "$",  "a{2}",
      "\\x41", "\\pL", "é",  "[é]", "\\n", "\\S",
  };
  // Seven of the fourteen entries are empty, so about half of the pieces get no quantifier.
  static const char* const kQuant[] = {"", "", "", "", "", "", "", "*", "+", "?", "{1,2}", "{0,2}", "*?", "{2}"};
  std::string out;
  const int pieces = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < pieces; ++i) {
    const unsigned kind = rng() % 10;
    std::string piece;
    // Kinds 0 to 5 give an atom, and beyond depth 2 only atoms are drawn, which bounds the
    // recursion.
    if (kind < 6 || depth > 2) {
      piece = kAtoms[rng() % std::size(kAtoms)];
    } else if (kind == 6) {
      piece = "(" + RandomPattern(rng, depth + 1) + "|" + RandomPattern(rng, depth + 1) + ")";
    } else if (kind == 7) {
      piece = "(?i:" + RandomPattern(rng, depth + 1) + ")";
    } else if (kind == 8) {
      // A bare flag takes no quantifier and holds until the end of the enclosing group, which is
      // the scoping the table test covers.
      piece = rng() % 2 ? "(?i)" : "(?-i)";
      out += piece;
      continue;
    } else {
      piece = "(?:" + RandomPattern(rng, depth + 1) + ")";
    }
    out += piece;
    out += kQuant[rng() % std::size(kQuant)];
  }
  // About one top-level pattern in four gets a whole-pattern alternative.
  if (depth == 0 && rng() % 4 == 0) out += "|" + RandomPattern(rng, 1);
  return out;
}

TEST(LineMatcherPrefilterTest, RandomPatternsAgreeWithLineByLineMatching) {
  std::mt19937 rng(777);
  const char* const kPieces[] = {"a", "b", "c", "n", "a", "m", "e", "E", "r", "R", "N", "A", "M", "K", "S",
                                 "k", "s", "\xE2\x84\xAA", "\xC5\xBF", " ", "\t", "\n", "\n", "\r", "(", ".",
                                 "\xC3\xA9", "\xC3\x89", "한", "_", "1", "x", "\xFF", "Err", "name", "ab"};
  const char* const kWords[] = {"ab", "name", "err", "mask", "ks", "rr(", "E"};
  int filtered = 0, patterns = 0;
  for (int round = 0; round < 400; ++round) {
    // About one pattern in three is case-insensitive as a whole, like Grep's ignore_case.
    std::string expr = (rng() % 3 == 0 ? "(?i)" : "") + RandomPattern(rng, 0);
    auto matcher = LineMatcher::Compile(expr);
    // Patterns that LineMatcher rejects are skipped and do not count toward `patterns`.
    if (!matcher.ok()) continue;
    ++patterns;
    // Counts the patterns that got a prefilter, for the check at the end.
    if (matcher->prefilter() != nullptr) ++filtered;
    re2::RE2 reference(expr);
    for (int t = 0; t < 10; ++t) {
      std::string text;
      const int len = static_cast<int>(rng() % 60);
      for (int j = 0; j < len; ++j) {
        // Three pieces in four come from kPieces; the rest spell a whole word, so that the
        // literals the patterns need actually occur.
        if (rng() % 4 != 0) {
          text += kPieces[rng() % std::size(kPieces)];
          continue;
        }
        // A word the patterns spell, in a random case, with "k" and "s" now and then
        // written as the runes that fold to them.
        for (char c : std::string(kWords[rng() % std::size(kWords)])) {
          // For "k" or "s", r == 0 (one in six) writes the folding rune. Otherwise, r < 3
          // upper-cases a lowercase letter, so roughly half of the letters change case.
          const unsigned r = rng() % 6;
          if ((c == 'k' || c == 'K') && r == 0) {
            text += "\xE2\x84\xAA";
          } else if ((c == 's' || c == 'S') && r == 0) {
            text += "\xC5\xBF";
          } else if (r < 3 && c >= 'a' && c <= 'z') {
            text += static_cast<char>(c - 32);
          } else {
            text += c;
          }
        }
      }
      std::vector<std::size_t> got, want;
      matcher->ForEach(text, [&](std::size_t index, std::string_view) {
        got.push_back(index);
        // Returning true keeps the walk going over every matching line.
        return true;
      });
      std::vector<std::string> lines = core::Split(text, "\n");
      for (std::size_t i = 0; i < lines.size(); ++i) {
        // The index of each split line is what ForEach must report for it.
        if (re2::RE2::PartialMatch(lines[i], reference)) want.push_back(i);
      }
      ASSERT_EQ(got, want) << "pattern " << core::Quote(expr) << " literals "
                           << DescribeLiterals(RequiredLiterals(expr)) << " text " << core::Quote(text);
    }
  }
  // The filtered path must really have been taken, often.
  EXPECT_GT(patterns, 300);
  // Without this check, the agreement above could hold only because almost every pattern fell back
  // to unfiltered matching.
  EXPECT_GT(filtered, patterns / 3) << filtered << " of " << patterns;
}

}  // namespace
}  // namespace tavrune::tools
