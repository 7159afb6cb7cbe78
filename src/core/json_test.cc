#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace tavrune::core
