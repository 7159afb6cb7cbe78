// The MCP steps of a run's start: the session's manager connects the auto-start servers of
// the settings once (expired runtime registrations are pruned first, secrets are resolved
// into the server entries), and every run's registry gets the tools of every connected
// server.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/context.h"
#include "mcp/manager.h"
#include "tools/registry.h"

namespace tavrune::mcp {

inline constexpr std::chrono::seconds kStartAllTimeout{30};

struct AutoStartPlan {
  std::map<std::string, config::MCPServer> servers;  // resolved, ready to connect
  std::vector<std::string> pruned;                   // runtime registrations whose secret expired
};

// Which auto-start registrations to connect and which to prune. Logs each pruned and
// each unresolvable registration.
AutoStartPlan PlanAutoStart(const std::map<std::string, config::MCPRegistration>& registrations);

// Removes the registrations from the user and the project settings (one update each) and
// deletes their secrets "mcp/" + name. Failures are logged.
void PruneRegistrations(const std::vector<std::string>& names);

// Until the manager has started: plans from the merged settings, prunes, and starts the
// servers under a 30 s time-out ("[tavrune/mcp] warning: ..." on failure; the run goes on).
void StartAutoServers(const core::Ctx& ctx, Manager& manager, const config::Settings& settings);

// Adds every tool of every connected server to the registry (replacing a tool of the
// same name). Returns the number of tools added.
std::size_t RegisterTools(const std::shared_ptr<Manager>& manager, tools::Registry& registry);

// Both steps for one run, with the run's merged settings: makes the session's manager
// when it has none.
void PrepareRunServers(const core::Ctx& ctx, std::shared_ptr<Manager>& manager, tools::Registry& registry,
                       const config::Settings& settings);

}  // namespace tavrune::mcp
