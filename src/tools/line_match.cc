#include "tools/line_match.h"


namespace tavrune::tools {

namespace {

re2::RE2::Options MatcherOptions() {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Room for the automaton of case-insensitive alternations before RE2 falls back to
  // its slower engines.
  opts.set_max_mem(64 << 20);
  return opts;
}

}  // namespace

bool LineMatcher::NeedsLineMode(const std::string& expr) {
  // \A and \z mean the line's ends only when the line is the whole text.
  for (std::size_t i = 0; i + 1 < expr.size(); ++i) {
    if (expr[i] == '\\' && (expr[i + 1] == 'A' || expr[i + 1] == 'z')) return true;
  }
  // A flag group that clears a flag ("(?-m)", "(?i-ms:...)") could switch multi-line
  // mode off again.
  for (std::size_t i = 0; i + 1 < expr.size(); ++i) {
    if (expr[i] != '(' || expr[i + 1] != '?') continue;
    for (std::size_t j = i + 2; j < expr.size() && expr[j] != ')' && expr[j] != ':'; ++j) {
      if (expr[j] == '-') return true;
    }
  }
  return false;
}

core::Result<LineMatcher> LineMatcher::Compile(const std::string& expr) {
  LineMatcher m;
  m.expr_ = expr;
  auto line = std::make_shared<re2::RE2>(expr, MatcherOptions());
  if (!line->ok()) return core::Error(line->error(), core::ErrorKind::kInvalidArgument);
  m.line_ = line;
  if (auto literals = RequiredLiterals(expr); !literals.empty()) {
    m.literal_ = std::make_shared<const MultiLiteralScanner>(std::move(literals));
  }
  if (!NeedsLineMode(expr)) {
    auto buffer = std::make_shared<re2::RE2>("(?m)" + expr, MatcherOptions());
    if (buffer->ok()) m.buffer_ = buffer;
  }
  return m;
}

LineMatcher LineMatcher::Clone() const {
  LineMatcher m;
  m.expr_ = expr_;
  m.literal_ = literal_;
  m.line_ = std::make_shared<re2::RE2>(expr_, MatcherOptions());
  if (buffer_) m.buffer_ = std::make_shared<re2::RE2>("(?m)" + expr_, MatcherOptions());
  return m;
}

bool LineMatcher::MatchesLine(std::string_view line) const {
  return re2::RE2::PartialMatch(line, *line_);
}

}  // namespace tavrune::tools
