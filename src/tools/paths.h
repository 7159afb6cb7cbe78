// Path resolution for the tools that touch the disk, with the workspace sandbox rule.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tavrune::tools {

// Without a workspace root in the context (cwdKeyType) the path is returned unchanged, or,
// when the run has a working folder (workdirKey), a relative path is joined to it.
// With one: absolute paths are refused, and the path is joined to the root, cleaned and
// must stay inside it. Handlers report an error as "Error: " + message.
core::Result<std::string> cwdAbs(const core::Ctx& ctx, const std::string& path);

}  // namespace tavrune::tools
