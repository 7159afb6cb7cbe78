#include "core/strings.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrune::core
