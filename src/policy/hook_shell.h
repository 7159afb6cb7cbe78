// How a hook's command line is run: through the system's command interpreter.
#pragma once

#include <string>

#include "platform/process.h"

namespace tavrune::policy {

// A process spec that runs `command` through "sh -c" (POSIX) or "cmd /c" (Windows).
platform::ProcessSpec HookShellSpec(const std::string& command);

}  // namespace tavrune::policy
