/*
 * Looks up per-model prices and context windows in two static maps, each built on first use and
 * keyed by exact model name. Any name a map lacks falls back to its "auto" entry. EstimatedCost
 * prices each of the four token counts of a Usage at its per-million rate and sums the results.
 */
#include "llm/pricing.h"

namespace tavrune::llm {

namespace {
constexpr std::int64_t kDefaultContextWindow = 200000;

// This map is separate from PriceTable, so a model added there needs its own entry here or it gets
// the "auto" window.
const std::map<std::string, std::int64_t>& ContextWindows() {
  static const std::map<std::string, std::int64_t> windows = {
      {"claude-opus-4-6", kDefaultContextWindow},
      {"claude-sonnet-4-6", kDefaultContextWindow},
      {"claude-haiku-4-5", kDefaultContextWindow},
      {"claude-haiku-4-5-latest", kDefaultContextWindow},
      {"claude-3-5-sonnet", kDefaultContextWindow},
      {"claude-3-5-haiku", kDefaultContextWindow},
      {"claude-3-opus", kDefaultContextWindow},
      {"auto", kDefaultContextWindow},
  };
  return windows;
}
}  // namespace

const std::map<std::string, ModelPricing>& PriceTable() {
  static const std::map<std::string, ModelPricing> table = {
      {"claude-opus-4-6", {15.0, 75.0, 1.5, 18.75}},
      {"claude-sonnet-4-6", {3.0, 15.0, 0.3, 3.75}},
      {"claude-haiku-4-5", {1.0, 5.0, 0.1, 1.25}},
      {"claude-haiku-4-5-latest", {1.0, 5.0, 0.1, 1.25}},
      {"claude-3-5-sonnet", {3.0, 15.0, 0.3, 3.75}},
      {"claude-3-5-haiku", {1.0, 5.0, 0.1, 1.25}},
      {"claude-3-opus", {15.0, 75.0, 1.5, 18.75}},
      {"auto", {3.0, 15.0, 0.3, 3.75}},
  };
  return table;
}

const ModelPricing& PricingFor(const std::string& model) {
  const auto& table = PriceTable();
  auto it = table.find(model);
  // Both maps hold an "auto" key, and this fallback dereferences the result without checking it,
  // so that key must stay in both.
  if (it == table.end()) it = table.find("auto");
  return it->second;
}

// Each count is divided by a million before it is multiplied by its rate. For example, 1,000,000
// input and 1,000,000 output tokens on a 3 / 15 row cost 3.0 + 15.0 = 18.0.
double EstimatedCost(const Usage& usage) {
  const ModelPricing& p = PricingFor(usage.Model);
  constexpr double kMillion = 1000000.0;
  return static_cast<double>(usage.InputTokens) / kMillion * p.InputPerM +
         static_cast<double>(usage.OutputTokens) / kMillion * p.OutputPerM +
         static_cast<double>(usage.CacheReadTokens) / kMillion * p.CacheReadPerM +
         static_cast<double>(usage.CacheCreateTokens) / kMillion * p.CacheWritePerM;
}

std::int64_t ContextWindow(const std::string& model) {
  const auto& windows = ContextWindows();
  auto it = windows.find(model);
  if (it == windows.end()) it = windows.find("auto");
  return it->second;
}

}  // namespace tavrune::llm
