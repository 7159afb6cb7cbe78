/*
 * Gives each permission mode its settings name; kDefault and kSandbox both fall through to
 * "default".
 */
#include "policy/mode.h"

namespace tavrune::policy {

std::string ModeString(Mode mode) {
  switch (mode) {
    case Mode::kAcceptEdits:
      return "acceptEdits";
    case Mode::kBypass:
      return "bypass";
    case Mode::kPlan:
      return "plan";
    case Mode::kDefault:
    case Mode::kSandbox:
      break;
  }
  return "default";
}

}  // namespace tavrune::policy
