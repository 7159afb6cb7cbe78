/*
 * Builds the POSIX hook process, in which /bin/sh runs the whole command string through -c.
 */
#include "policy/hook_shell.h"

namespace tavrune::policy {

platform::ProcessSpec HookShellSpec(const std::string& command) {
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", command};
  return spec;
}

}  // namespace tavrune::policy
