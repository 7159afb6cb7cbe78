#include "agent/prepare.h"

#include <set>

#include "agent/codeblock.h"
#include "agent/preflight.h"
#include "config/settings.h"
#include "core/strings.h"
#include "mcp/run_start.h"
#include "policy/hook_runner.h"
#include "policy/rule_engine.h"
#include "tools/context_keys.h"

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
  RunSetup setup;
  // The run's working folder (serve mode's workdir) is the project whose settings apply.
  const std::string workdir = ctx->ValueOr(tools::workdirKey, std::string());
  const config::Settings settings = workdir.empty() ? config::LoadSettings() : config::LoadSettingsFor(workdir);

  // Permission engine and hook runner: from the merged settings, for this run only.
  setup.engine = policy::NewEngine(settings.permissions.allow, settings.permissions.deny, settings.permissions.ask,
                                   tools::ModeFrom(ctx));
  setup.hook_runner = policy::NewHookRunner(settings.hooks);
  setup.dispatch.preflight = [](const std::string& tool, const core::Json& args, Session& s) {
    return preflightCheck(tool, args, s);
  };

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

void FillMissingPaths(const core::Ctx& ctx, std::vector<ToolCall>& calls, const std::string& request) {
  std::set<std::string> used;  // names given in this batch
  for (auto& call : calls) {
    if (call.Tool != "Write" && call.Tool != "Edit") continue;
    if (!call.Args.is_object()) continue;
    auto path = call.Args.find("path");
    if (path != call.Args.end() && path->is_string()) continue;
    auto content = call.Args.find("content");
    if (content == call.Args.end() || !content->is_string() || content->get_ref<const std::string&>().empty()) continue;
    std::string name = inferFilename(content->get<std::string>(), "", request);
    if (call.Tool == "Edit") {
      call.Args["path"] = name;
      continue;
    }
    // name, name-2 ... name-99 in dedupeFilename's order; the first one free on disk wins.
    // With none free the call keeps no path and fails with Write's own error.
    for (int i = 0; i < 100; ++i) {
      std::string candidate = dedupeFilename(name, used);
      if (!ExistsOnDisk(ctx, candidate)) {
        call.Args["path"] = candidate;
        break;
      }
    }
  }
}

}  // namespace tavrune::agent
