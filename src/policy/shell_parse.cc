#include "policy/shell_parse.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/strings.h"

namespace tavrune::policy {

namespace {

// Deeper nesting than this is not followed (and makes the parse incomplete).
constexpr int kMaxDepth = 24;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  Parser(std::string_view s, ShellParse* out) : s_(s), out_(out) {}

  // Commands until `close` (')' or 0 for the end of the text), which is consumed.
  void ParseList(int depth, char close) {
    if (depth > kMaxDepth) {
      out_->complete = false;
      i_ = s_.size();
      return;
    }
    while (true) {
      SkipBlanks();
      if (i_ >= s_.size()) {
        if (close != 0) out_->complete = false;
        return;
      }
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ReadHeredocBodies(depth);
        continue;
      }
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
      if (c == '\n' || c == ';' || c == '|' || c == ')') break;
      if (c == '&' && Peek(1) != '>') break;
      if (c == '#') {
        SkipComment();
        break;
      }
      if (c == '(') {
        // A subshell, or brackets in the middle of a command: read what is inside as commands.
        out_->nested = true;
        ++i_;
        ParseList(depth + 1, ')');
        last_end = i_;
        continue;
      }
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
    cmd.text = std::string(core::TrimSpace(s_.substr(start, last_end - start)));
    out_->commands[slot] = std::move(cmd);
  }

  // An optional descriptor number, then a redirection operator and its word.
  bool TryRedirect(int depth, ShellCommand* cmd) {
    std::size_t j = i_;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    std::string_view op;  // always one of the literals below
    auto at = [&](std::size_t k) { return k < s_.size() ? s_[k] : '\0'; };
    if (j == i_ && at(j) == '&' && at(j + 1) == '>') {
      op = at(j + 2) == '>' ? "&>>" : "&>";
    } else if (at(j) == '>') {
      char n = at(j + 1);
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
    if (c == '\0' || c == '\n' || c == ';' || c == '|' || c == '&' || c == ')' || c == '<' || c == '>') {
      out_->complete = false;  // an operator without its word
    } else {
      ShellWord target = ReadWord(depth);
      r.target = target.text;
      if (op == "<<" || op == "<<-") {
        // The body follows the end of the line; it is data, expanded only when the
        // delimiter is not quoted.
        bool quoted = target.raw.find_first_of("'\"\\") != std::string::npos;
        heredocs_.push_back(Heredoc{target.text, op == "<<-", !quoted});
      }
    }
    cmd->redirects.push_back(std::move(r));
    return true;
  }

  ShellWord ReadWord(int depth) {
    ShellWord w;
    const std::size_t start = i_;
    if ((Peek(0) == '<' || Peek(0) == '>') && Peek(1) == '(') {
      // Process substitution.
      out_->nested = true;
      i_ += 2;
      ParseList(depth + 1, ')');
      w.raw = std::string(s_.substr(start, i_ - start));
      w.text = w.raw;
      return w;
    }
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (IsBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
          c == ')') {
        break;
      }
      if (c == '\\') {
        if (Peek(1) == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          w.text += s_[i_ + 1];
          i_ += 2;
        } else {
          ++i_;
        }
        continue;
      }
      if (c == '\'') {
        std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          out_->complete = false;
          w.text += s_.substr(i_ + 1);
          i_ = s_.size();
        } else {
          w.text += s_.substr(i_ + 1, close - i_ - 1);
          i_ = close + 1;
        }
        continue;
      }
      if (c == '"') {
        ReadDoubleQuoted(depth, &w.text);
        continue;
      }
      if (c == '$' || c == '`') {
        if (!ReadDollarOrBackquote(depth, &w.text)) {
          w.text += c;
          ++i_;
        }
        continue;
      }
      w.text += c;
      ++i_;
    }
    w.raw = std::string(s_.substr(start, i_ - start));
    return w;
  }

