#include "core/json.h"
#include "core/json_depth.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <random>
#include <string_view>

namespace tavrune::core {
namespace {

std::string LibraryDump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The compact encoding is written by our own writer; it must match the library's byte for
// byte, including where the library replaces bytes that are not well-formed UTF-8.
TEST(Json, CompactDumpMatchesTheLibrary) {
  const std::string texts[] = {
      "",
      "plain ascii text longer than eight bytes",
      "quote \" backslash \\ slash / del \x7f",
      "\b\t\n\f\r",
      std::string("nul \0 and \x01\x1f", 12),
      "한글 텍스트와 ascii 섞임",
      "\xf0\x9f\x98\x80 four bytes \xf4\x8f\xbf\xbf",
      "\xc3\xa9\xe2\x82\xac",
      // Not well-formed: lone continuation, overlong, surrogate, above U+10FFFF, cut short.
      "\x80 lone",
      "\xc0\xaf overlong",
      "\xe0\x80\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 too high",
      "\xf5\x80\x80\x80",
      "cut \xea\xb0",
      "cut at end \xf0\x9f\x98",
      "12345678\xff",
  };
  for (const auto& t : texts) {
    const Json values[] = {
        Json(t),
        Json{{"role", "user"}, {"content", t}},
        Json{{t, 1}},
        Json::array({t, Json::array(), Json::object(), nullptr, true, false}),
    };
    for (const auto& v : values) EXPECT_EQ(Dump(v), LibraryDump(v)) << LibraryDump(v);
  }

  const Json mixed = {
      {"model", "auto"},
      {"max_tokens", 16384},
      {"neg", -7},
      {"big", 18446744073709551615ULL},
      {"float", 0.1},
      {"exp", 1e300},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"nested", {{"a", {1, 2.5, "x"}}, {"b", Json::object()}}},
      {"messages", Json::array({{{"role", "system"}, {"content", "규칙\n```json\n{\"tool\": \"Read\"}\n```"}}})},
  };
  EXPECT_EQ(Dump(mixed), LibraryDump(mixed));

  // Long texts (the encoding of the last one is reused): the same text twice, then changed.
  std::string long_text(5000, 'a');
  long_text += "\"끝\n";
  for (const std::string& t : {long_text, long_text, long_text + "x", long_text, long_text + "\xff"}) {
    const Json v = {{"content", t}, {"again", t}};
    EXPECT_EQ(Dump(v), LibraryDump(v));
  }
  EXPECT_EQ(Dump(Json::binary({1, 2, 3})), LibraryDump(Json::binary({1, 2, 3})));
  EXPECT_EQ(Dump(mixed, 2), mixed.dump(2, ' ', false, Json::error_handler_t::replace));
}

// Random text of every length up to a few sixteen-byte blocks, built from pieces that need
// escaping or a UTF-8 check. Where the library's strict encoding accepts the text, the compact
// encoding is exactly it; where it throws, the bytes are not well-formed and the encoding is
// the library's with replacements (never our own with the bad bytes copied through).
TEST(Json, CompactDumpOfRandomTextMatchesTheStrictLibrary) {
  const std::string_view pieces[] = {
      "a", "Zz", " ", "\n", "\r", "\t", "\b", "\f", "\"", "\\", "/", "\x01", "\x1f", "\x7f", std::string_view("\0", 1),
      "\xc2\x80", "\xc3\xa9", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      // Ill-formed: cut short, overlong, surrogates, above U+10FFFF, stray, never occurring.
      "\xc2", "\xe3\x81", "\xf0\x9f\x98", "\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf",
      "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",
  };
  constexpr std::size_t kWellFormed = 23;  // the pieces before "\xc2"
  std::mt19937 rng(20240611);
  int accepted = 0;
  int rejected = 0;
  for (std::size_t len = 0; len <= 70; ++len) {
    for (int round = 0; round < 200; ++round) {
      std::string s;
      const bool some_ill_formed = rng() % 2 == 0;
      while (s.size() < len) {
        if (rng() % 3 == 0) {
          s += "\xed\x95\x9c";  // the Hangul syllable U+D55C, often
        } else if (rng() % 4 == 0) {
          s.append(rng() % 20, 'x');  // runs of plain bytes that fill blocks
        } else {
          const std::size_t pick = some_ill_formed && rng() % 6 == 0 ? rng() % std::size(pieces) : rng() % kWellFormed;
          s += pieces[pick];
        }
      }
      s.resize(len);  // also cuts characters short at the end
      const Json v(s);
      std::string strict;
      try {
        strict = v.dump(-1, ' ', false, Json::error_handler_t::strict);
      } catch (const Json::type_error&) {
        ++rejected;
        ASSERT_EQ(Dump(v), LibraryDump(v)) << testing::PrintToString(s);
        continue;
      }
      ++accepted;
      ASSERT_EQ(Dump(v), strict) << testing::PrintToString(s);
    }
  }
  // Both kinds came up often enough to mean something.
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(rejected, 3000);
}

}  // namespace
}  // namespace tavrune::core

TEST(Json, ParseRefusesNestingDeeperThanTheCap) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(tavrune::core::ParseJson(nested(tavrune::core::kMaxJsonDepth, '[', ']')).has_value());
  EXPECT_FALSE(tavrune::core::ParseJson(nested(tavrune::core::kMaxJsonDepth + 1, '[', ']')).has_value());
  // Far past what any stack takes (the fault: a model's answer of 16 KB of "[").
  EXPECT_FALSE(tavrune::core::ParseJson(nested(100000, '[', ']')).has_value());
  std::string objects;
  for (int i = 0; i <= tavrune::core::kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(static_cast<std::size_t>(tavrune::core::kMaxJsonDepth) + 1, '}');
  EXPECT_FALSE(tavrune::core::ParseJson(objects).has_value());
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  const std::string in_string = "{\"s\": \"\\\"" + std::string(5000, '[') + "\", \"t\": [[1]]}";
  auto parsed = tavrune::core::ParseJson(in_string);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["s"].get<std::string>().size(), 5001u);
}
