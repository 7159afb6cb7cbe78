/*
 * Breaks a shell command line into the simple commands bash would run from it, including those
 * inside subshells, substitutions, arithmetic, parameter expansions and unquoted here-documents,
 * so each can be checked on its own. A Parser keeps a cursor over its text and writes into one
 * shared ShellParse. ParseList splits at separators, ParseCommand collects words and redirections,
 * and each kind of nesting recurses one level deeper, sometimes through a sub-parser over
 * unescaped text. The result also records whether anything was nested, whether text is evaluated
 * as code, and whether parsing ended early. Each word keeps its raw text, its unquoted text and
 * its expanded fields.
 */
#include "policy/shell_parse.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "core/strings.h"

namespace tavrune::policy {

namespace {

// Deeper nesting than this is not followed (and makes the parse incomplete).
constexpr int kMaxDepth = 24;

// Bash splits words at spaces and tabs only: a carriage return is part of the word it
// stands in ("ls\r#" is one word, so a "#" after it starts no comment).
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Called only on characters IsHex accepts; "| 0x20" lowers an ASCII letter, so 'F' gives 'f' - 'a'
// + 10 = 15.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// A word as it is being expanded: its characters, and for each whether it was quoted
// ('q') or not ('u'), or 'x' for the place of an expansion whose value is not known. An
// unquoted blank marks a split made by an unquoted $IFS.
struct WordBuild {
  // chars and mask always grow together, one mask letter per character, so an index valid in one
  // is valid in the other.
  std::string chars;
  std::string mask;
  bool unknown = false;  // the whole word: set when it cannot be expanded at all
  // Lets a word such as '' or "" yield one empty field in FieldsOf instead of vanishing.
  bool quotes = false;   // some quoting was seen ('' expands to one empty word)
  void Add(char c, bool quoted) {
    chars += c;
    mask += quoted ? 'q' : 'u';
  }
  void Add(std::string_view text, bool quoted) {
    for (char c : text) Add(c, quoted);
  }
  // An expansion whose value is not known here: the word it ends up in is unknown.
  void AddUnknown() {
    // The "$" only holds the position; FieldsOf drops characters masked 'x' and marks their field
    // unknown instead.
    chars += '$';
    mask += 'x';
  }
};

// $IFS is assumed to hold bash's default value, so expanding it unquoted splits the word.
constexpr std::string_view kDefaultIfs = " \t\n";
// Brace expansion produces at most this many words; a longer list is not followed.
constexpr std::size_t kMaxBraceWords = 256;

// Encodes one code point as UTF-8; values from 0x110000 up append nothing. For example 0xE9 gives
// 0xC3 then 0xA9.
void AppendUtf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The body of $'...' with its backslash escapes decoded as bash decodes them.
std::string DecodeAnsiC(std::string_view body) {
  // A backslash as the very last character is copied as is.
  std::string out;
  for (std::size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    if (c != '\\' || k + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[++k];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'c':
        // A control character: the following byte masked to its low five bits, so "\cA" becomes
        // byte 1.
        if (k + 1 < body.size()) out += static_cast<char>(body[++k] & 0x1F);
        break;
      case 'x': {
        // At most two hex digits are taken, so "\x41z" gives one byte then a literal "z"; with no
        // digit the text stays "\x".
        int v = 0, n = 0;
        while (n < 2 && k + 1 < body.size() && IsHex(body[k + 1])) v = v * 16 + HexValue(body[++k]), ++n;
        if (n == 0) {
          out += "\\x";
        } else {
          out += static_cast<char>(v);
        }
        break;
      }
      case 'u':
      case 'U': {
        std::uint32_t v = 0;
        int n = 0;
        const int max = e == 'u' ? 4 : 8;
        while (n < max && k + 1 < body.size() && IsHex(body[k + 1])) v = v * 16 + HexValue(body[++k]), ++n;
        if (n == 0) {
          out += '\\';
          out += e;
        } else {
          AppendUtf8(v, &out);
        }
        break;
      }
      default:
        // Up to three octal digits, truncated to a byte: "\777" is 511, kept as 0xFF.
        if (e >= '0' && e <= '7') {
          int v = e - '0', n = 1;
          while (n < 3 && k + 1 < body.size() && body[k + 1] >= '0' && body[k + 1] <= '7') {
            v = v * 8 + (body[++k] - '0');
            ++n;
          }
          out += static_cast<char>(v & 0xFF);
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          out += e;
        } else {
          // An unrecognized escape keeps its backslash.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

// A {a..b} or {a..b..step} sequence of integers or single letters, or nothing.
std::optional<std::vector<std::string>> BraceSequence(std::string_view inner) {
  // Worked examples: "1..5..2" gives 1, 3, 5 and "5..1" counts down 5, 4, 3, 2, 1. Any other shape
  // returns nothing, and the braces stay literal.
  std::size_t dots = inner.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view from = inner.substr(0, dots);
  std::string_view rest = inner.substr(dots + 2);
  std::string_view to = rest;
  long long step = 1;
  std::size_t dots2 = rest.find("..");
  auto parse_int = [](std::string_view t, long long* v) {
    // At most twelve characters keeps the value within long long; a lone sign is rejected.
    if (t.empty() || t.size() > 12) return false;
    std::size_t k = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (k == t.size()) return false;
    long long out = 0;
    for (std::size_t j = k; j < t.size(); ++j) {
      if (!IsDigit(t[j])) return false;
      out = out * 10 + (t[j] - '0');
    }
    *v = t[0] == '-' ? -out : out;
    return true;
  };
  if (dots2 != std::string_view::npos) {
    to = rest.substr(0, dots2);
    if (!parse_int(rest.substr(dots2 + 2), &step)) return std::nullopt;
    // Only the step's size counts, since the direction comes from the order of the ends; a zero
    // step is taken as 1.
    if (step < 0) step = -step;
    if (step == 0) step = 1;
  }
  std::vector<std::string> out;
  long long a = 0, b = 0;
  if (parse_int(from, &a) && parse_int(to, &b)) {
    for (long long v = a; a <= b ? v <= b : v >= b; v += a <= b ? step : -step) {
      // Past kMaxBraceWords the whole sequence returns nothing, so BraceExpand leaves these braces
      // as written.
      if (out.size() >= kMaxBraceWords) return std::nullopt;
      out.push_back(std::to_string(v));
    }
    return out;
  }
  // Single-letter ends such as "a..e" step through character codes; IsNameStart also admits "_".
  if (from.size() == 1 && to.size() == 1 && IsNameStart(from[0]) && IsNameStart(to[0])) {
    for (int v = from[0]; from[0] <= to[0] ? v <= to[0] : v >= to[0]; v += from[0] <= to[0] ? step : -step) {
      out.emplace_back(1, static_cast<char>(v));
    }
    return out;
  }
  return std::nullopt;
}

// Brace expansion over unquoted braces, as bash does it before any other expansion.
// False when the result would be longer than kMaxBraceWords.
bool BraceExpand(const std::string& chars, const std::string& mask,
                 std::vector<std::pair<std::string, std::string>>* out) {
  // Takes the first unquoted "{", finds its matching unquoted "}" and the top-level commas between
  // them, and recurses on each alternative spliced between prefix and suffix. Later and nested
  // braces therefore expand in the recursive calls: "a{b,c}d" gives "abd" then "acd". out is
  // shared by every call, so the limit counts all words produced.
  for (std::size_t open = 0; open < chars.size(); ++open) {
    if (chars[open] != '{' || mask[open] != 'u') continue;
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string::npos;
    for (std::size_t k = open + 1; k < chars.size(); ++k) {
      if (mask[k] != 'u') continue;
      if (chars[k] == '{') ++depth;
      if (chars[k] == '}') {
        if (depth == 0) {
          close = k;
          break;
        }
        --depth;
      }
      if (chars[k] == ',' && depth == 0) commas.push_back(k);
    }
    // A "{" without its closing brace ends the search, and the word is emitted unchanged, still
    // subject to the limit.
    if (close == std::string::npos) return out->size() < kMaxBraceWords ? (out->emplace_back(chars, mask), true) : false;
    std::vector<std::pair<std::string, std::string>> alternatives;
    if (!commas.empty()) {
      std::size_t from = open + 1;
      // Appending the closing position lets the last alternative end at "}".
      commas.push_back(close);
      for (std::size_t c : commas) {
        alternatives.emplace_back(chars.substr(from, c - from), mask.substr(from, c - from));
        from = c + 1;
      }
    } else {
      std::string inner = chars.substr(open + 1, close - open - 1);
      // A quoted character between the braces rules out a sequence, so "{1..'3'}" stays literal.
      auto seq = mask.substr(open + 1, close - open - 1).find('q') == std::string::npos
                     ? BraceSequence(inner)
                     : std::nullopt;
      if (!seq) continue;  // "{x}" and the like stay as written
      // Sequence words are masked as quoted, so their characters are never split or taken as glob
      // characters.
      for (auto& v : *seq) alternatives.emplace_back(v, std::string(v.size(), 'q'));
    }
    const std::string prefix = chars.substr(0, open), prefix_mask = mask.substr(0, open);
    const std::string suffix = chars.substr(close + 1), suffix_mask = mask.substr(close + 1);
    for (auto& [a, m] : alternatives) {
      if (!BraceExpand(prefix + a + suffix, prefix_mask + m + suffix_mask, out)) return false;
    }
    return true;
  }
  if (out->size() >= kMaxBraceWords) return false;
  out->emplace_back(chars, mask);
  return true;
}

// The words a built word expands to: brace expansion, then splitting at unquoted $IFS.
std::vector<ShellField> FieldsOf(const WordBuild& b) {
  std::vector<std::pair<std::string, std::string>> variants;
  bool unknown = b.unknown;
  // Over the limit, the word is kept as one unexpanded variant and every field it yields is marked
  // unknown.
  if (!BraceExpand(b.chars, b.mask, &variants)) {
    unknown = true;
    variants.assign(1, {b.chars, b.mask});
  }
  std::vector<ShellField> out;
  for (const auto& [chars, mask] : variants) {
    ShellField f;
    bool any = false;
    for (std::size_t k = 0; k <= chars.size(); ++k) {
      // ReadWord ends a word at literal blanks, so an unquoted blank here can only come from an
      // unquoted $IFS or ${IFS}, which is where bash splits.
      bool split = k == chars.size() || (mask[k] == 'u' && kDefaultIfs.find(chars[k]) != std::string_view::npos);
      if (split) {
        // "any" keeps a field that holds only an unknown expansion, whose text is empty.
        if (any || !f.text.empty()) out.push_back(f);
        f = ShellField{};
        any = false;
        continue;
      }
      any = true;
      if (mask[k] == 'x') {
        f.unknown = true;
        continue;
      }
      f.text += chars[k];
      // Only unquoted "*", "?" and "[" make a field a glob pattern; "'*'" does not.
      if (mask[k] == 'u' && (chars[k] == '*' || chars[k] == '?' || chars[k] == '[')) f.glob = true;
    }
  }
  // A word that was quoted or unknown but produced no field, such as "", still yields one empty
  // field.
  if (out.empty() && (unknown || b.quotes)) out.emplace_back();
  if (unknown) {
    for (auto& f : out) f.unknown = true;
  }
  return out;
}

// Whether the inside of ${...} evaluates text as code: indirection, a subscript that is
// not a plain number, the prompt transformation, or a substring offset that names a
// variable (offsets are arithmetic).
bool ParameterEvaluates(std::string_view body) {
  // A lone "!" or "#" is the special parameter $! or $#, not indirection or a length.
  if (body.empty() || body == "!" || body == "#") return false;
  std::size_t k = 0;
  // "${!name}" is indirection: the value of name is used as another name.
  if (body[0] == '!') return true;
  // A leading "#" asks for a length and is skipped before the name.
  if (body[0] == '#') k = 1;
  if (k < body.size() && IsNameStart(body[k])) {
    while (k < body.size() && IsNameChar(body[k])) ++k;
  } else if (k < body.size() && IsDigit(body[k])) {
    while (k < body.size() && IsDigit(body[k])) ++k;
  } else if (k < body.size()) {
    ++k;  // a special parameter: @ * # ? - $ ! 0
  }
  if (k < body.size() && body[k] == '[') {
    std::size_t close = body.find(']', k);
    std::string_view sub = body.substr(k + 1, close == std::string_view::npos ? std::string_view::npos : close - k - 1);
    bool plain = sub == "@" || sub == "*" ||
                 (!sub.empty() && std::all_of(sub.begin(), sub.end(), [](char c) { return IsDigit(c) || c == '-'; }));
    // Subscripts other than digits, "-", "@" or "*" are evaluated arithmetically, as in "${a[i]}",
    // while "${a[1]}" is plain.
    if (!plain) return true;
    k = close == std::string_view::npos ? body.size() : close + 1;
  }
  std::string_view rest = body.substr(k);
  // The @P transformation expands the value as a prompt string.
  if (rest.size() >= 2 && rest[0] == '@' && rest[1] == 'P') return true;
  // After ":", unless "-", "=", "+" or "?" follows, the text is an offset. A name, "$" or "`" in
  // it means evaluation, so "${x:n}" counts but "${x:2}" and "${x:-y}" do not.
  if (!rest.empty() && rest[0] == ':' && (rest.size() == 1 || std::string_view("-=+?").find(rest[1]) == std::string_view::npos)) {
    for (char c : rest.substr(1)) {
      if (IsNameStart(c) || c == '$' || c == '`') return true;
    }
  }
  return false;
}

// Whether arithmetic text names a variable or expands something: the value is evaluated
// again, and a value such as "a[$(cmd)]" runs cmd. Numbers (12, 0x1f, 16#ff) do not.
bool ArithmeticEvaluates(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    // A digit starts a number that absorbs following letters, digits and "#", so "0x1f" and
    // "16#ff" pass while a bare "x" counts as a variable.
    if (IsDigit(c)) {
      while (k + 1 < text.size() && (IsNameChar(text[k + 1]) || text[k + 1] == '#')) ++k;
      continue;
    }
    if (IsNameStart(c) || c == '$' || c == '`') return true;
  }
  return false;
}

// Reads s_ with the cursor i_ and writes into out_, which sub-parsers share. heredocs_ holds the
// here-documents opened on the current line until its newline.
class Parser {
 public:
  Parser(std::string_view s, ShellParse* out) : s_(s), out_(out) {}

  // Commands until `close` (')' or 0 for the end of the text), which is consumed.
  void ParseList(int depth, char close) {
    // Past kMaxDepth the cursor jumps to the end of the text, so every enclosing loop also stops.
    if (depth > kMaxDepth) {
      out_->complete = false;
      i_ = s_.size();
      return;
    }
    while (true) {
      SkipBlanks();
      if (i_ >= s_.size()) {
        // The text ended before the ")" that a subshell or substitution needed.
        if (close != 0) out_->complete = false;
        return;
      }
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        // Bodies of here-documents opened on the finished line are consumed here, before the next
        // command, so their lines are not read as commands.
        ReadHeredocBodies(depth);
        continue;
      }
      // Separators, including "&&", "||" and ";;", are skipped one character at a time, so "git
      // status && git diff" yields two commands; "&>" is left for TryRedirect.
      if (c == ';' || c == '|' || (c == '&' && Peek(1) != '>')) {
        ++i_;
        continue;
      }
      if (c == ')') {
        ++i_;
        if (close == ')') return;
        out_->complete = false;  // a stray closing bracket
        continue;
      }
      if (c == '#') {
        SkipComment();
        continue;
      }
      ParseCommand(depth);
    }
  }

 private:
  char Peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void SkipBlanks() {
    while (i_ < s_.size()) {
      if (IsBlank(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '\\' && Peek(1) == '\n') {
        i_ += 2;  // line continuation
      } else {
        break;
      }
    }
  }

  void SkipComment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  void ParseCommand(int depth) {
    // Reserve the command's place so it comes before the commands nested in it.
    const std::size_t slot = out_->commands.size();
    out_->commands.emplace_back();
    ShellCommand cmd;
    cmd.depth = depth;
    const std::size_t start = i_;
    std::size_t last_end = i_;
    while (true) {
      SkipBlanks();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      // These end the command and are left for ParseList to consume.
      if (c == '\n' || c == ';' || c == '|' || c == ')') break;
      if (c == '&' && Peek(1) != '>') break;
      if (c == '#') {
        SkipComment();
        break;
      }
      // For "git status (rm -rf build)" the rm command is read at depth 1, and git status keeps
      // only its own words.
      if (c == '(') {
        // A subshell, or brackets in the middle of a command: read what is inside as commands.
        out_->nested = true;
        ++i_;
        ParseList(depth + 1, ')');
        last_end = i_;
        continue;
      }
      // A process substitution counts as one word of the command and is read by ReadWord.
      if ((c == '<' || c == '>') && Peek(1) == '(') {
        cmd.words.push_back(ReadWord(depth));
        last_end = i_;
        continue;
      }
      if (TryRedirect(depth, &cmd)) {
        last_end = i_;
        continue;
      }
      cmd.words.push_back(ReadWord(depth));
      last_end = i_;
    }
    // text is the trimmed source span up to the end of the last item read, so a trailing comment
    // or separator is left out.
    cmd.text = std::string(core::TrimSpace(s_.substr(start, last_end - start)));
    out_->commands[slot] = std::move(cmd);
  }

  // An optional descriptor number, then a redirection operator and its word.
  bool TryRedirect(int depth, ShellCommand* cmd) {
    // Digits before the operator count as a descriptor number only if an operator follows.
    // Otherwise the cursor has not moved, and the digits are read as a word.
    std::size_t j = i_;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    std::string_view op;  // always one of the literals below
    auto at = [&](std::size_t k) { return k < s_.size() ? s_[k] : '\0'; };
    // "&>" and "&>>" take no descriptor number.
    if (j == i_ && at(j) == '&' && at(j + 1) == '>') {
      op = at(j + 2) == '>' ? "&>>" : "&>";
    } else if (at(j) == '>') {
      char n = at(j + 1);
      // The longest operator at j wins: ">>", ">|" and ">&" are checked before ">".
      op = n == '>' ? ">>" : n == '|' ? ">|" : n == '&' ? ">&" : ">";
    } else if (at(j) == '<') {
      char n = at(j + 1);
      if (n == '<') {
        op = at(j + 2) == '<' ? "<<<" : at(j + 2) == '-' ? "<<-" : "<<";
      } else {
        op = n == '>' ? "<>" : n == '&' ? "<&" : "<";
      }
    } else {
      return false;
    }
    i_ = j + op.size();
    SkipBlanks();
    ShellRedirect r;
    r.op = std::string(op);
    char c = i_ < s_.size() ? s_[i_] : '\0';
    // An operator followed by a separator, bracket or another redirection has no target; the
    // redirect is still recorded, with an empty target.
    if (c == '\0' || c == '\n' || c == ';' || c == '|' || c == '&' || c == ')' || c == '<' || c == '>') {
      out_->complete = false;  // an operator without its word
    } else {
      ShellWord target = ReadWord(depth);
      r.target = target.text;
      if (op == "<<" || op == "<<-") {
        // The body follows the end of the line; it is data, expanded only when the
        // delimiter is not quoted.
        bool quoted = target.raw.find_first_of("'\"\\") != std::string::npos;
        // Queued until the end of the line, where ReadHeredocBodies reads the bodies in the order
        // they were opened.
        heredocs_.push_back(Heredoc{target.text, op == "<<-", !quoted});
      }
    }
    cmd->redirects.push_back(std::move(r));
    return true;
  }

  ShellWord ReadWord(int depth) {
    ShellWord w;
    WordBuild b;
    const std::size_t start = i_;
    // A "<(" or ">(" word is a whole nested command list whose expansion is unknown, so the word
    // yields one unknown field.
    if ((Peek(0) == '<' || Peek(0) == '>') && Peek(1) == '(') {
      // Process substitution.
      out_->nested = true;
      i_ += 2;
      ParseList(depth + 1, ')');
      w.raw = std::string(s_.substr(start, i_ - start));
      w.text = w.raw;
      b.AddUnknown();
      w.fields = FieldsOf(b);
      return w;
    }
    while (i_ < s_.size()) {
      char c = s_[i_];
      // An unquoted blank, newline, separator, redirection character or bracket ends the word.
      if (IsBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
          c == ')') {
        break;
      }
      if (c == '\\') {
        // A backslash-newline inside a word is removed; any other escaped character is taken
        // literally and marked quoted.
        if (Peek(1) == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          w.text += s_[i_ + 1];
          b.Add(s_[i_ + 1], true);
          i_ += 2;
        } else {
          // A backslash at the very end of the text is dropped.
          ++i_;
        }
        continue;
      }
      if (c == '\'') {
        b.quotes = true;
        std::size_t close = s_.find('\'', i_ + 1);
        // An unclosed single quote takes the rest of the text and marks the parse incomplete.
        if (close == std::string_view::npos) {
          out_->complete = false;
          w.text += s_.substr(i_ + 1);
          b.Add(s_.substr(i_ + 1), true);
          i_ = s_.size();
        } else {
          w.text += s_.substr(i_ + 1, close - i_ - 1);
          b.Add(s_.substr(i_ + 1, close - i_ - 1), true);
          i_ = close + 1;
        }
        continue;
      }
      if (c == '"') {
        b.quotes = true;
        ReadDoubleQuoted(depth, &w.text, &b);
        continue;
      }
      // Only the "$" is skipped; the following quote is then read as an ordinary double-quoted
      // string.
      if (c == '$' && Peek(1) == '"') {
        ++i_;  // $"...": a translated string, otherwise double-quoted
        continue;
      }
      if (c == '$' || c == '`') {
        // A "$" that starts no expansion stays in the word as an unquoted literal.
        if (!ReadDollarOrBackquote(depth, &w.text, &b, false)) {
          w.text += c;
          b.Add(c, false);
          ++i_;
        }
        continue;
      }
      w.text += c;
      b.Add(c, false);
      ++i_;
    }
    w.raw = std::string(s_.substr(start, i_ - start));
    w.fields = FieldsOf(b);
    return w;
  }

  // b is null when only the text is wanted, as for double quotes inside ${...}.
  void ReadDoubleQuoted(int depth, std::string* text, WordBuild* b = nullptr) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        char n = Peek(1);
        if (n == '\n') {
          i_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          *text += n;
          // Inside double quotes a backslash escapes only "$", "`", "\"" and "\\", and removes a
          // following newline; before any other character it stays as written.
          if (b != nullptr) b->Add(n, true);
          i_ += 2;
        } else {
          *text += c;
          if (b != nullptr) b->Add(c, true);
          ++i_;
        }
        continue;
      }
      if ((c == '$' || c == '`') && ReadDollarOrBackquote(depth, text, b, true)) continue;
      *text += c;
      if (b != nullptr) b->Add(c, true);
      ++i_;
    }
    // The end of the text was reached without the closing quote.
    out_->complete = false;  // no closing quote
  }

  // The expansion at i_: $(...), $((...)), $[...], `...`, ${...}, $NAME, $1, $@, ... and,
  // outside double quotes, $'...'. The text as written goes into `text`; what it expands
  // to (or that it is unknown) into `b`. False when i_ holds a plain "$".
  bool ReadDollarOrBackquote(int depth, std::string* text, WordBuild* b, bool in_dq) {
    const std::size_t start = i_;
    const char n = Peek(1);
    // Only $IFS, ${IFS} and $'...' give a known value; every other expansion leaves an unknown
    // mark in the word.
    bool unknown = true;
    // "$((" is first tried as arithmetic. When ReadArithmetic finds no matching "))", it consumes
    // nothing, and the text is read as a command substitution whose content begins with a
    // subshell.
    if (s_[i_] == '`') {
      ReadBackquote(depth);
    } else if (n == '(' && Peek(2) == '(' && ReadArithmetic(depth, 3, ')')) {
      // done: $((...))
    } else if (n == '(') {
      // Command substitution (also "$((" that is no arithmetic: a subshell inside one).
      out_->nested = true;
      i_ += 2;
      ParseList(depth + 1, ')');
    } else if (n == '[') {
      // An unterminated "$[" skips the rest of the text.
      if (!ReadArithmetic(depth, 2, ']')) {
        out_->complete = false;
        i_ = s_.size();
      }
    } else if (n == '{') {
      i_ += 2;
      std::string_view body = ReadParameter(depth);
      if (body == "IFS") {
        unknown = false;
        // Inside double quotes the added blanks are quoted and do not split.
        if (b != nullptr) b->Add(kDefaultIfs, in_dq);
      }
    } else if (n == '\'' && !in_dq) {
      // $'...': backslash escapes inside single quotes.
      std::size_t j = i_ + 2;
      while (j < s_.size() && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
      // The scan above steps over escaped characters, so "\'" does not end the string; an
      // unterminated $' skips the rest of the text.
      if (j >= s_.size()) {
        out_->complete = false;
        i_ = s_.size();
      } else {
        unknown = false;
        if (b != nullptr) {
          b->quotes = true;
          // The decoded body is added quoted, so blanks or glob characters in it neither split nor
          // match.
          b->Add(DecodeAnsiC(s_.substr(i_ + 2, j - i_ - 2)), true);
        }
        i_ = j + 1;
      }
    } else if (IsNameStart(n)) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && IsNameChar(s_[j])) ++j;
      if (s_.substr(i_ + 1, j - i_ - 1) == "IFS") {
        unknown = false;
        if (b != nullptr) b->Add(kDefaultIfs, in_dq);
      }
      i_ = j;
    } else if (n != '\0' && (IsDigit(n) || std::string_view("@*#?-$!").find(n) != std::string_view::npos)) {
      // A special parameter or positional digit uses exactly one character: "$10" is $1 followed
      // by a literal "0", as in bash.
      i_ += 2;
    } else {
      return false;
    }
    if (unknown && b != nullptr) b->AddUnknown();
    *text += s_.substr(start, i_ - start);
    return true;
  }

