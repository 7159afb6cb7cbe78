/*
 * Keeps the user settings, project settings, state and project folder in one object behind a
 * mutex, and builds the MCP registry on top of it. Read copies all four under the lock and runs
 * the callback on the copies after releasing it. Update runs its callback on copies while holding
 * the lock, saves the flagged parts, and only then stores the copies. MCPRegistry changes all go
 * through Update, so each add or removal saves the affected files before memory changes.
 */
#include "config/cfg.h"

#include <algorithm>

#include "config/file_io.h"
#include "config/secrets.h"
#include "config/trust.h"
#include "core/strings.h"

namespace tavrune::config {

Cfg::Cfg(Settings user, Settings project, State state, std::string project_cwd)
    : user_(std::move(user)),
      project_(std::move(project)),
      state_(std::move(state)),
      project_cwd_(std::move(project_cwd)) {}

void Cfg::Read(const ReadFn& fn) const {
  Settings user, project;
  State state;
  std::string cwd;
  {
    std::lock_guard lock(mu_);
    user = user_;
    project = project_;
    state = state_;
    cwd = project_cwd_;
  }
  // This runs outside the lock, so fn may call Read or Update on this Cfg without deadlocking.
  fn(user, project, state, cwd);
}

core::Status Cfg::Update(const UpdateFn& fn) {
  std::lock_guard lock(mu_);
  Mutator m;
  m.User = user_;
  m.Project = project_;
  m.State = state_;
  m.ProjectCwd = project_cwd_;
  // On a callback error the copies are dropped, so nothing is saved and memory stays unchanged.
  if (core::Status s = fn(m); !s.ok()) return s;

  if (m.StateDirty) {
    if (core::Status s = SaveState(m.State); !s.ok()) return core::Wrap("save state", s.error());
  }
  if (m.UserDirty) {
    if (core::Status s = SaveSettings(m.User); !s.ok()) return core::Wrap("save user settings", s.error());
  }
  if (m.ProjectDirty) {
    // This is checked only after the state and user saves have run, so those stay on disk when
    // this error is returned.
    if (project_cwd_.empty()) return core::Error("cannot save project settings: no project cwd");
    if (core::Status s = SaveProjectSettings(project_cwd_, m.Project); !s.ok()) {
      return core::Wrap("save project settings", s.error());
    }
  }
  // Reached only when every flagged save succeeded; unflagged changes are taken into memory too,
  // though never written. project_cwd_ is not copied back, so changes to ProjectCwd have no
  // effect.
  user_ = std::move(m.User);
  project_ = std::move(m.Project);
  state_ = std::move(m.State);
  return core::Ok();
}

core::Result<std::shared_ptr<Cfg>> NewCfg() { return NewCfgWithCwd(CurrentDir()); }

core::Result<std::shared_ptr<Cfg>> NewCfgWithCwd(const std::string& folder) {
  Settings user = ExtractEagerSecrets(ReadSettingsFile(UserSettingsPath()));
  std::string project_cwd = folder;
  // In the home folder the "project" file is the user file; reading it twice would
  // double every rule, and saving it as project settings would clobber the user's.
  if (ProjectIsHome(project_cwd)) project_cwd.clear();
  Settings project;
  if (!project_cwd.empty()) project = ReadSettingsFile(ProjectSettingsPath(project_cwd));
  return std::make_shared<Cfg>(std::move(user), std::move(project), LoadState(), std::move(project_cwd));
}

std::map<std::string, MCPRegistration> MCPRegistry::List() const {
  std::map<std::string, MCPRegistration> out;
  cfg_.Read([&](const Settings& user, const Settings& project, const State&, const std::string& project_cwd) {
    // The user's entries go in first, and project entries of the same name then override them.
    out = user.mcps;
    // A project's servers are started only in a folder the user trusts.
    if (project.mcps.empty() || !IsFolderTrusted(project_cwd)) return;
    for (const auto& [name, reg] : project.mcps) out[name] = reg;
  });
  return out;
}

core::Status MCPRegistry::Add(const std::string& name, const MCPRegistration& reg) {
  if (name.empty()) return core::Error("MCPRegistry.Add: empty name", core::ErrorKind::kInvalidArgument);
  return cfg_.Update([&](Mutator& m) {
    m.User.mcps[name] = reg;
    m.UserDirty = true;
    return core::Ok();
  });
}

core::Status MCPRegistry::Remove(const std::string& name) {
  return cfg_.Update([&](Mutator& m) {
    // A legacy entry of the same name would come back as a registration on the
    // next save, so it goes too.
    if (m.User.mcps.erase(name) + m.User.mcp_servers.erase(name) > 0) m.UserDirty = true;
    // Either map holding the name marks that file dirty; an unknown name flags nothing and so
    // saves nothing.
    if (m.Project.mcps.erase(name) + m.Project.mcp_servers.erase(name) > 0) m.ProjectDirty = true;
    return core::Ok();
  });
}

core::Result<std::vector<std::string>> MCPRegistry::RemoveUserEntries(
    const std::function<bool(const std::string&, const MCPRegistration&)>& match) {
  std::vector<std::string> removed;
  core::Status s = cfg_.Update([&](Mutator& m) {
    for (auto it = m.User.mcps.begin(); it != m.User.mcps.end();) {
      if (match(it->first, it->second)) {
        removed.push_back(it->first);
        it = m.User.mcps.erase(it);
      } else {
        ++it;
      }
    }
    // No match means no save.
    m.UserDirty = !removed.empty();
    return core::Ok();
  });
  if (!s.ok()) return s.error();
  std::sort(removed.begin(), removed.end());
  return removed;
}

core::Result<std::vector<std::string>> MCPRegistry::RemoveStaleBySubject(const std::string& issuer,
                                                                         const std::string& subject,
                                                                         const std::string& keep) {
  // Returns an empty list without calling Update, so an empty issuer or subject can never match
  // every registration that lacks one.
  if (issuer.empty() || subject.empty()) return std::vector<std::string>{};
  return RemoveUserEntries([&](const std::string& name, const MCPRegistration& reg) {
    return name != keep && reg.issuer_name == issuer && reg.subject_id == subject;
  });
}

core::Result<std::vector<std::string>> MCPRegistry::RemoveByNamePrefix(const std::string& prefix,
                                                                       const std::string& keep) {
  if (prefix.empty()) return std::vector<std::string>{};
  // The dash is required: with prefix "pad", "pad-a" matches but "padx" and "pad" itself do not.
  const std::string lead = prefix + "-";
  return RemoveUserEntries([&](const std::string& name, const MCPRegistration&) {
    return name != keep && core::StartsWith(name, lead);
  });
}

}  // namespace tavrune::config
