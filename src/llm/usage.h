// Token usage of one answer as the gateway reports it, and the folding of the two
// naming styles of its usage block (OpenAI-style and Anthropic-style keys).
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace tavrune::llm {

struct Usage {
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheCreateTokens = 0;

  bool operator==(const Usage&) const = default;
};

// Encoded with the field names as keys: {"Model": ..., "InputTokens": ..., ...}.
void to_json(core::Json& j, const Usage& u);
// Missing or mistyped keys read as empty / 0.
void from_json(const core::Json& j, Usage& u);

// Folds a gateway usage block ("prompt_tokens", "input_tokens", "cache_read_input_tokens",
// "prompt_tokens_details"."cached_tokens", ...) into a Usage; absent keys count as 0.
Usage FoldUsage(const core::Json& block, const std::string& model);

}  // namespace tavrune::llm