  // Arithmetic after "$((" (open 3, close ')') or "$[" (open 2, close ']'), up to its
  // matching end. False, with nothing consumed, when "$((" has no matching "))".
  bool ReadArithmetic(int depth, std::size_t open, char close) {
    // Scans from after the opening to the closing mark at nesting level zero, skipping escaped
    // characters and quoted strings.
    std::size_t j = i_ + open;
    int parens = 0;
    std::size_t end = std::string_view::npos;
    for (; j < s_.size(); ++j) {
      char c = s_[j];
      if (c == '\\') {
        ++j;
      } else if (c == '\'' || c == '"') {
        // An unclosed quote stops the scan, which then reports no match.
        std::size_t q = s_.find(c, j + 1);
        if (q == std::string_view::npos) break;
        j = q;
      } else if (c == '(' || (close == ']' && c == '[')) {
        // "(" nests in both forms; for "$[" square brackets nest too.
        ++parens;
      } else if (c == close && parens == 0) {
        // For "$((ls) )" the first ")" at level zero is not followed by another ")", so the text
        // is not arithmetic and false is returned.
        if (close == ')' && (j + 1 >= s_.size() || s_[j + 1] != ')')) break;  // "$( (...) )"
        end = j;
        break;
      } else if (c == ')' || (close == ']' && c == ']')) {
        --parens;
      }
    }
    if (end == std::string_view::npos) return false;
    std::string_view inner = s_.substr(i_ + open, end - i_ - open);
    // A name or expansion in the arithmetic marks the whole parse as evaluating code.
    if (ArithmeticEvaluates(inner)) out_->evaluates = true;
    i_ = end + (close == ')' ? 2 : 1);
    if (depth + 1 > kMaxDepth) {
      out_->complete = false;
      return true;
    }
    // Substitutions inside the arithmetic, such as $(cmd), are read as nested commands.
    ScanExpansions(inner, depth + 1);
    return true;
  }

