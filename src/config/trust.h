// Project trust. A project's ".tavrune/settings.json" arrives with whatever repository the
// user cloned, so what it adds runs code or loosens the rules: its hooks, its MCP servers
// and its allow rules take effect only in a folder the user has trusted. What it restricts
// (deny and ask rules) applies everywhere. The answer is kept in the user's state under the
// folder's real path.
//
// The console asks once per folder: QueryProjectTrust tells whether there is anything to
// ask about (HasGated) and whether the user has already answered (decided); the answer is
// recorded with RecordProjectTrust. The other modes never ask: they leave the gated
// settings out and say so on standard error (once per folder and process), naming the
// command that trusts the folder: `tvr trust [FOLDER]` (`tvr trust --revoke` takes it back).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/error.h"

namespace tavrune::config {

struct ProjectTrust {
  std::string folder;  // the project folder's real path (the key in the state)
  bool trusted = false;
  bool decided = false;  // the user has answered for this folder, yes or no
  // What the project settings hold that needs trust, as shown to the user.
  std::vector<std::string> hooks;        // "SessionStart: ./setup.sh"
  std::vector<std::string> mcp_servers;  // "name: command args" or "name: url"
  std::vector<std::string> allow_rules;
  bool HasGated() const { return !hooks.empty() || !mcp_servers.empty() || !allow_rules.empty(); }
};

// The folder's real path (links resolved), or its absolute form when it does not exist.
std::string FolderTrustKey(const std::string& folder);

// What the project settings of project_dir hold that needs trust, and the user's answer.
ProjectTrust QueryProjectTrust(const std::string& project_dir);
// The gated part of already-read project settings, with the answer for project_dir.
ProjectTrust TrustOf(const std::string& project_dir, const Settings& project);

// Records the user's answer for project_dir in the state file.
core::Status RecordProjectTrust(const std::string& project_dir, bool trusted);
bool IsFolderTrusted(const std::string& project_dir);

// The project settings without what needs trust (hooks, MCP servers, allow rules).
Settings WithoutGated(const Settings& project);

// The project settings as a run may use them: whole in a trusted folder, else without the
// gated part, which is then reported (below).
Settings ApplyProjectTrust(const std::string& project_dir, const Settings& project);

// Who hears about gated settings left out in an untrusted folder. The default writes a
// notice to standard error once per folder and process; the console may set its own (or
// ask first, record the answer, and never get here). An empty function restores the default.
void SetUntrustedProjectReporter(std::function<void(const ProjectTrust&)> reporter);
// The default notice's text.
std::string UntrustedProjectNotice(const ProjectTrust& trust);

}  // namespace tavrune::config
