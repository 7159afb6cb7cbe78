// Prices per million tokens and context windows of the models the gateway reports.
// Names the tables do not know are priced and sized as "auto".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "llm/usage.h"

namespace tavrune::llm {

// US dollars per one million tokens.
struct ModelPricing {
  double InputPerM = 0;
  double OutputPerM = 0;
  double CacheReadPerM = 0;
  double CacheWritePerM = 0;
};

// The price table, keyed by exact (case-sensitive) model name.
const std::map<std::string, ModelPricing>& PriceTable();
// The row of the model, or the "auto" row.
const ModelPricing& PricingFor(const std::string& model);
// Estimated cost in US dollars of the usage, priced by Usage.Model.
double EstimatedCost(const Usage& usage);

// Context window in tokens of the model (the "auto" entry for unknown names).
std::int64_t ContextWindow(const std::string& model);

}  // namespace tavrune::llm