  void ReadDoubleQuoted(int depth, std::string* text) {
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
          i_ += 2;
        } else {
          *text += c;
          ++i_;
        }
        continue;
      }
      if ((c == '$' || c == '`') && ReadDollarOrBackquote(depth, text)) continue;
      *text += c;
      ++i_;
    }
    out_->complete = false;  // no closing quote
  }

  // $(...), `...`, ${...} and $'...' at i_; the text as written goes into `text`.
  // False when i_ holds a plain "$".
  bool ReadDollarOrBackquote(int depth, std::string* text) {
    const std::size_t start = i_;
    if (s_[i_] == '`') {
      ReadBackquote(depth);
    } else if (Peek(1) == '(') {
      // Command substitution; "$((" is read the same way, so that whatever the shell
      // makes of it, the commands inside are seen.
      out_->nested = true;
      i_ += 2;
      ParseList(depth + 1, ')');
    } else if (Peek(1) == '{') {
      i_ += 2;
      ReadParameter(depth);
    } else if (Peek(1) == '\'') {
      // $'...': backslash escapes inside single quotes.
      std::size_t j = i_ + 2;
      while (j < s_.size() && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
      if (j >= s_.size()) {
        out_->complete = false;
        i_ = s_.size();
      } else {
        i_ = j + 1;
      }
    } else {
      return false;
    }
    *text += s_.substr(start, i_ - start);
    return true;
  }

  // `...`: the text up to the next unescaped backquote, unescaped and read on its own.
  void ReadBackquote(int depth) {
    out_->nested = true;
    std::string inner;
    std::size_t j = i_ + 1;
    for (; j < s_.size() && s_[j] != '`'; ++j) {
      if (s_[j] == '\\' && j + 1 < s_.size()) {
        char n = s_[j + 1];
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
    Parser sub(inner, out_);
    sub.ParseList(depth + 1, 0);
  }

  // ${...} after the "${": to the matching "}", following substitutions inside.
  void ReadParameter(int depth) {
    if (depth + 1 > kMaxDepth) {
      out_->complete = false;
      i_ = s_.size();
      return;
    }
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        return;
      }
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        std::size_t close = s_.find('\'', i_ + 1);
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
        continue;
      }
      if (c == '"') {
        std::string ignored;
        ReadDoubleQuoted(depth + 1, &ignored);
        continue;
      }
      if (c == '$' || c == '`') {
        std::string ignored;
        if (ReadDollarOrBackquote(depth + 1, &ignored)) continue;
      }
      ++i_;
    }
    out_->complete = false;
  }

  struct Heredoc {
    std::string delimiter;
    bool strip_tabs;
    bool expand;
  };

  // The bodies of the here-documents opened on the line that just ended.
  void ReadHeredocBodies(int depth) {
    std::vector<Heredoc> pending;
    pending.swap(heredocs_);
    for (const auto& h : pending) {
      while (i_ < s_.size()) {
        std::size_t eol = s_.find('\n', i_);
        if (eol == std::string_view::npos) eol = s_.size();
        std::string_view line = s_.substr(i_, eol - i_);
        i_ = std::min(eol + 1, s_.size());
        std::string_view cmp = line;
        if (h.strip_tabs) {
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        }
        if (!cmp.empty() && cmp.back() == '\r') cmp.remove_suffix(1);
        if (cmp == h.delimiter) break;
        if (h.expand) ScanExpansions(line, depth);
      }
    }
  }

  // Substitutions in text that is otherwise data (an unquoted here-document's body).
  void ScanExpansions(std::string_view text, int depth) {
    if (text.find_first_of("$`") == std::string_view::npos) return;
    Parser sub(text, out_);
    while (sub.i_ < text.size()) {
      char c = text[sub.i_];
      if (c == '\\') {
        sub.i_ += 2;
        continue;
      }
      std::string ignored;
      if ((c == '$' || c == '`') && sub.ReadDollarOrBackquote(depth, &ignored)) continue;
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
  if (op == ">&" && (target == "-" || (!target.empty() && std::all_of(target.begin(), target.end(), IsDigit)))) {
    return false;  // descriptor duplication
  }
  static const std::set<std::string> kHarmless = {"/dev/null",   "/dev/stdout", "/dev/stderr", "/dev/tty",
                                                  "/dev/fd/1",   "/dev/fd/2",   "$null"};
  return kHarmless.count(target) == 0;
}

std::string ShellCommand::Normalized() const {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    bool plain = !w.text.empty() && w.text.find_first_of(" \t\r\n;&|<>()$`\"'\\") == std::string::npos;
    out += plain ? w.text : w.raw;
  }
  return out;
}

ShellParse ParseShell(std::string_view command) {
  ShellParse out;
  Parser parser(command, &out);
  parser.ParseList(0, 0);
  out.commands.erase(std::remove_if(out.commands.begin(), out.commands.end(),
                                    [](const ShellCommand& c) { return c.words.empty() && c.redirects.empty(); }),
                     out.commands.end());
  return out;
}

std::vector<std::string> StripWrappers(const std::vector<ShellWord>& words) {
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
  };
  std::size_t k = 0;
  const std::size_t n = words.size();
  while (k < n) {
    const std::string& w = words[k].text;
    if (IsAssignment(w)) {
      ++k;
      continue;
    }
    auto it = kWrappers.find(w);
    if (it == kWrappers.end()) break;
    ++k;
    while (k < n && (core::StartsWith(words[k].text, "-") || (w == "env" && IsAssignment(words[k].text)))) {
      bool takes_value = it->second.count(words[k].text) != 0;
      ++k;
      if (takes_value && k < n) ++k;
    }
    if (w == "timeout" && k < n) ++k;  // the duration
  }
  std::vector<std::string> out;
  for (; k < n; ++k) out.push_back(words[k].text);
  return out;
}

std::optional<std::string> InnerScript(const std::vector<ShellWord>& words) {
  std::vector<std::string> prog = StripWrappers(words);
  if (prog.empty()) return std::nullopt;
  if (prog[0] == "eval") {
    std::vector<std::string> rest(prog.begin() + 1, prog.end());
    return core::Join(rest, " ");
  }
  static const std::set<std::string> kShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish"};
  if (kShells.count(prog[0]) == 0) return std::nullopt;
  bool script_flag = false;
  for (std::size_t k = 1; k < prog.size(); ++k) {
    const std::string& a = prog[k];
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos) {
      script_flag = true;
      continue;
    }
    if (core::StartsWith(a, "-") || core::StartsWith(a, "+")) continue;
    if (script_flag) return a;
    break;
  }
  return std::nullopt;
}

}  // namespace tavrune::policy
