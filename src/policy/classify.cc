#include "policy/classify.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "core/strings.h"
#include "policy/shell_parse.h"

namespace tavrune::policy {

namespace {

using Patterns = std::vector<std::unique_ptr<re2::RE2>>;

// The patterns are ASCII; commands are matched byte by byte, whatever their encoding.
Patterns Compile(std::initializer_list<const char*> sources) {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  Patterns out;
  for (const char* src : sources) out.push_back(std::make_unique<re2::RE2>(src, opts));
  return out;
}

const Patterns& DestructivePatterns() {
  static const Patterns kPatterns = Compile({
      R"((?:^|[;&|\s])rm\s+.*-[rRf])",
      R"((?:^|[;&|\s])rm\s+-[rRf])",
      R"((?:^|[;&|\s])(?:unlink|shred)\s)",
      R"((?:^|[;&|\s])(?:chmod|chown)\s+[-a-zA-Z]*\s*777\s)",
      R"((?:^|[;&|\s])(?:chmod|chown)\s+-R\s)",
      R"((?:^|[;&|\s])dd\s+.*of=/dev/)",
      R"((?:^|[;&|\s])mkfs(?:\.[a-z0-9]+)?\s)",
      R"((?:^|[;&|\s])(?:fdisk|parted|gdisk)\s)",
      R"((?:^|[;&|\s])format\s+[a-z]:\s*)",
      R"((?:^|[;&|\s])git\s+push\s+.*--force)",
      R"((?:^|[;&|\s])git\s+push\s+-f\b)",
      R"((?:^|[;&|\s])git\s+reset\s+--hard)",
      R"((?:^|[;&|\s])git\s+clean\s+-[a-z]*f)",
      R"((?:^|[;&|\s])git\s+filter-(?:branch|repo))",
      R"((?i)(?:^|[;&|\s])drop\s+(?:database|table|schema)\s)",
      R"((?i)(?:^|[;&|\s])truncate\s+table\s)",
      R"((?:curl|wget|fetch)\s+[^|;]*\|\s*(?:sh|bash|zsh|python|perl|node|ruby))",
      R"(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;)",
      R"((?:^|[;&|\s])(?:shutdown|reboot|halt|poweroff)(?:\s|$))",
      R"((?:^|[;&|\s])systemctl\s+(?:stop|disable|mask)\s)",
      R"((?:^|[;&|\s])kill(?:all)?\s+-9\s+-1)",
  });
  return kPatterns;
}

// The two destructive patterns that need a "|" or ";" inside the match; segments never
// hold one, so they are also tried on the whole command.
constexpr std::size_t kDownloadIntoShell = 16;
constexpr std::size_t kForkBomb = 17;

const Patterns& MutatingPatterns() {
  static const Patterns kPatterns = Compile({
      R"((?:^|[;&|\s])rm\s)",
      R"((?:^|[;&|\s])mv\s)",
      R"((?:^|[;&|\s])cp\s+-[a-z]*f)",
      R"((?:^|[;&|\s])mkdir\s)",
      R"((?:^|[;&|\s])rmdir\s)",
      R"((?:^|[;&|\s])touch\s)",
      R"((?:^|[;&|\s])(?:chmod|chown)\s)",
      R"((?:^|[;&|\s])(?:npm|yarn|pnpm|bun)\s+(?:install|add|remove|uninstall|update))",
      R"((?:^|[;&|\s])pip\s+(?:install|uninstall))",
      R"((?:^|[;&|\s])(?:apt|apt-get|yum|dnf|brew|choco)\s+(?:install|remove|upgrade|update))",
      R"((?:^|[;&|\s])go\s+(?:get|install|mod)\s)",
      R"((?:^|[;&|\s])git\s+(?:add|commit|checkout|merge|rebase|pull|fetch|stash)\b)",
      R"((?:^|[;&|\s])git\s+push\b)",
      R"((?:^|[;&|\s])docker\s+(?:run|rm|rmi|build|pull|push|compose))",
      R"((?:^|[;&|\s])kubectl\s+(?:apply|delete|create|patch|rollout))",
      R"((?:^|[;&|\s])terraform\s+(?:apply|destroy|import))",
      R"(>\s*[^/\s])",
      R"(>>\s*[^/\s])",
  });
  return kPatterns;
}

// First word -> flag; only entries flagged true count as read-only.
const std::map<std::string, bool, std::less<>>& ReadOnlyCommands() {
  static const std::map<std::string, bool, std::less<>> kTable = {
      {"ls", true},     {"cat", true},    {"head", true},   {"tail", true},    {"less", true},   {"more", true},
      {"wc", true},     {"grep", true},   {"rg", true},     {"find", true},    {"fd", true},     {"echo", true},
      {"printf", true}, {"pwd", true},    {"whoami", true}, {"which", true},   {"whereis", true}, {"type", true},
      {"file", true},   {"stat", true},   {"du", true},     {"df", true},      {"free", true},   {"uname", true},
      {"hostname", true}, {"date", true}, {"ps", true},     {"env", true},     {"history", true}, {"id", true},
      {"uptime", true}, {"man", true},    {"info", true},   {"help", true},    {"git", false},   {"python", false},
      {"node", false},  {"go", false},
  };
  return kTable;
}

const std::set<std::string, std::less<>>& SafeGitSubcommands() {
  static const std::set<std::string, std::less<>> kSet = {
      "log",      "tag",      "diff",     "grep",     "show",     "blame",    "reflog",
      "remote",   "status",   "branch",   "config",   "ls-tree",  "rev-list", "cat-file",
      "shortlog", "describe", "worktree", "ls-files", "rev-parse"};
  return kSet;
}

bool AnyMatch(const Patterns& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (re2::RE2::PartialMatch(text, *p)) return true;
  }
  return false;
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Commands nested in strings (sh -c, eval, env -S) are followed this deep.
constexpr int kMaxScriptDepth = 6;

BashLevel Classify(std::string_view command, int depth);

bool IsShortCluster(const std::string& a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }
bool ClusterHas(const std::string& a, std::string_view letters) {
  return IsShortCluster(a) && a.find_first_of(letters, 1) != std::string::npos;
}
bool IsLongOpt(const std::string& a, std::string_view name) {
  return a == name || (core::StartsWith(a, name) && a.size() > name.size() && a[name.size()] == '=');
}

std::vector<std::string> Texts(const std::vector<ShellWord>& words, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t k = from; k < words.size(); ++k) out.push_back(words[k].text);
  return out;
}

std::string JoinRaw(const std::vector<ShellWord>& words, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += words[k].raw;
  }
  return out;
}

