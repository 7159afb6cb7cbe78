#include "core/strings.h"

#include <gtest/gtest.h>

#include <random>

namespace tavrune::core {
namespace {

TEST(Strings, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {"\x01", "\"\\x01\""},
      {"한글", "\"한글\""},
      {std::string("\xff", 1), "\"\\xff\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, Utf8Helpers) {
  EXPECT_EQ(RuneCount("한글ab"), 4u);
  // A byte that starts no well-formed character counts as one, wherever ASCII runs end.
  struct RuneCase {
    std::string in;
    std::size_t want;
  } rune_cases[] = {
      {"", 0},
      {"abcdefgh", 8},
      {"abcdefghijklmnopq", 17},
      {"abcdefg한", 8},
      {"abcdefgh한글ijklmnop", 18},
      {"\xff\xfe" "abcdefgh", 10},
      {"abcdefgh\xe0\x80\xaf", 11},
      {"abcdefg\xed\xa0\x80xyz", 13},
      {"1234567\xf0\x9f\x98\x80", 8},
      {"12345678\xf0\x9f\x98", 11},
  };
  for (const auto& c : rune_cases) EXPECT_EQ(RuneCount(c.in), c.want) << c.in;
  EXPECT_EQ(TruncateUTF8("한글", 4), "한");  // never cuts inside a character
  EXPECT_EQ(TruncateUTF8("abc", 10), "abc");
  EXPECT_EQ(DisplayWidth("한a"), 3);
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(TrimSpace("  x \n"), "x");
  EXPECT_EQ(Sprintf("%s-%d", "a", 7), "a-7");
  EXPECT_EQ(Sprintf("%s", std::string(600, 'x').c_str()).size(), 600u);
}

// Pieces of text around which UTF-8 handling goes wrong: plain and escaped ASCII, characters of
// two to four bytes at the edges of their ranges, and ill-formed bytes (cut short, overlong,
// surrogates, above U+10FFFF, stray continuation bytes, bytes that never occur).
const char* const kUtf8Pieces[] = {
    "a", "Zz", " ", "\n", "\t", "\"", "\\", "\x01", "\x1f", "\x7f",
    "\xc2\x80", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xea\xb0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
    "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
    "\xc2", "\xe3\x81", "\xf0\x9f\x98", "\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf",
    "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",
};
constexpr std::size_t kWellFormedPieces = 21;  // the pieces before "\xc2"

// Text of exactly len bytes: mostly well-formed pieces (Korean, ASCII), with an ill-formed one
// now and then, cut wherever len falls.
std::string RandomUtf8(std::mt19937& rng, std::size_t len) {
  std::string s;
  const bool some_ill_formed = rng() % 2 == 0;
  while (s.size() < len) {
    const std::size_t pick = some_ill_formed && rng() % 6 == 0 ? rng() % std::size(kUtf8Pieces)
                                                               : rng() % kWellFormedPieces;
    s += rng() % 3 == 0 ? "\xed\x95\x9c" : kUtf8Pieces[pick];  // often the Hangul syllable U+D55C
  }
  s.resize(len);
  return s;
}

// The count spelled out: decode a character, and where that fails, count the lead byte alone.
std::size_t PlainRuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t size = 1;
    char32_t cp = c;
    char32_t min = 0;
    if (c >= 0xC0 && c < 0xE0) size = 2, cp = c & 0x1F, min = 0x80;
    if (c >= 0xE0 && c < 0xF0) size = 3, cp = c & 0x0F, min = 0x800;
    if (c >= 0xF0 && c < 0xF8) size = 4, cp = c & 0x07, min = 0x10000;
    bool ok = c < 0x80 || (size > 1 && i + size <= s.size());
    for (std::size_t k = 1; ok && k < size; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = cp << 6 | (b & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    i += ok ? size : 1;
  }
  return count;
}

// Every length up to a few sixteen-byte blocks, so characters and ill-formed bytes fall on
// every position around the block edges.
TEST(Strings, RuneCountMatchesAPlainDecoder) {
  std::mt19937 rng(20240611);
  for (std::size_t len = 0; len <= 70; ++len) {
    for (int round = 0; round < 300; ++round) {
      const std::string s = RandomUtf8(rng, len);
      ASSERT_EQ(RuneCount(s), PlainRuneCount(s)) << testing::PrintToString(s);
    }
  }
  // The same text after 0..15 bytes of ASCII, a long run of Hangul, and each ill-formed piece
  // right after a block of Hangul.
  std::string hangul;
  for (int k = 0; k < 40; ++k) hangul += "\xed\x95\x9c";
  for (std::size_t shift = 0; shift < 16; ++shift) {
    const std::string head(shift, 'x');
    EXPECT_EQ(RuneCount(head + hangul), shift + 40);
    for (const char* piece : kUtf8Pieces) {
      const std::string s = head + hangul.substr(0, 18) + piece + hangul.substr(0, 18);
      EXPECT_EQ(RuneCount(s), PlainRuneCount(s)) << testing::PrintToString(s);
    }
  }
}

}  // namespace
}  // namespace tavrune::core
