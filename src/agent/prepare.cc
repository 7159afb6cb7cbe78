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

bool HasQuillpadSession(const tools::Registry& registry) {
  for (const auto& tool : registry.All()) {
    if (core::Contains(tool->Name, "quillpad") && !tool->ReadOnly) return true;
  }
  return false;
}

void FillMissingPaths(std::vector<ToolCall>&, const std::string&) {}

}  // namespace tavrune::agent
