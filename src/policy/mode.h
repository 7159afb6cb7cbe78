// Permission modes: how much a run may do without a rule or a question.
#pragma once

#include <cstdint>
#include <string>

namespace tavrune::policy {

enum class Mode : std::int64_t {
  kDefault = 0,      // rules apply; read-only tools and safe shell commands pass without a rule
  kAcceptEdits = 1,  // also every tool that is read-only or not destructive
  kBypass = 2,       // everything is allowed
  kPlan = 3,         // only read-only tools
  kSandbox = 4,      // web users: no Bash, no WebFetch, and none of the default mode's auto-allows
};

// "default", "acceptEdits", "bypass", "plan"; the sandbox mode also reads "default".
std::string ModeString(Mode mode);

}  // namespace tavrune::policy
