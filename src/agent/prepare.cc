#include "agent/prepare.h"

#include "core/strings.h"

namespace tavrune::agent {

HookOutcome RunSetup::Hook(const core::Ctx& ctx, const char* event, const std::string& prompt) const {
  HookOutcome out;
  if (!hook_runner) return out;
  policy::HookContext hc;
  hc.event = event;
  hc.prompt = prompt;
  auto resp = hook_runner->Dispatch(ctx, event, std::move(hc));
  out.block = resp.Decision == "block";
  out.message = resp.Message;
  out.system_message = resp.SystemMessage;
  return out;
}

RunSetup PrepareRun(const core::Ctx& ctx, const std::string& request, Session&, tools::Registry&) {
  // The rule engine, the hook runner and the MCP manager are built from the merged
  // settings by the policy and MCP layers; a build without them runs with no rules,
  // no hooks and no MCP servers.
  RunSetup setup;
  setup.Hook(ctx, policy::kHookSessionStart, request);
  return setup;
}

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

bool HasQuillpadSession(const tools::Registry& registry) {
  for (const auto& tool : registry.All()) {
    if (core::Contains(tool->Name, "quillpad") && !tool->ReadOnly) return true;
  }
  return false;
}

void FillMissingPaths(std::vector<ToolCall>&, const std::string&) {}

ColdStartDetector StartColdStartDetector(const core::Ctx&, llm::Client&, const Session&, const OnEvent&) {
  return ColdStartDetector();
}

}  // namespace tavrune::agent
