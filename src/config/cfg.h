// Cfg: the in-memory holder of the user settings, the project settings and the
// state, through which every change to them is made under one lock and saved
// atomically; and MCPRegistry, the view of it that manages MCP registrations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/state.h"
#include "core/error.h"

namespace tavrune::config {

// What an update callback works on: copies of the current values. A callback that
// changes a part sets that part's flag; only flagged parts are saved.
struct Mutator {
  Settings User;
  Settings Project;
  config::State State;
  std::string ProjectCwd;
  bool UserDirty = false;
  bool ProjectDirty = false;
  bool StateDirty = false;
};

class Cfg {
 public:
  using ReadFn = std::function<void(const Settings& user, const Settings& project, const State& state,
                                    const std::string& project_cwd)>;
  using UpdateFn = std::function<core::Status(Mutator&)>;

  Cfg(Settings user, Settings project, State state, std::string project_cwd);
  Cfg(const Cfg&) = delete;
  Cfg& operator=(const Cfg&) = delete;

  // Calls fn with copies taken under the lock; fn runs after the lock is released.
  void Read(const ReadFn& fn) const;

  // Holds the lock across fn and the saves (fn must not call back into this Cfg).
  // An error from fn is returned and nothing changes. Then the flagged parts are
  // saved in the order state, user settings, project settings; on a failure the
  // error is returned ("save state: ...", "save user settings: ...",
  // "save project settings: ...", "cannot save project settings: no project cwd"),
  // files already saved stay saved and the in-memory values stay as they were.
  // When every save succeeded the Cfg takes the mutator's values.
  core::Status Update(const UpdateFn& fn);

 private:
  mutable std::mutex mu_;
  Settings user_;
  Settings project_;
  State state_;
  std::string project_cwd_;
};

// NewCfgWithCwd for the current working folder ("" when it cannot be found).
core::Result<std::shared_ptr<Cfg>> NewCfg();
// Loads the user settings (with secret extraction), the project settings of folder
// ("" means none) and the state. Started in the home folder itself, where the
// project file would be the user file, there is no separate project.
core::Result<std::shared_ptr<Cfg>> NewCfgWithCwd(const std::string& folder);

// MCP registrations of a Cfg.
class MCPRegistry {
 public:
  explicit MCPRegistry(Cfg& cfg) : cfg_(cfg) {}

  // The user's registrations overlaid by the project's.
  std::map<std::string, MCPRegistration> List() const;
  // Sets the user entry; "MCPRegistry.Add: empty name" for an empty name.
  core::Status Add(const std::string& name, const MCPRegistration& reg);
  // Deletes the name from the user and the project entries, saving each file that held it.
  core::Status Remove(const std::string& name);
  // Deletes the user entries other than keep whose issuer and subject both equal the
  // given ones (nothing when either is empty). Returns the removed names, sorted.
  core::Result<std::vector<std::string>> RemoveStaleBySubject(const std::string& issuer,
                                                              const std::string& subject,
                                                              const std::string& keep);
  // Deletes the user entries other than keep named prefix + "-" + anything (nothing
  // when prefix is empty). Returns the removed names, sorted.
  core::Result<std::vector<std::string>> RemoveByNamePrefix(const std::string& prefix,
                                                            const std::string& keep);

 private:
  core::Result<std::vector<std::string>> RemoveUserEntries(
      const std::function<bool(const std::string&, const MCPRegistration&)>& match);
  Cfg& cfg_;
};

}  // namespace tavrune::config
