/*
 * Connects a session's auto-start MCP servers once and registers their tools into each run's
 * registry. PlanAutoStart splits the registrations into servers to connect and expired runtime
 * entries to prune. PruneRegistrations removes the pruned entries from both settings files and
 * deletes their secrets. StartAutoServers runs both steps and then Manager::StartAll under a
 * time-out, and PrepareRunServers adds creating the manager and registering the tools.
 */
#include "mcp/run_start.h"

#include <algorithm>

#include "config/cfg.h"
#include "config/secrets.h"
#include "core/strings.h"
#include "diag/log.h"
#include "mcp/adapter.h"

namespace tavrune::mcp {

AutoStartPlan PlanAutoStart(const std::map<std::string, config::MCPRegistration>& registrations) {
  AutoStartPlan plan;
  for (const auto& [name, reg] : registrations) {
    if (!reg.auto_start) continue;
    // Only runtime entries with a secret reference are checked for expiry. A secret that cannot be
    // loaded does not prune the entry; the entry falls through to ResolveAuth instead.
    if (reg.persistence == config::kPersistenceRuntime && !reg.server.secret_ref.empty()) {
      auto secret = config::LoadSecret(reg.server.secret_ref);
      if (secret && secret->HasExpired()) {
        std::string expiry = secret->expires_at ? secret->expires_at->Format() : "";
        diag::Printf("[tavrune/mcp] %s secret expired (%s) — pruning", name.c_str(), expiry.c_str());
        plan.pruned.push_back(name);
        continue;
      }
    }
    // A resolve failure only skips the entry for this start; unlike an expired entry, it stays in
    // the settings.
    auto server = config::ResolveAuth(reg);
    if (!server) {
      diag::Printf("[tavrune/mcp] resolve %s: %s", name.c_str(), server.error().message().c_str());
      continue;
    }
    plan.servers.emplace(name, std::move(*server));
  }
  return plan;
}

void PruneRegistrations(const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto cfg = config::NewCfg();
  if (!cfg) {
    diag::Printf("[tavrune/mcp] prune: %s", cfg.error().message().c_str());
  } else {
    auto drop = [&](config::Settings& settings) {
      bool changed = false;
      // changed is true only when some name was actually erased, so a settings file holding none
      // of the names is not marked dirty.
      for (const auto& name : names) changed |= settings.mcps.erase(name) != 0;
      return changed;
    };
    // The user and the project settings are updated separately, so a failure in one still lets the
    // other be written.
    auto user = (*cfg)->Update([&](config::Mutator& m) {
      m.UserDirty = drop(m.User);
      return core::Ok();
    });
    if (!user) diag::Printf("[tavrune/mcp] prune: %s", user.error().message().c_str());
    auto project = (*cfg)->Update([&](config::Mutator& m) {
      m.ProjectDirty = drop(m.Project);
      return core::Ok();
    });
    if (!project) diag::Printf("[tavrune/mcp] prune: %s", project.error().message().c_str());
  }
  // Secrets are deleted even when the settings could not be loaded or updated.
  for (const auto& name : names) {
    if (auto st = config::DeleteSecret(std::string(config::kSecretTypeMCP) + "/" + name); !st) {
      diag::Printf("[tavrune/mcp] prune: %s", st.error().message().c_str());
    }
  }
}

void StartAutoServers(const core::Ctx& ctx, Manager& manager, const config::Settings& settings) {
  if (manager.HasStarted()) return;
  AutoStartPlan plan = PlanAutoStart(settings.mcps);
  PruneRegistrations(plan.pruned);
  // Pruning runs before this check, so expired entries are removed even when nothing is left to
  // connect.
  if (plan.servers.empty()) return;
  auto start = core::WithTimeout(ctx, kStartAllTimeout);
  auto st = manager.StartAll(start.ctx, plan.servers);
  start.cancel();
  if (!st) diag::Printf("[tavrune/mcp] warning: %s", st.error().message().c_str());
}

std::size_t RegisterTools(const std::shared_ptr<Manager>& manager, tools::Registry& registry) {
  if (!manager) return 0;
  std::vector<MCPToolDef> all = manager->AllTools();
  for (const auto& tool : all) registry.Add(AsToolDef(tool, manager));
  std::size_t servers = manager->ServerCount();
  // The log line is skipped when no server is connected.
  if (servers > 0) {
    diag::Printf("[tavrune/mcp] registered %zu tools from %zu servers", all.size(), servers);
  }
  return all.size();
}

void PrepareRunServers(const core::Ctx& ctx, std::shared_ptr<Manager>& manager, tools::Registry& registry,
                       const config::Settings& settings) {
  // manager is taken by reference so that a newly made one stays with the session for later runs.
  if (!manager) manager = std::make_shared<Manager>();
  StartAutoServers(ctx, *manager, settings);
  RegisterTools(manager, registry);
}

}  // namespace tavrune::mcp
