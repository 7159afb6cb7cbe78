/*
 * Decides which Ask evaluations become a question to the user, and picks from a call's JSON
 * arguments the text that its rules are matched against.
 */
#include "policy/engine.h"

#include "core/strings.h"

namespace tavrune::policy {

bool AsksUser(const Evaluation& e) {
  if (e.decision != Decision::kAsk) return false;
  // A plain 'no matching rule' Ask returns false here, as does an Allow or Deny that carries an
  // ask-rule reason.
  return core::StartsWith(e.reason, kAskRuleReasonPrefix) || e.reason == kDestructiveBashReason;
}

std::string TargetForTool(const std::string& tool, const core::Json& args) {
  const char* key = nullptr;
  if (tool == "Read" || tool == "Write" || tool == "Edit") {
    key = "path";
  } else if (tool == "Glob" || tool == "Grep") {
    key = "pattern";
  } else if (tool == "Bash") {
    key = "command";
  } else if (tool == "WebFetch") {
    key = "url";
  } else if (tool == "WebSearch") {
    key = "query";
  }
  if (key == nullptr || !args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A non-string value is matched as its JSON text, so {"command": 5} gives "5".
  return core::Dump(*it);
}

}  // namespace tavrune::policy
