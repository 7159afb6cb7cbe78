// Permission rules as written in the settings: "Bash", "Bash(git *)", "Read(**/*.env)",
// "(*.secret)". A rule names a tool (ASCII case-insensitive; none means every tool) and
// optionally a glob that the call's target must match in full.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace tavrune::policy {

struct Rule {
  std::string ToolName;  // empty: every tool
  std::string Pattern;   // the text between the parentheses
  std::shared_ptr<const re2::RE2> regex;  // null: every target matches
  std::string raw;       // the rule as written

  const std::string& String() const { return raw; }
  bool Matches(std::string_view tool, std::string_view target) const;
};

// "**" any run of characters, "*" any run without "/", "?" one character; everything
// else stands for itself. Anchored at both ends.
std::string globToRegexp(std::string_view glob);

core::Result<Rule> ParseRule(std::string_view text);
// Rules that do not parse are dropped.
std::vector<Rule> ParseRules(const std::vector<std::string>& list);

}  // namespace tavrune::policy