// git branch / git tag: listing is fine, a name without the list flag creates, and every
// option outside the listing ones may change refs.
BashLevel GitRefListing(const std::vector<std::string>& args, std::string_view safe_short,
                        const std::set<std::string>& safe_long, const std::set<std::string>& list_flags) {
  static const std::set<std::string> kValueOpts = {"--contains", "--no-contains", "--merged", "--no-merged",
                                                   "--points-at", "--sort",       "--format", "--color",
                                                   "--column",   "--abbrev"};
  bool listing = false;
  int positional = 0;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") {
      positional += static_cast<int>(args.size() - k - 1);
      break;
    }
    if (core::StartsWith(a, "--")) {
      std::string name = a.substr(0, a.find('='));
      if (kValueOpts.count(name) != 0) {
        // The value is optional for some; a following word that is no option is taken.
        if (a.find('=') == std::string::npos && k + 1 < args.size() && !core::StartsWith(args[k + 1], "-")) ++k;
        continue;
      }
      if (safe_long.count(a) == 0) return BashMutating;
      if (list_flags.count(a) != 0) listing = true;
      continue;
    }
    if (IsShortCluster(a)) {
      for (std::size_t c = 1; c < a.size(); ++c) {
        if (safe_short.find(a[c]) == std::string_view::npos) {
          // "-n5" (lines of annotation to show) is the one short option with a number.
          if (a[c] >= '0' && a[c] <= '9' && c > 1 && a[c - 1] == 'n') continue;
          return BashMutating;
        }
        if (list_flags.count(std::string("-") + a[c]) != 0) listing = true;
      }
      continue;
    }
    ++positional;
  }
  return positional > 0 && !listing ? BashMutating : BashSafe;
}

