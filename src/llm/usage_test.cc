/*
 * Checks that FoldUsage folds a table of blocks in both naming styles, and that Usage encodes to
 * JSON with its field names as keys and decodes back.
 */
#include "llm/usage.h"

#include <gtest/gtest.h>

namespace tavrune::llm {
namespace {

TEST(UsageTest, FoldsBothNamingStyles) {
  struct Case {
    const char* block;
    Usage want;
  };
  // The third row shows a zero preferred key falling back. The sixth shows a quoted number and a
  // null details block both reading as 0.
  const Case cases[] = {
      {R"({"prompt_tokens": 10, "completion_tokens": 5})", {"m", 10, 5, 0, 0}},
      {R"({"input_tokens": 7, "prompt_tokens": 10})", {"m", 7, 0, 0, 0}},
      {R"({"input_tokens": 0, "prompt_tokens": 10, "output_tokens": 3, "completion_tokens": 9})", {"m", 10, 3, 0, 0}},
      {R"({"cache_read_input_tokens": 4, "prompt_tokens_details": {"cached_tokens": 6}})", {"m", 0, 0, 4, 0}},
      {R"({"prompt_tokens_details": {"cached_tokens": 6}, "cache_creation_input_tokens": 8})", {"m", 0, 0, 6, 8}},
      {R"({"prompt_tokens_details": null, "prompt_tokens": "12"})", {"m", 0, 0, 0, 0}},
      {R"({})", {"m", 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto block = core::ParseJson(c.block);
    // A block that fails to parse stops the loop rather than comparing against a null result.
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(FoldUsage(*block, "m"), c.want) << c.block;
  }
}

TEST(UsageTest, JsonUsesFieldNames) {
  Usage u{"claude-sonnet-4-6", 1, 2, 3, 4};
  core::Json j = u;
  // The expected text lists the keys alphabetically, not in field order.
  EXPECT_EQ(core::Dump(j),
            R"({"CacheCreateTokens":4,"CacheReadTokens":3,"InputTokens":1,"Model":"claude-sonnet-4-6","OutputTokens":2})");
  EXPECT_EQ(j.get<Usage>(), u);
  // Keys that are absent decode as 0, so a partial object still yields a whole Usage.
  EXPECT_EQ(core::Json::parse(R"({"Model": "x", "OutputTokens": 9})").get<Usage>(), (Usage{"x", 0, 9, 0, 0}));
}

}  // namespace
}  // namespace tavrune::llm
