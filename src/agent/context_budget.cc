/*
 * Builds the system prompt from fixed tool-call instructions followed by the registry's tool docs.
 * Every other entry point here returns an empty or default value: ApplyTokenBudget leaves the
 * session unchanged, RouteCategories gives no categories, and StartColdStartDetector returns a
 * default-made detector.
 */
#include "agent/prepare.h"

// The system prompt, the token budget, request routing and the cold-start notice.

namespace tavrune::agent {

// Only the registry is read; the context, the string and the session are unnamed and ignored.
std::string BuildSystemPrompt(const core::Ctx&, const tools::Registry& registry, const std::string&, const Session&) {
  std::string prompt =
      "You are Tavrune, a coding agent working in the user's project folder.\n"
      "To use a tool, write a fenced JSON block of the form:\n"
      "```json\n{\"tool\": \"Name\", \"args\": {...}}\n```\n"
      "Answer without a tool call when the task is done.\n\n"
      "# Tools\n\n";
  prompt += registry.BuildDocs();
  return prompt;
}

void ApplyTokenBudget(const core::Ctx&, Session&) {}

std::vector<std::string> RouteCategories(const std::string&) { return {}; }

ColdStartDetector StartColdStartDetector(const core::Ctx&, llm::Client&, const Session&, const OnEvent&) {
  return ColdStartDetector();
}

}  // namespace tavrune::agent
