// The permission engine seen from the dispatcher: a decision and a reason for one call.
// The rule-based engine built from the settings implements this interface.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "policy/mode.h"

namespace tavrune::policy {

enum class Decision : int { kAsk = 0, kAllow = 1, kDeny = 2 };

// What the engine needs to know of a tool.
struct ToolMetadata {
  std::string_view name;
  bool read_only = false;
  bool destructive = false;

  std::string_view ToolName() const { return name; }
  bool IsReadOnly() const { return read_only; }
  bool IsDestructive() const { return destructive; }
};

struct Evaluation {
  Decision decision = Decision::kAsk;
  std::string reason;
};

// Reason texts whose Ask decision makes the dispatcher put a question to the user.
inline constexpr std::string_view kAskRuleReasonPrefix = "ask rule: ";
inline constexpr std::string_view kDestructiveBashReason = "destructive bash: explicit allow rule required";
// The Ask that lets the call go on without a question.
inline constexpr std::string_view kNoMatchingRuleReason = "no matching rule";

// True for an Ask that comes from an ask rule or from a destructive shell command.
bool AsksUser(const Evaluation& e);

class Engine {
 public:
  virtual ~Engine() = default;
  // Never fails. `target` is TargetForTool of the call.
  virtual Evaluation Evaluate(const ToolMetadata& tool, const std::string& target) const = 0;
  // The plan-mode tools switch the mode during a run; other calls may read it meanwhile.
  virtual Mode GetMode() const = 0;
  virtual void SetMode(Mode mode) = 0;
};

// The text a call's rules are matched against: "path" of Read/Write/Edit, "pattern" of
// Glob/Grep, "command" of Bash, "url" of WebFetch, "query" of WebSearch, else empty.
// A non-string value is turned into its JSON text.
std::string TargetForTool(const std::string& tool, const core::Json& args);

}  // namespace tavrune::policy
