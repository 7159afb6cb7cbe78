// The git tools: GitStatus, GitDiff, GitLog, GitCommit, GitPush and GitState. Each runs
// the git program with an argument list (never through a shell) in the call's working
// folder and returns what git printed; GitState returns one JSON object.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// Every git command is killed after this long.
inline constexpr int kGitTimeoutSec = 15;

// Runs git with the arguments, each passed as one argument, in the working folder of the
// context (workdirKey) when it has one. Result: standard output, then standard error on
// the next line; "Exit code N" for a failure that printed nothing; "(no output)" when
// empty. Leading spaces of the output are kept (they are part of git's short status).
std::string gitCmd(const core::Ctx& ctx, const std::vector<std::string>& args);

std::string gitStatus(const core::Ctx& ctx, const Args& args);
std::string gitDiff(const core::Ctx& ctx, const Args& args);
std::string gitLog(const core::Ctx& ctx, const Args& args);
std::string gitCommit(const core::Ctx& ctx, const Args& args);
std::string gitPush(const core::Ctx& ctx, const Args& args);
// {"HEAD","branch","remote","remote_hash","ahead_by","behind_by","dirty"[,"status"]}, compact.
std::string gitState(const core::Ctx& ctx, const Args& args);

// Binds the six git tools to their built-in definitions.
void BindGitTools();

}  // namespace tavrune::tools
