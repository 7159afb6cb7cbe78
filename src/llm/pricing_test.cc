/*
 * Checks cost estimates against hand-summed rates, and checks that every priced model reports the
 * 200,000-token window. The cases include names that go through the "auto" fallback, such as a
 * wrongly cased name and the empty string.
 */
#include "llm/pricing.h"

#include <gtest/gtest.h>

namespace tavrune::llm {
namespace {

TEST(PricingTest, EstimatedCost) {
  struct Case {
    Usage usage;
    double want;
  };
  // The Usage fields run in the order model, input, output, cache read, cache write, as each
  // want's sum shows. For example, "general" gives 0.5 × 3.0 = 1.5.
  const Case cases[] = {
      {{"claude-sonnet-4-6", 1'000'000, 1'000'000, 0, 0}, 18.0},
      {{"claude-opus-4-6", 1'000'000, 0, 1'000'000, 1'000'000}, 15.0 + 1.5 + 18.75},
      {{"claude-haiku-4-5-latest", 2'000'000, 0, 0, 0}, 2.0},
      {{"claude-3-opus", 0, 1'000'000, 0, 0}, 75.0},
      // Routing names and unknown spellings are priced as "auto" (3 / 15 / 0.3 / 3.75).
      {{"code", 1'000'000, 1'000'000, 1'000'000, 1'000'000}, 3.0 + 15.0 + 0.3 + 3.75},
      {{"general", 500'000, 0, 0, 0}, 1.5},
      {{"Claude-Opus-4-6", 1'000'000, 0, 0, 0}, 3.0},
      {{"", 0, 0, 0, 0}, 0.0},
      {{"claude-opus-4-6", 0, 0, 0, 0}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(EstimatedCost(c.usage), c.want) << c.usage.Model;
  }
}

TEST(PricingTest, ContextWindowsAndTable) {
  EXPECT_EQ(PriceTable().size(), 8u);
  for (const auto& [model, price] : PriceTable()) {
    EXPECT_EQ(ContextWindow(model), 200000) << model;
    // Every row charges more for output than for input.
    EXPECT_GT(price.OutputPerM, price.InputPerM) << model;
  }
  EXPECT_EQ(ContextWindow("code"), 200000);
  // Integer arithmetic gives 85 percent of 200,000 as exactly 170,000.
  EXPECT_EQ(ContextWindow("claude-haiku-4-5") * 85 / 100, 170000);
}

}  // namespace
}  // namespace tavrune::llm
