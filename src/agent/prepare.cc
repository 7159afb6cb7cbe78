#include "agent/prepare.h"

#include "agent/codeblock.h"
#include "config/settings.h"
#include "core/strings.h"
#include "mcp/run_start.h"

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

RunSetup PrepareRun(const core::Ctx& ctx, const std::string& request, Session& session, tools::Registry& registry) {
  // The rule engine and the hook runner are built from the merged settings by the policy
  // layer; a build without them runs with no rules and no hooks.
  RunSetup setup;
  const config::Settings settings = config::LoadSettings();

  // MCP servers: the session's manager starts the auto-start servers on its first run;
  // every run's registry gets the tools of every connected server.
  mcp::PrepareRunServers(ctx, session.MCPManager, registry, settings);

  setup.Hook(ctx, policy::kHookSessionStart, request);
  return setup;
}

bool HasQuillpadSession(const tools::Registry& registry) {
  for (const auto& tool : registry.All()) {
    if (core::Contains(tool->Name, "quillpad") && !tool->ReadOnly) return true;
  }
  return false;
}

void FillMissingPaths(std::vector<ToolCall>& calls, const std::string& request) {
  for (auto& call : calls) {
    if (call.Tool != "Write" && call.Tool != "Edit") continue;
    if (!call.Args.is_object()) continue;
    auto path = call.Args.find("path");
    if (path != call.Args.end() && path->is_string()) continue;
    auto content = call.Args.find("content");
    if (content == call.Args.end() || !content->is_string() || content->get_ref<const std::string&>().empty()) continue;
    call.Args["path"] = inferFilename(content->get<std::string>(), "", request);
  }
}

}  // namespace tavrune::agent
