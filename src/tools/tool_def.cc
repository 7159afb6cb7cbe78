/*
 * Runs a tool's plain or streaming handler and turns any exception into an empty result, and
 * decides whether a user's answer counts as yes.
 */
#include "tools/tool_def.h"

#include <array>
#include <string_view>

namespace tavrune::tools {

bool AskResult::IsAffirmative() const {
  // The first option is taken as yes whatever its text says.
  if (Index == 0) return true;
  // Only exact matches count: no trimming and no case folding.
  static constexpr std::array<std::string_view, 9> kYes = {"y", "Y", "yes", "Yes", "YES", "네", "예", "응", "ㅇ"};
  for (auto yes : kYes) {
    if (Value == yes) return true;
  }
  return false;
}

std::string ToolDef::Call(const core::Ctx& ctx, const Args& args) const {
  if (!handler) return "";
  try {
    return handler(ctx, args);
  } catch (...) {
    // A handler that breaks down abnormally yields an empty result; the run goes on.
    return "";
  }
}

std::string ToolDef::CallStream(const core::Ctx& ctx, const Args& args, const ProgressFunc& progress) const {
  // With no streaming handler, progress is never reported.
  if (!streamHandler) return Call(ctx, args);
  try {
    return streamHandler(ctx, args, progress);
  } catch (...) {
    return "";
  }
}

}  // namespace tavrune::tools
