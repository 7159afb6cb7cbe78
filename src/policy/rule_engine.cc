#include "policy/rule_engine.h"

#include <filesystem>
#include <system_error>

#include "core/strings.h"
#include "core/u8path.h"
#include "policy/classify.h"
#include "policy/shell_parse.h"

namespace tavrune::policy {

namespace {

constexpr int kMaxScriptDepth = 6;

// The texts a shell command line is matched against.
struct CommandViews {
  std::vector<std::string> any;   // deny and ask rules: the line and every command in it
  std::vector<std::string> each;  // allow rules: every command at top level, as written
  bool allowable = true;          // false when the line runs anything nested
  bool path = false;              // a file path: `each` are its cleaned spellings
  std::vector<std::string> resolved;  // a path through a link: where it leads
};

void Collect(std::string_view command, int depth, bool top, CommandViews* v) {
  if (depth > kMaxScriptDepth) return;
  v->any.emplace_back(core::TrimSpace(command));
  ShellParse parse = ParseShell(command);
  if (top) v->allowable = parse.complete && !parse.nested;
  for (const auto& cmd : parse.commands) {
    v->any.push_back(cmd.text);
    v->any.push_back(cmd.Normalized());
    v->any.push_back(core::Join(StripWrappers(cmd.words), " "));
    if (top && cmd.depth == 0) v->each.push_back(cmd.text);
    if (auto script = InnerScript(cmd.words)) {
      if (top) v->allowable = false;
      Collect(*script, depth + 1, false, v);
    }
  }
}

// The spellings of a file path the rules are matched against. A deny or ask rule applies
// when it matches any of them: the path as written, cleaned ("a/../b" is "b", "//etc" is
// "/etc"), made absolute against the working folder, and with symbolic links resolved
// (also relative to the working folder when it lies inside). An allow rule must match a
// cleaned spelling, and the resolved file too when a link leads elsewhere.
CommandViews PathViewsOf(const std::string& target) {
  namespace fs = std::filesystem;
  CommandViews v;
  v.any.push_back(target);
  if (target.empty()) {
    v.each.push_back(target);
    return v;
  }
  std::string text = target;
  if constexpr (fs::path::preferred_separator == '\\') {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
  }
  // Repeated separators mean one ("//etc" is "/etc" on POSIX systems).
  std::string collapsed;
  for (char c : text) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  auto clean = [](const fs::path& p) {
    fs::path out = p.lexically_normal();
    std::string t = core::PathGenericText(out);
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t.empty() ? std::string(".") : t;
  };
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  fs::path given = core::U8Path(collapsed);
  fs::path absolute = given.is_absolute() || base.empty() ? given : base / given;
  std::string cleaned = clean(given);
  std::string cleaned_abs = clean(absolute);
  v.any.push_back(cleaned);
  v.any.push_back(cleaned_abs);
  v.each.push_back(cleaned);
  if (cleaned_abs != cleaned) v.each.push_back(cleaned_abs);
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (!ec) {
    std::string real = clean(resolved);
    if (real != cleaned_abs) {
      v.any.push_back(real);
      v.resolved.push_back(real);
      if (!base.empty()) {
        fs::path real_base = fs::weakly_canonical(base, ec);
        fs::path rel = ec ? fs::path() : resolved.lexically_relative(real_base);
        if (!rel.empty() && *rel.begin() != "..") {
          v.any.push_back(clean(rel));
          v.resolved.push_back(clean(rel));
        }
      }
    }
  }
  return v;
}

bool IsPathTool(std::string_view name) { return name == "Read" || name == "Write" || name == "Edit"; }

CommandViews ViewsOf(const std::string& command) {
  CommandViews v;
  Collect(command, 0, true, &v);
  if (v.each.empty()) v.each.push_back(command);
  return v;
}

const Rule* FirstMatch(const std::vector<Rule>& rules, std::string_view tool, const std::string& target,
                       const CommandViews* views) {
  for (const auto& rule : rules) {
    if (views == nullptr) {
      if (rule.Matches(tool, target)) return &rule;
      continue;
    }
    for (const auto& text : views->any) {
      if (rule.Matches(tool, text)) return &rule;
    }
  }
  return nullptr;
}

// The allow rule that covers the whole line, or null.
const Rule* AllowMatch(const std::vector<Rule>& rules, std::string_view tool, const std::string& target,
                       const CommandViews* views) {
  if (views == nullptr) return FirstMatch(rules, tool, target, nullptr);
  if (views->path) {
    auto match_any = [&](const std::vector<std::string>& texts) -> const Rule* {
      for (const auto& rule : rules) {
        for (const auto& t : texts) {
          if (rule.Matches(tool, t)) return &rule;
        }
      }
      return nullptr;
    };
    const Rule* hit = match_any(views->each);
    if (hit == nullptr || views->resolved.empty()) return hit;
    return match_any(views->resolved) != nullptr ? hit : nullptr;
  }
  if (!views->allowable) return nullptr;
  const Rule* first = nullptr;
  for (const auto& text : views->each) {
    const Rule* hit = nullptr;
    for (const auto& rule : rules) {
      if (rule.Matches(tool, text)) {
        hit = &rule;
        break;
      }
    }
    if (hit == nullptr) return nullptr;
    if (first == nullptr) first = hit;
  }
  return first;
}

}  // namespace

RuleEngine::RuleEngine(std::vector<Rule> allow, std::vector<Rule> deny, std::vector<Rule> ask, Mode mode)
    : mode_(mode), allow_(std::move(allow)), deny_(std::move(deny)), ask_(std::move(ask)) {}

Evaluation RuleEngine::Evaluate(const ToolMetadata& tool, const std::string& target) const {
  const Mode mode = mode_.load();
  const std::string_view name = tool.ToolName();
  if (mode == Mode::kBypass) return {Decision::kAllow, "bypass mode"};
  if (mode == Mode::kPlan && !tool.IsReadOnly()) {
    return {Decision::kDeny, "plan mode: only read-only tools allowed"};
  }
  if (mode == Mode::kSandbox && (name == "Bash" || name == "WebFetch")) {
    return {Decision::kDeny, "sandbox mode: " + std::string(name) + " is not allowed for web users"};
  }

  const bool bash = name == "Bash";
  BashLevel level = BashSafe;
  CommandViews views;
  if (bash) {
    level = ClassifyBash(target);
    views = ViewsOf(target);
  } else if (IsPathTool(name)) {
    views = PathViewsOf(target);
    views.path = true;
  }
  const CommandViews* v = bash || views.path ? &views : nullptr;

  if (const Rule* r = FirstMatch(deny_, name, target, v)) return {Decision::kDeny, "deny rule: " + r->raw};
  if (const Rule* r = AllowMatch(allow_, name, target, v)) return {Decision::kAllow, "allow rule: " + r->raw};
  if (level == BashDestructive) return {Decision::kAsk, std::string(kDestructiveBashReason)};
  if (mode == Mode::kDefault && tool.IsReadOnly()) return {Decision::kAllow, "read-only auto-allow"};
  if (mode == Mode::kAcceptEdits && (tool.IsReadOnly() || !tool.IsDestructive())) {
    return {Decision::kAllow, "acceptEdits mode"};
  }
  if (bash && level == BashSafe && mode == Mode::kDefault) return {Decision::kAllow, "bash classified as safe"};
  if (const Rule* r = FirstMatch(ask_, name, target, v)) {
    return {Decision::kAsk, std::string(kAskRuleReasonPrefix) + r->raw};
  }
  return {Decision::kAsk, std::string(kNoMatchingRuleReason)};
}

bool RuleEngine::MayDeny(std::string_view tool) const {
  if (mode_.load() == Mode::kBypass) return false;
  const std::string name = core::ToLower(tool);
  for (const auto& rule : deny_) {
    if (rule.ToolName.empty() || core::ToLower(rule.ToolName) == name) return true;
  }
  return false;
}

std::shared_ptr<RuleEngine> NewEngine(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                                      const std::vector<std::string>& ask, Mode mode) {
  return std::make_shared<RuleEngine>(ParseRules(allow), ParseRules(deny), ParseRules(ask), mode);
}

}  // namespace tavrune::policy
