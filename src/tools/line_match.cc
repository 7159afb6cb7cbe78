#include "tools/line_match.h"

#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Characters that stand for themselves anywhere outside a class.
bool IsPlainChar(char c) {
  if (IsAsciiLetter(c) || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view(" _-:,;'\"=<>/!@#%&~`").find(c) != std::string_view::npos;
}

// One alternative: plain characters and escaped punctuation, "\\b" only at its ends.
std::optional<std::string> PlainAlternative(std::string_view alt) {
  if (alt.size() >= 2 && alt.substr(0, 2) == "\\b") alt.remove_prefix(2);
  if (alt.size() >= 2 && alt.substr(alt.size() - 2) == "\\b" && (alt.size() < 3 || alt[alt.size() - 3] != '\\')) {
    alt.remove_suffix(2);
  }
  std::string out;
  for (std::size_t i = 0; i < alt.size(); ++i) {
    char c = alt[i];
    if (c == '\\') {
      if (i + 1 >= alt.size()) return std::nullopt;
      char e = alt[++i];
      // An escaped punctuation mark is itself; escaped letters and digits are classes.
      if (IsAsciiLetter(e) || (e >= '0' && e <= '9') || static_cast<unsigned char>(e) >= 0x80) return std::nullopt;
      out += e;
      continue;
    }
    if (!IsPlainChar(c)) return std::nullopt;
    out += c;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

LiteralScanner::LiteralScanner(std::string literal, bool fold) : literal_(std::move(literal)) {
  fold_.assign(literal_.size(), '\0');
  for (std::size_t i = 0; i < literal_.size(); ++i) {
    if (fold && IsAsciiLetter(literal_[i])) {
      literal_[i] = LowerAscii(literal_[i]);
      fold_[i] = 0x20;
    }
  }
  i1_ = 0;
  i2_ = literal_.size() - 1;
}

bool LiteralScanner::At(const char* p) const {
  for (std::size_t j = 0; j < literal_.size(); ++j) {
    if (static_cast<char>(p[j] | fold_[j]) != literal_[j]) return false;
  }
  return true;
}

std::size_t LiteralScanner::Find(std::string_view text, std::size_t from) const {
  const std::size_t m = literal_.size();
  const std::size_t n = text.size();
  if (from > n || n - from < m) return std::string_view::npos;
  const char* base = text.data();
  std::size_t p = from;
#ifdef __SSE2__
  const __m128i b1 = _mm_set1_epi8(literal_[i1_]);
  const __m128i b2 = _mm_set1_epi8(literal_[i2_]);
  const __m128i f1 = _mm_set1_epi8(fold_[i1_]);
  const __m128i f2 = _mm_set1_epi8(fold_[i2_]);
  while (p + i2_ + 16 <= n) {
    __m128i v1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p + i1_)), f1);
    __m128i v2 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p + i2_)), f2);
    auto bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v1, b1), _mm_cmpeq_epi8(v2, b2))));
    while (bits != 0) {
      std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(bits));
      if (at + m <= n && At(base + at)) return at;
      bits &= bits - 1;
    }
    p += 16;
  }
#endif
  for (; p + m <= n; ++p) {
    if (At(base + p)) return p;
  }
  return std::string_view::npos;
}

std::optional<LiteralScanner> RequiredLiteral(const std::string& expr) {
  std::string_view rest = expr;
  bool fold = false;
  while (rest.size() >= 4 && rest.substr(0, 2) == "(?" && rest[3] == ')' && (rest[2] == 'i' || rest[2] == 's')) {
    if (rest[2] == 'i') fold = true;
    rest.remove_prefix(4);
  }
  std::vector<std::string> alts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] == '\\') {
      ++i;
      continue;
    }
    if (i == rest.size() || rest[i] == '|') {
      auto alt = PlainAlternative(rest.substr(start, i - start));
      if (!alt) return std::nullopt;
      alts.push_back(std::move(*alt));
      start = i + 1;
    }
  }
  // The longest piece of the shortest alternative that every alternative holds.
  std::size_t shortest = 0;
  for (std::size_t k = 1; k < alts.size(); ++k) {
    if (alts[k].size() < alts[shortest].size()) shortest = k;
  }
  const std::string& base = alts[shortest];
  auto lower = [](std::string s) {
    for (char& c : s) c = LowerAscii(c);
    return s;
  };
  std::vector<std::string> folded;
  for (const auto& a : alts) folded.push_back(fold ? lower(a) : a);
  for (std::size_t len = base.size(); len >= 2; --len) {
    for (std::size_t at = 0; at + len <= base.size(); ++at) {
      std::string piece = folded[shortest].substr(at, len);
      bool everywhere = true;
      for (const auto& a : folded) everywhere = everywhere && a.find(piece) != std::string::npos;
      if (!everywhere) continue;
      if (fold) {
        for (char c : piece) {
          // "k" and "s" also match the Kelvin sign and the long s; other non-ASCII folds
          // cannot be told by bytes either.
          if (c == 'k' || c == 's' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        }
      }
      return LiteralScanner(piece, fold);
    }
  }
  return std::nullopt;
}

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
  if (auto literal = RequiredLiteral(expr)) m.literal_ = std::make_shared<const LiteralScanner>(std::move(*literal));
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