std::string FirstPositional(const std::vector<std::string>& args, const std::set<std::string>& value_opts = {}) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--") return k + 1 < args.size() ? args[k + 1] : "";
    if (core::StartsWith(args[k], "-")) {
      if (value_opts.count(args[k]) != 0) ++k;
      continue;
    }
    return args[k];
  }
  return "";
}

// A read-only git subcommand used in a way that writes.
BashLevel GitMisuse(const std::string& sub, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (IsLongOpt(a, "--output")) return BashMutating;  // diff, log, show: output into a file
  }
  if (sub == "branch") {
    static const std::set<std::string> kLong = {"--list", "--all", "--remotes", "--verbose", "--show-current",
                                                "--ignore-case", "--no-color", "--no-column", "--no-abbrev",
                                                "--omit-empty", "--quiet"};
    return GitRefListing(args, "arvliq", kLong, {"-l", "--list"});
  }
  if (sub == "tag") {
    static const std::set<std::string> kLong = {"--list", "--ignore-case", "--no-column", "--omit-empty",
                                                "--verify"};
    return GitRefListing(args, "lniv", kLong, {"-l", "--list", "-v", "--verify"});
  }
  if (sub == "remote") {
    for (const auto& a : args) {
      if (a == "-v" || a == "--verbose") continue;
      return a == "show" || a == "get-url" ? BashSafe : BashMutating;
    }
    return BashSafe;
  }
  if (sub == "config") {
    static const std::set<std::string> kWriting = {"--unset",        "--unset-all",      "--add", "--replace-all",
                                                   "--rename-section", "--remove-section", "-e",    "--edit"};
    static const std::set<std::string> kReading = {"--get",       "--get-all",       "--get-regexp", "--get-urlmatch",
                                                   "--get-color", "--get-colorbool", "-l",           "--list"};
    static const std::set<std::string> kValueOpts = {"-f", "--file", "--blob", "--type", "--default", "--comment"};
    bool reading = false;
    std::vector<std::string> positional;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& a = args[k];
      std::string name = a.substr(0, a.find('='));
      if (kWriting.count(name) != 0) return BashMutating;
      if (kReading.count(name) != 0) reading = true;
      if (core::StartsWith(a, "-")) {
        if (kValueOpts.count(a) != 0) ++k;
        continue;
      }
      positional.push_back(a);
    }
    if (!positional.empty()) {
      const std::string& first = positional.front();
      if (first == "get" || first == "list") return BashSafe;
      if (first == "set" || first == "unset" || first == "edit" || first == "rename-section" ||
          first == "remove-section") {
        return BashMutating;
      }
    }
    return reading || positional.size() <= 1 ? BashSafe : BashMutating;
  }
  if (sub == "worktree") {
    std::string first = FirstPositional(args);
    return first.empty() || first == "list" ? BashSafe : BashMutating;
  }
  if (sub == "reflog") {
    std::string first = FirstPositional(args);
    return first == "expire" || first == "delete" || first == "drop" ? BashMutating : BashSafe;
  }
  if (sub == "grep") {
    for (const auto& a : args) {
      if (IsLongOpt(a, "--open-files-in-pager") || ClusterHas(a, "O")) return BashMutating;
    }
  }
  return BashSafe;
}