  // `...`: the text up to the next unescaped backquote, unescaped and read on its own.
  void ReadBackquote(int depth) {
    // Backquotes always count as nesting.
    out_->nested = true;
    std::string inner;
    std::size_t j = i_ + 1;
    for (; j < s_.size() && s_[j] != '`'; ++j) {
      if (s_[j] == '\\' && j + 1 < s_.size()) {
        char n = s_[j + 1];
        // Only "\`", "\\" and "\$" lose their backslash, as in bash; other escapes pass unchanged
        // to the inner parse.
        if (n == '`' || n == '\\' || n == '$') {
          inner += n;
          ++j;
          continue;
        }
      }
      inner += s_[j];
    }
    if (j >= s_.size()) {
      out_->complete = false;
      i_ = s_.size();
    } else {
      i_ = j + 1;
    }
    if (depth + 1 > kMaxDepth) {
      out_->complete = false;
      return;
    }
    // The unescaped text gets its own parser, since its positions no longer line up with s_, but
    // its commands go into the same result one level deeper.
    Parser sub(inner, out_);
    sub.ParseList(depth + 1, 0);
  }

  // ${...} after the "${": to the matching "}", following substitutions inside (in
  // single-quoted parts too: inside double quotes bash does not treat them as quotes).
  // Returns the text between the braces.
  std::string_view ReadParameter(int depth) {
    // body marks the first character after "${".
    const std::size_t body = i_;
    if (depth + 1 > kMaxDepth) {
      out_->complete = false;
      i_ = s_.size();
      return {};
    }
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        std::string_view inside = s_.substr(body, i_ - 1 - body);
        if (ParameterEvaluates(inside)) out_->evaluates = true;
        return inside;
      }
      // An escaped character, "}" included, is skipped.
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        std::size_t close = s_.find('\'', i_ + 1);
        std::size_t stop = close == std::string_view::npos ? s_.size() : close;
        // Single-quoted parts are scanned for substitutions instead of being skipped as data.
        ScanExpansions(s_.substr(i_ + 1, stop - i_ - 1), depth + 1);
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
        continue;
      }
      if (c == '"') {
        std::string ignored;
        // Double-quoted parts are read only for the substitutions they contain; their text is
        // discarded.
        ReadDoubleQuoted(depth + 1, &ignored);
        continue;
      }
      if (c == '$' || c == '`') {
        std::string ignored;
        // Substitutions inside are read for their nested commands; b is null because the value of
        // ${...} is unknown anyway.
        if (ReadDollarOrBackquote(depth + 1, &ignored, nullptr, false)) continue;
      }
      ++i_;
    }
    // No closing "}" appeared before the end of the text.
    out_->complete = false;
    return {};
  }

  // strip_tabs is set for "<<-"; expand is false when the delimiter was quoted.
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs;
    bool expand;
  };

  // The bodies of the here-documents opened on the line that just ended.
  void ReadHeredocBodies(int depth) {
    std::vector<Heredoc> pending;
    // Swapping empties the queue first, so any here-document opened later starts a fresh queue.
    pending.swap(heredocs_);
    for (const auto& h : pending) {
      while (i_ < s_.size()) {
        std::size_t eol = s_.find('\n', i_);
        if (eol == std::string_view::npos) eol = s_.size();
        std::string_view line = s_.substr(i_, eol - i_);
        // The cursor moves past the line and its newline without going beyond the end of the text.
        i_ = std::min(eol + 1, s_.size());
        std::string_view cmp = line;
        // For "<<-", leading tabs are ignored only when comparing with the delimiter.
        if (h.strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        }
        // A trailing carriage return does not stop the delimiter line from matching.
        if (!cmp.empty() && cmp.back() == '\r') cmp.remove_suffix(1);
        if (cmp == h.delimiter) break;
        // Body lines are never read as commands; only their substitutions are, and only when the
        // delimiter was unquoted.
        if (h.expand) ScanExpansions(line, depth);
      }
    }
  }

  // Substitutions in text that is otherwise data (an unquoted here-document's body).
  void ScanExpansions(std::string_view text, int depth) {
    // Text without "$" or "`" holds no substitution.
    if (text.find_first_of("$`") == std::string_view::npos) return;
    // A sub-parser over the text reads only the expansions and steps over every other character as
    // data; its results go into the same ShellParse.
    Parser sub(text, out_);
    while (sub.i_ < text.size()) {
      char c = text[sub.i_];
      if (c == '\\') {
        // An escaped "$" or "`" does not start an expansion.
        sub.i_ += 2;
        continue;
      }
      std::string ignored;
      if ((c == '$' || c == '`') && sub.ReadDollarOrBackquote(depth, &ignored, nullptr, true)) continue;
      ++sub.i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  ShellParse* out_;
  std::vector<Heredoc> heredocs_;
};

bool IsAssignment(const std::string& w) {
  std::size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  // "+=" appends, so "PATH+=x" is an assignment. The name needs at least one character and must
  // not start with a digit.
  std::size_t end = w[eq - 1] == '+' ? eq - 1 : eq;
  if (end == 0) return false;
  for (std::size_t k = 0; k < end; ++k) {
    char c = w[k];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (k > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ShellRedirect::WritesFile() const {
  static const std::set<std::string> kWriting = {">", ">>", ">|", "&>", "&>>", "<>", ">&"};
  if (kWriting.count(op) == 0) return false;
  // ">&" to a number or to "-" duplicates or closes a descriptor, as in "2>&1", and writes no
  // file.
  if (op == ">&" && (target == "-" || (!target.empty() && std::all_of(target.begin(), target.end(), IsDigit)))) {
    return false;  // descriptor duplication
  }
  static const std::set<std::string> kHarmless = {"/dev/null",   "/dev/stdout", "/dev/stderr", "/dev/tty",
                                                  "/dev/fd/1",   "/dev/fd/2",   "$null"};
  // Writes to the listed names do not count as writing files.
  return kHarmless.count(target) == 0;
}

std::string ShellCommand::Normalized() const {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    // A word whose unquoted text holds no shell-special character is written as that text; others
    // keep their raw spelling. "'r'm x" thus normalizes to "rm x" and meets a Bash(rm *) rule.
    bool plain = !w.text.empty() && w.text.find_first_of(" \t\r\n;&|<>()$`\"'\\") == std::string::npos;
    out += plain ? w.text : w.raw;
  }
  return out;
}

ShellParse ParseShell(std::string_view command) {
  ShellParse out;
  Parser parser(command, &out);
  parser.ParseList(0, 0);
  // Commands with neither words nor redirections are dropped. "(rm x)" reserves a slot for the
  // outer command that stays empty, while rm x remains at depth 1.
  out.commands.erase(std::remove_if(out.commands.begin(), out.commands.end(),
                                    [](const ShellCommand& c) { return c.words.empty() && c.redirects.empty(); }),
                     out.commands.end());
  return out;
}

std::vector<ShellField> ShellCommand::Fields() const {
  std::vector<ShellField> out;
  // Fields of all words, in order, for callers that need the expanded words.
  for (const auto& w : words) out.insert(out.end(), w.fields.begin(), w.fields.end());
  return out;
}

std::string ProgramBaseName(std::string_view program) {
  // "/usr/bin/rm" gives "rm"; a name ending in "/" is returned whole.
  std::size_t slash = program.find_last_of('/');
  return std::string(slash == std::string_view::npos || slash + 1 == program.size() ? program
                                                                                    : program.substr(slash + 1));
}

bool IsShellAssignment(std::string_view word) { return IsAssignment(std::string(word)); }

namespace {
std::vector<std::string> Texts(const std::vector<ShellWord>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.text);
  return out;
}
}  // namespace

std::vector<std::string> StripWrappers(const std::vector<ShellWord>& words) { return StripWrappers(Texts(words)); }

// Skips leading assignments and known wrapper programs with their options, and returns the program
// that actually runs, reduced to its base name, with its arguments. For "sudo -u root rm x":
// "sudo" is a wrapper, "-u" takes "root" as its value, and the result is "rm", "x". Options are
// words starting with "-"; only those listed for the wrapper consume the next word.
std::vector<std::string> StripWrappers(const std::vector<std::string>& words) {
  // Wrapper -> options that take the next word as their value.
  static const std::map<std::string, std::set<std::string>> kWrappers = {
      {"sudo", {"-u", "-g", "-C", "-h", "-p", "-U", "-r", "-t", "-D", "-R", "-T"}},
      {"doas", {"-u", "-C"}},
      {"env", {"-u", "-C", "-S"}},
      {"command", {}},
      {"builtin", {}},
      {"exec", {"-a"}},
      {"nohup", {}},
      {"time", {"-f", "-o"}},
      {"nice", {"-n"}},
      {"timeout", {"-s", "-k"}},
      {"stdbuf", {"-i", "-o", "-e"}},
      {"setsid", {}},
      {"xargs", {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a"}},
  };
  std::size_t k = 0;
  const std::size_t n = words.size();
  while (k < n) {
    const std::string& w = words[k];
    if (IsAssignment(w)) {
      ++k;
      continue;
    }
    const std::string name = ProgramBaseName(w);
    auto it = kWrappers.find(name);
    if (it == kWrappers.end()) break;
    ++k;
    // After "env", assignments such as FOO=1 are skipped along with options.
    while (k < n && (core::StartsWith(words[k], "-") || (name == "env" && IsAssignment(words[k])))) {
      bool takes_value = it->second.count(words[k]) != 0;
      ++k;
      if (takes_value && k < n) ++k;
    }
    // timeout's first operand is its duration, not the program.
    if (name == "timeout" && k < n) ++k;  // the duration
  }
  std::vector<std::string> out;
  for (; k < n; ++k) out.push_back(words[k]);
  if (!out.empty()) out[0] = ProgramBaseName(out[0]);
  return out;
}

std::optional<std::string> InnerScript(const std::vector<ShellWord>& words) { return InnerScript(Texts(words)); }

std::optional<std::string> InnerScript(const std::vector<std::string>& words) {
  std::vector<std::string> prog = StripWrappers(words);
  if (prog.empty()) return std::nullopt;
  // eval joins its arguments with spaces into the script it runs.
  if (prog[0] == "eval") {
    std::vector<std::string> rest(prog.begin() + 1, prog.end());
    return core::Join(rest, " ");
  }
  static const std::set<std::string> kShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish"};
  if (kShells.count(prog[0]) == 0) return std::nullopt;
  bool script_flag = false;
  for (std::size_t k = 1; k < prog.size(); ++k) {
    const std::string& a = prog[k];
    // A single-dash option containing "c", such as "-c" or "-lc", marks the next operand as an
    // inline script: "bash -c 'rm -rf build'" returns "rm -rf build".
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos) {
      script_flag = true;
      continue;
    }
    if (core::StartsWith(a, "-") || core::StartsWith(a, "+")) continue;
    if (script_flag) return a;
    // A first operand without -c names a script file, so there is no inline text.
    break;
  }
  return std::nullopt;
}

}  // namespace tavrune::policy
