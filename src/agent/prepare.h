// Run preparation and the collaborators the round loop consults: permission engine and
// hooks from the settings, MCP servers, the system prompt (prompt.h), the token budget
// (compaction.h, offload.h), request routing and the cold-start notice (warming.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/compaction.h"
#include "agent/dispatch.h"
#include "agent/event.h"
#include "agent/parser.h"
#include "agent/prompt.h"
#include "agent/session.h"
#include "agent/warming.h"
#include "core/context.h"
#include "policy/engine.h"
#include "policy/hooks.h"
#include "tools/registry.h"

namespace tavrune::llm {
class Client;
}

namespace tavrune::agent {

struct HookOutcome {
  bool block = false;
  std::string message;
  std::string system_message;
};

// What one run is prepared with: the permission engine and the hook runner (either may be
// absent; the dispatcher and HookDispatch treat an absent one as "no rules" / "no hooks").
struct RunSetup {
  std::shared_ptr<policy::Engine> engine;
  std::shared_ptr<policy::Runner> hook_runner;
  // Preflight, result offload and capping for dispatch (the hook runner is passed as well).
  DispatchOptions dispatch;

  HookOutcome Hook(const core::Ctx& ctx, const char* event, const std::string& prompt) const;
};

// Settings, permission engine, MCP servers and their tools, hooks; dispatches SessionStart.
RunSetup PrepareRun(const core::Ctx& ctx, const std::string& request, Session& session, tools::Registry& registry);

// The request's categories for the "thinking" event (the request router's answer).
std::vector<std::string> RouteCategories(const std::string& request);
// Some tool whose name contains "quillpad" and that is not read-only.
bool HasQuillpadSession(const tools::Registry& registry);
// Write and Edit calls without a usable "path" get a file name guessed from the content.
// A Write never gets the name of something already on disk where it would write (the
// model never named that file): it takes the first free numbered variant, or no name.
void FillMissingPaths(const core::Ctx& ctx, std::vector<ToolCall>& calls, const std::string& request);

}  // namespace tavrune::agent
