// User hooks seen from the run loop and the dispatcher. The command-running runner built
// from the settings implements Runner.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/json.h"

namespace tavrune::policy {

inline constexpr const char* kHookSessionStart = "SessionStart";
inline constexpr const char* kHookUserPromptSubmit = "UserPromptSubmit";
inline constexpr const char* kHookPreToolUse = "PreToolUse";
inline constexpr const char* kHookPostToolUse = "PostToolUse";
inline constexpr const char* kHookSessionEnd = "SessionEnd";

// What a hook is told on its standard input (empty fields are left out).
struct HookContext {
  std::string event;
  std::string tool;
  core::Json args = core::Json::object();
  std::string result;
  bool failed = false;
  std::string prompt;
  std::string timestamp;
  std::string cwd;
};

// The combined answer of the hooks of one event.
struct Response {
  bool Continue = true;
  std::string Decision;  // "", "block" or "approve"
  std::string SystemMessage;
  core::Json UpdatedInput;  // null when no hook gave one
  std::string Message;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Never fails; {Continue: true} when no hook applies.
  virtual Response Dispatch(const core::Ctx& ctx, const std::string& event, HookContext hook_ctx) = 0;
};

// The run's hook runner, for the dispatcher's PreToolUse and PostToolUse (absent: no hooks).
inline constexpr core::ValueKey<std::shared_ptr<Runner>> hookRunnerKey{"policy.hooks"};

}  // namespace tavrune::policy
