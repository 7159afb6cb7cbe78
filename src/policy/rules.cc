/*
 * Parses permission rule text into Rule values and matches them against a call. ParseRule splits
 * the trimmed text at its first "(" into tool name and pattern, and compiles the pattern through
 * globToRegexp into a shared RE2. Matches then checks the name ignoring ASCII case and requires
 * the regex to match the whole target.
 */
#include "policy/rules.h"

#include <re2/re2.h>

#include "core/strings.h"

namespace tavrune::policy {

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Characters are translated one at a time and a "**" pair is consumed together, so "***" becomes
// ".*" followed by "[^/]*".
std::string globToRegexp(std::string_view glob) {
  std::string out = "^";
  for (std::size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        out += ".*";
        ++i;
      } else {
        out += "[^/]*";
      }
    } else if (c == '?') {
      out += '.';
    } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
      // Regex metacharacters are escaped so they match themselves; "*" and "?" never reach this
      // branch.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

bool Rule::Matches(std::string_view tool, std::string_view target) const {
  if (!ToolName.empty() && !EqualFoldAscii(ToolName, tool)) return false;
  // A null regex comes from a bare name, "()" or "(*)", and accepts any target.
  if (!regex) return true;
  return re2::RE2::FullMatch(target, *regex);
}

core::Result<Rule> ParseRule(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return core::Error("empty rule", core::ErrorKind::kInvalidArgument);
  Rule rule;
  rule.raw = std::string(t);
  std::size_t open = t.find('(');
  if (open == std::string_view::npos) {
    rule.ToolName = std::string(t);
    return rule;
  }
  // Only the last character is checked, so the pattern is everything up to the final ")".
  if (t.back() != ')') {
    return core::Error("rule " + core::Quote(t) + " missing closing paren", core::ErrorKind::kInvalidArgument);
  }
  rule.ToolName = std::string(core::TrimSpace(t.substr(0, open)));
  rule.Pattern = std::string(t.substr(open + 1, t.size() - open - 2));
  if (rule.Pattern.empty() || rule.Pattern == "*") return rule;
  re2::RE2::Options opts;
  opts.set_dot_nl(true);  // a "character" of the glob includes line breaks
  // A bad pattern is reported through the returned error instead of RE2's log.
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(globToRegexp(rule.Pattern), opts);
  if (!re->ok()) {
    return core::WrapAs("rule " + core::Quote(t) + ": " + re->error(),
                        core::Error(re->error(), core::ErrorKind::kInvalidArgument));
  }
  rule.regex = std::move(re);
  return rule;
}

std::vector<Rule> ParseRules(const std::vector<std::string>& list) {
  std::vector<Rule> out;
  for (const auto& text : list) {
    auto rule = ParseRule(text);
    // Failed rules are skipped silently, and the rest keep their order.
    if (rule.ok()) out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace tavrune::policy
