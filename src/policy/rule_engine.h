// The permission engine of a run: a mode plus the allow, deny and ask rules of the merged
// settings, and for the shell tool the command classification.
//
// For "Bash" the rules are matched against the commands the line is made of, not only the
// line as a whole: a deny or ask rule that matches any of them (including commands inside
// subshells, substitutions, "sh -c" scripts, and behind sudo, env and the like) applies,
// while an allow rule only lets a line through when every one of its commands is allowed
// by some allow rule and the line runs nothing nested. "Bash(git *)" therefore allows
// "git status && git diff" but not "git status && rm -rf build" or "git log $(rm x)".
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "policy/engine.h"
#include "policy/mode.h"
#include "policy/rules.h"

namespace tavrune::policy {

class RuleEngine : public Engine {
 public:
  RuleEngine(std::vector<Rule> allow, std::vector<Rule> deny, std::vector<Rule> ask, Mode mode);

  Evaluation Evaluate(const ToolMetadata& tool, const std::string& target) const override;
  // False when no call of the tool can be denied whatever its target (no deny rule names
  // it), so callers that check many targets may skip the checks.
  bool MayDeny(std::string_view tool) const;
  Mode GetMode() const override { return mode_.load(); }
  void SetMode(Mode mode) override { mode_.store(mode); }

  const std::vector<Rule>& Allow() const { return allow_; }
  const std::vector<Rule>& Deny() const { return deny_; }
  const std::vector<Rule>& Ask() const { return ask_; }

 private:
  std::atomic<Mode> mode_;
  std::vector<Rule> allow_;
  std::vector<Rule> deny_;
  std::vector<Rule> ask_;
};

std::shared_ptr<RuleEngine> NewEngine(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                                      const std::vector<std::string>& ask, Mode mode);

}  // namespace tavrune::policy
