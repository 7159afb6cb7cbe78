/*
 * Converts a Usage to and from JSON keyed by its field names, and folds a gateway usage block into
 * a Usage. FoldUsage prefers the Anthropic-style key for each count and falls back to the
 * OpenAI-style one when the preferred key is absent or zero.
 */
#include "llm/usage.h"

namespace tavrune::llm {

void to_json(core::Json& j, const Usage& u) {
  j = core::Json{{"Model", u.Model},
                 {"InputTokens", u.InputTokens},
                 {"OutputTokens", u.OutputTokens},
                 {"CacheReadTokens", u.CacheReadTokens},
                 {"CacheCreateTokens", u.CacheCreateTokens}};
}

void from_json(const core::Json& j, Usage& u) {
  u.Model = core::GetString(j, "Model");
  u.InputTokens = core::GetInt(j, "InputTokens");
  u.OutputTokens = core::GetInt(j, "OutputTokens");
  u.CacheReadTokens = core::GetInt(j, "CacheReadTokens");
  u.CacheCreateTokens = core::GetInt(j, "CacheCreateTokens");
}

Usage FoldUsage(const core::Json& block, const std::string& model) {
  // Yields the preferred key unless it reads 0; with input_tokens 0 and prompt_tokens 10 the
  // result is 10.
  auto first_nonzero = [&](const char* preferred, std::int64_t fallback) {
    std::int64_t v = core::GetInt(block, preferred);
    return v != 0 ? v : fallback;
  };
  std::int64_t cached = 0;
  // The nested lookup runs only on an object; a null "prompt_tokens_details" leaves cached at 0.
  if (block.is_object()) {
    auto details = block.find("prompt_tokens_details");
    if (details != block.end()) cached = core::GetInt(*details, "cached_tokens");
  }
  Usage u;
  u.Model = model;
  u.InputTokens = first_nonzero("input_tokens", core::GetInt(block, "prompt_tokens"));
  u.OutputTokens = first_nonzero("output_tokens", core::GetInt(block, "completion_tokens"));
  // When both are set the Anthropic key wins: cache_read_input_tokens 4 beats cached_tokens 6,
  // giving 4.
  u.CacheReadTokens = first_nonzero("cache_read_input_tokens", cached);
  // No fallback here: this count exists only in the Anthropic style.
  u.CacheCreateTokens = core::GetInt(block, "cache_creation_input_tokens");
  return u;
}

}  // namespace tavrune::llm