// A program of the read-only table used with options that write files or run other
// programs.
BashLevel ReadOnlyMisuse(const std::vector<ShellWord>& words, int depth) {
  const std::string& prog = words[0].text;
  std::vector<std::string> args = Texts(words, 1);
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };

  if (prog == "find") {
    static const std::set<std::string> kActions = {"-delete", "-exec",    "-execdir", "-ok",   "-okdir",
                                                   "-fprint", "-fprint0", "-fprintf", "-fls"};
    return any([](const std::string& a) { return kActions.count(a) != 0; }) ? BashMutating : BashSafe;
  }
  if (prog == "fd" || prog == "fdfind") {
    return any([](const std::string& a) {
             return IsLongOpt(a, "--exec") || IsLongOpt(a, "--exec-batch") || ClusterHas(a, "xX");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "rg") {
    return any([](const std::string& a) { return IsLongOpt(a, "--pre"); }) ? BashMutating : BashSafe;
  }
  if (prog == "env") {
    bool changes = false;
    std::size_t k = 1;
    for (; k < words.size(); ++k) {
      const std::string& a = words[k].text;
      if (a == "-0" || a == "--null") continue;
      if (a == "-S" || a == "--split-string" || IsLongOpt(a, "--split-string") ||
          (core::StartsWith(a, "-S") && !core::StartsWith(a, "--"))) {
        // The string is split into the command line to run.
        std::string script;
        if (a == "-S" || a == "--split-string") {
          script = k + 1 < words.size() ? words[k + 1].text + " " + JoinRaw(words, k + 2) : "";
        } else {
          script = (a[1] == 'S' ? a.substr(2) : a.substr(a.find('=') + 1)) + " " + JoinRaw(words, k + 1);
        }
        return std::max(BashMutating, Classify(script, depth + 1));
      }
      bool assignment = a.find('=') != std::string::npos && !core::StartsWith(a, "-");
      if (core::StartsWith(a, "-") || assignment) {
        changes = true;
        if ((a == "-u" || a == "-C" || a == "--unset" || a == "--chdir") && k + 1 < words.size()) ++k;
        continue;
      }
      break;
    }
    if (k >= words.size()) return BashSafe;  // prints the environment
    BashLevel rest = Classify(JoinRaw(words, k), depth + 1);
    return changes ? std::max(BashMutating, rest) : rest;
  }
  if (prog == "date") {
    static const std::set<std::string> kValueOpts = {"-d", "--date", "-f", "--file", "-r", "--reference"};
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& a = args[k];
      if (kValueOpts.count(a) != 0) {
        ++k;
        continue;
      }
      if (IsLongOpt(a, "--set")) return BashMutating;
      if (IsShortCluster(a)) {
        char first = a[1];
        if (first == 'd' || first == 'f' || first == 'r' || first == 'I') continue;  // value attached
        if (a.find('s') != std::string::npos) return BashMutating;
        continue;
      }
      if (!core::StartsWith(a, "+") && !core::StartsWith(a, "--")) return BashMutating;  // date MMDDhhmm...
    }
    return BashSafe;
  }
  if (prog == "hostname") {
    return any([](const std::string& a) {
             return !core::StartsWith(a, "-") || IsLongOpt(a, "--file") || a == "--boot" || ClusterHas(a, "Fb");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "history") {
    return any([](const std::string& a) { return core::StartsWith(a, "-"); }) ? BashMutating : BashSafe;
  }
  if (prog == "less") {
    return any([](const std::string& a) {
             return IsLongOpt(a, "--log-file") || IsLongOpt(a, "--LOG-FILE") || ClusterHas(a, "oO") ||
                    (core::StartsWith(a, "+") && a.find_first_of("!|") != std::string::npos);
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "man") {
    return any([](const std::string& a) {
             return IsLongOpt(a, "--pager") || IsLongOpt(a, "--html") || ClusterHas(a, "PH");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "info") {
    return any([](const std::string& a) {
             return IsLongOpt(a, "--output") || IsLongOpt(a, "--dribble") || ClusterHas(a, "o");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "file") {
    return any([](const std::string& a) { return a == "--compile" || ClusterHas(a, "C"); }) ? BashMutating
                                                                                             : BashSafe;
  }
  if (prog == "git" && words.size() >= 2 && SafeGitSubcommands().count(words[1].text) != 0) {
    return GitMisuse(words[1].text, Texts(words, 2));
  }
  return BashSafe;
}

// A shell or eval given a script: the script is classified as a command of its own.
BashLevel ScriptLevel(const std::vector<ShellWord>& words, int depth) {
  auto script = InnerScript(words);
  return script ? std::max(BashMutating, Classify(*script, depth + 1)) : BashSafe;
}

// Every command the shell would run, read with quotes, substitutions and redirections.
BashLevel ShellLevel(std::string_view command, int depth) {
  ShellParse parse = ParseShell(command);
  BashLevel level = parse.complete ? BashSafe : BashMutating;
  for (const auto& cmd : parse.commands) {
    for (const auto& r : cmd.redirects) {
      if (r.WritesFile()) level = std::max(level, BashMutating);
    }
    if (cmd.words.empty()) continue;
    BashLevel l = classifySegment(cmd.Normalized());
    l = std::max(l, ReadOnlyMisuse(cmd.words, depth));
    l = std::max(l, ScriptLevel(cmd.words, depth));
    level = std::max(level, l);
    if (level == BashDestructive) break;
  }
  return level;
}

BashLevel Classify(std::string_view command, int depth) {
  std::string_view trimmed = core::TrimSpace(command);
  if (trimmed.empty()) return BashSafe;
  if (depth > kMaxScriptDepth) return BashMutating;
  const Patterns& destructive = DestructivePatterns();
  if (re2::RE2::PartialMatch(trimmed, *destructive[kDownloadIntoShell]) ||
      re2::RE2::PartialMatch(trimmed, *destructive[kForkBomb])) {
    return BashDestructive;
  }
  BashLevel level = BashSafe;
  for (const auto& segment : splitChain(trimmed)) {
    std::string_view seg = core::TrimSpace(segment);
    if (seg.empty()) continue;
    level = std::max(level, classifySegment(seg));
    if (level == BashDestructive) return level;
  }
  return std::max(level, ShellLevel(trimmed, depth));
}

}  // namespace

std::vector<std::string> splitChain(std::string_view command) {
  std::string s(command);
  for (const char* sep : {"&&", "||", "|", ";"}) {
    std::string_view needle(sep);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = s.find(needle, pos);
      if (hit == std::string::npos) {
        out.append(s, pos, std::string::npos);
        break;
      }
      out.append(s, pos, hit - pos);
      out += '\0';
      pos = hit + needle.size();
    }
    s = std::move(out);
  }
  return core::Split(s, std::string_view("\0", 1));
}

std::string firstToken(std::string_view segment) {
  std::size_t start = 0;
  while (start < segment.size() && (segment[start] == ' ' || segment[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < segment.size() && segment[end] != ' ' && segment[end] != '\t') ++end;
  return std::string(segment.substr(start, end - start));
}

bool isSafeGit(std::string_view segment) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < segment.size() && words.size() < 2) {
    while (i < segment.size() && IsAsciiSpace(segment[i])) ++i;
    std::size_t start = i;
    while (i < segment.size() && !IsAsciiSpace(segment[i])) ++i;
    if (i > start) words.push_back(segment.substr(start, i - start));
  }
  return words.size() >= 2 && words[0] == "git" && SafeGitSubcommands().count(words[1]) != 0;
}

BashLevel classifySegment(std::string_view segment) {
  if (AnyMatch(DestructivePatterns(), segment)) return BashDestructive;
  std::string first = firstToken(segment);
  const auto& table = ReadOnlyCommands();
  auto it = table.find(first);
  if (it != table.end() && it->second) return BashSafe;
  if (AnyMatch(MutatingPatterns(), segment)) return BashMutating;
  if (first == "git" && isSafeGit(segment)) return BashSafe;
  return BashMutating;
}

BashLevel ClassifyBash(std::string_view command) { return Classify(command, 0); }

}  // namespace tavrune::policy
