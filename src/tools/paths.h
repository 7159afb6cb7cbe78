// Path resolution for the tools that touch the disk, with the workspace sandbox rule.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::tools {

// Without a workspace root in the context (cwdKeyType) the path is returned unchanged, or,
// when the run has a working folder (workdirKey), a relative path is joined to it.
// With one: absolute paths are refused, and the path is joined to the root, cleaned and
// must stay inside it, also once symbolic links are resolved. Either way a path inside
// the agent's secret store (~/.tavrune/secrets, or the old ~/.tavrune/auth.json) is
// refused. Handlers report an error as "Error: " + message.
core::Result<std::string> cwdAbs(const core::Ctx& ctx, const std::string& path);
// The same without the secret-store check.
core::Result<std::string> cwdAbsUnchecked(const core::Ctx& ctx, const std::string& path);

// Whether the path (relative to the working folder, links resolved) lies in the agent's
// secret store.
bool IsSecretPath(const std::string& path);

}  // namespace tavrune::tools
