// Tools that talk to the user or about the run itself: AskUserQuestion (through the input
// function of the call context), EnterPlanMode / ExitPlanMode (the run's permission engine)
// and ToolSearch (the run's registry). The placeholder tools answer "not implemented" from
// the built-in table itself.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

inline constexpr const char* kNoUserInput = "Error: 이 환경에서는 사용자 입력을 받을 수 없습니다";
inline constexpr const char* kPlanModeEnabled =
    "Plan mode enabled. Only read-only tools are allowed until ExitPlanMode is called.";
inline constexpr const char* kPlanModeExited = "Plan mode exited. Resuming normal execution.";

// One question as the model sends it.
struct askQuestion {
  std::string question;
  std::string header;
  std::vector<std::string> options;
  bool multiSelect = false;
};

// The questions of an AskUserQuestion call: an array of objects, one object, or a JSON text
// of either. Wrongly typed fields are left empty.
std::vector<askQuestion> ParseQuestions(const Args& args);

std::string askUserQuestion(const core::Ctx& ctx, const Args& args);
std::string enterPlanMode(const core::Ctx& ctx, const Args& args);
std::string exitPlanMode(const core::Ctx& ctx, const Args& args);
std::string toolSearch(const core::Ctx& ctx, const Args& args);

// Binds AskUserQuestion, the plan-mode tools, ToolSearch and the task tools (tasks.h).
void BindInteractionTools();

}  // namespace tavrune::tools
