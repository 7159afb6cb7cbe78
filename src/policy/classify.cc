/*
 * Sorts a shell command line into BashSafe, BashMutating or BashDestructive, keeping the worst
 * level found. ClassifyBash enters Classify, which tries two whole-text patterns and then judges
 * the text twice. The first pass splits the text on separators and scores each piece with
 * classifySegment: the destructive patterns, the read-only first-word table, the mutating patterns
 * and the safe git subcommands. The second pass parses it with ParseShell and walks each simple
 * command through CommandLevel and ProgramLevel, which add option-aware checks, find -exec, inner
 * scripts and wrappers, recursing at most kMaxScriptDepth deep. Levels are merged with std::max,
 * so a later check can only raise the result; the pattern tables are built once, on first use.
 */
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
  // Latin-1 makes each byte one character, so a byte that is not valid UTF-8 cannot stop a match;
  // compile errors are not logged.
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  Patterns out;
  // Patterns keep the order of the list, which the index constants below depend on.
  for (const char* src : sources) out.push_back(std::make_unique<re2::RE2>(src, opts));
  return out;
}

// A match anywhere in a segment makes it BashDestructive. Most patterns start with (?:^|[;&|\s]),
// so the program name must open the text or follow a separator or blank: "sudo rm -rf /" matches
// through the space before rm, while "farm -rf" does not.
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
  // The list holds 21 patterns, counted from 0; the download-into-shell pattern sits at 16 and the
  // fork bomb at 17.
  return kPatterns;
}

// The two destructive patterns that need a "|" or ";" inside the match; segments never
// hold one, so they are also tried on the whole command.
constexpr std::size_t kDownloadIntoShell = 16;
// Both indices count positions in the list above, so adding a pattern before them shifts what they
// point at.
constexpr std::size_t kForkBomb = 17;

// classifySegment consults this table only when the first word is not a true entry of the
// read-only table. The last two entries catch output redirection to a target that does not start
// with "/", so "> /dev/null" is not matched but "> out.txt" is.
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
  // The entries flagged false (git, python, node, go) are found but not trusted, so
  // classifySegment goes on to the mutating patterns and the git check.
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

// Used two ways: isSafeGit lets "git log ..." segments pass, and ReadOnlyMisuse sends these
// subcommands to GitMisuse, which catches the writing uses, such as "git branch newname".
const std::set<std::string, std::less<>>& SafeGitSubcommands() {
  static const std::set<std::string, std::less<>> kSet = {
      "log",      "tag",      "diff",     "grep",     "show",     "blame",    "reflog",
      "remote",   "status",   "branch",   "config",   "ls-tree",  "rev-list", "cat-file",
      "shortlog", "describe", "worktree", "ls-files", "rev-parse"};
  return kSet;
}

// PartialMatch finds a pattern anywhere in the text; the loop stops at the first hit and an empty
// table gives false.
bool AnyMatch(const Patterns& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (re2::RE2::PartialMatch(text, *p)) return true;
  }
  return false;
}

// Only the six ASCII blanks count, matching the byte-by-byte reading of commands.
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Commands nested in strings (sh -c, eval, env -S) and wrappers are followed this deep.
constexpr int kMaxScriptDepth = 6;

// Forward declarations: Classify, ProgramLevel and the helpers they call recurse into each other
// through env -S, find -exec, inner scripts and wrappers.
BashLevel Classify(std::string_view command, int depth);
BashLevel ProgramLevel(const std::vector<ShellField>& fields, int depth);

// "-rf" and "-5" are clusters; "-" and "--force" are not.
bool IsShortCluster(const std::string& a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }
// Letters are searched from index 1, so ClusterHas("-rf", "rRf") is true and the leading dash is
// never compared.
bool ClusterHas(const std::string& a, std::string_view letters) {
  return IsShortCluster(a) && a.find_first_of(letters, 1) != std::string::npos;
}
// Whether `a` names the long option `name` ("--output") as GNU getopt (and git) read it:
// the whole name or any prefix of it, alone or with "=value". A prefix that several
// options share is an error to the program, so taking it for this one costs nothing.
bool LongOpt(const std::string& a, std::string_view name) {
  // Example: "--out=x" against "--output" gives given "--out", length 5, and "--output" starts
  // with it, so true. "--" alone fails the size test, and "--=x" gives a two-character given,
  // which fails the second test.
  if (a.size() < 3 || a[0] != '-' || a[1] != '-') return false;
  std::string_view given = std::string_view(a).substr(0, a.find('='));
  return given.size() > 2 && core::StartsWith(name, given);
}

// Field and text vectors stay parallel, so an index into one is valid in the other.
std::vector<std::string> TextsOf(const std::vector<ShellField>& fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.text);
  return out;
}

// Words joined for the pattern tables: a word with blanks or shell syntax in it is shown
// in single quotes, as one word.
std::string JoinWords(const std::vector<std::string>& words, std::size_t from = 0) {
  // Example: {"echo", "a b"} becomes "echo 'a b'", and an empty word becomes "''". A word is
  // marked plain only if it contains none of the listed blanks or shell characters.
  std::string out;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    const std::string& w = words[k];
    bool plain = !w.empty() && w.find_first_of(" \t\r\n;&|<>()$`\"'\\") == std::string::npos;
    out += plain ? w : "'" + w + "'";
  }
  return out;
}

// File-name pattern matching (*, ?, [...]) for a program named by a pattern.
bool GlobMatches(std::string_view pat, std::string_view name) {
  // Recursive matcher: an empty pattern matches only an empty name, and every other pattern
  // character must consume at least one name character, except '*'.
  if (pat.empty()) return name.empty();
  if (pat[0] == '*') {
    // '*' tries every suffix, the empty one included: "mk*" against "mkfs.ext4" succeeds when the
    // rest of the pattern is empty and the suffix is empty too.
    for (std::size_t k = 0; k <= name.size(); ++k) {
      if (GlobMatches(pat.substr(1), name.substr(k))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pat[0] == '?') return GlobMatches(pat.substr(1), name.substr(1));
  if (pat[0] == '[') {
    // The search starts at index 2 so that a ']' right after '[' (as in "[]a]") is a member of the
    // set. Without a closing ']', '[' falls through and is compared as a literal character below.
    std::size_t close = pat.find(']', 2);
    if (close != std::string_view::npos) {
      std::string_view set = pat.substr(1, close - 1);
      bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
      if (negate) set.remove_prefix(1);
      bool hit = false;
      for (std::size_t k = 0; k < set.size(); ++k) {
        // "a-z" is read as a range only when a character follows the '-', so a trailing "a-" is
        // two literal members.
        if (k + 2 < set.size() && set[k + 1] == '-') {
          hit = hit || (name[0] >= set[k] && name[0] <= set[k + 2]);
          k += 2;
        } else {
          hit = hit || name[0] == set[k];
        }
      }
      // hit != negate: a plain set needs a member to match, a negated one needs none to.
      return hit != negate && GlobMatches(pat.substr(close + 1), name.substr(1));
    }
  }
  // Any other character, including an unclosed '[', must equal the name's first character.
  return pat[0] == name[0] && GlobMatches(pat.substr(1), name.substr(1));
}

// The programs a pattern in the program's place is tried against: every name the tables
// and checks below treat specially.
const std::vector<std::string>& KnownPrograms() {
  // Only these names are tried when the program is a pattern, so a pattern matching none of them
  // keeps the base level that ProgramLevel starts from.
  static const std::vector<std::string> kNames = {
      "rm",   "rmdir",  "unlink", "shred",   "chmod",    "chown",   "chgrp",  "dd",       "mkfs",  "mkfs.ext4",
      "fdisk", "parted", "gdisk", "git",     "find",     "shutdown", "reboot", "halt",    "poweroff", "systemctl",
      "kill", "killall", "mv",    "cp",      "touch",    "mkdir",   "sh",     "bash",     "zsh",   "dash",
      "ksh",  "env",    "sudo",   "xargs",   "eval",     "truncate", "tee",   "curl",     "wget",  "python",
      "perl", "node",   "ruby",   "format",  "docker",   "kubectl", "terraform"};
  return kNames;
}

// Programs of the read-only table whose options write files or run programs: an unknown
// or pattern argument may turn into one of those options.
bool OptionSensitive(const std::string& prog) {
  // For these programs ReadOnlyMisuse treats any argument from an expansion or a pattern as
  // possibly one of the dangerous options.
  static const std::set<std::string, std::less<>> kSet = {"find", "fd",   "fdfind", "rg",   "env",  "date", "hostname",
                                                          "history", "less", "man", "info", "file", "git",  "printf"};
  return kSet.count(prog) != 0;
}

// git branch / git tag: listing is fine, a name without the list flag creates, and every
// option outside the listing ones may change refs.
BashLevel GitRefListing(const std::vector<std::string>& args, std::string_view safe_short,
                        const std::set<std::string>& safe_long, const std::set<std::string>& list_flags) {
  // These options take a value, which is skipped so that it is not counted as a ref name. "git
  // branch --contains abc" gives no positional word, hence Safe; "git branch feature" gives one
  // with no list flag, hence Mutating; "git branch -l 'f*'" is listing, hence Safe.
  static const std::set<std::string> kValueOpts = {"--contains", "--no-contains", "--merged", "--no-merged",
                                                   "--points-at", "--sort",       "--format", "--color",
                                                   "--column",   "--abbrev"};
  bool listing = false;
  int positional = 0;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") {
      // Every word after "--" is a positional name.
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
      // The whole word is compared, so a safe long option given with "=value" is not found and the
      // command counts as Mutating, as does any option outside the set, such as "--delete".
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
  // Names without a list flag create or change refs; with one, they are only filters for the
  // listing.
  return positional > 0 && !listing ? BashMutating : BashSafe;
}

// Option words are skipped, plus the next word after one in value_opts; after "--" the following
// word is returned, or "" if none. The callers here pass no value_opts, so each option skips only
// itself.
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
  // Checked for every safe subcommand, by prefix: "git diff --out=patch" counts as writing a file.
  for (const auto& a : args) {
    if (LongOpt(a, "--output")) return BashMutating;  // diff, log, show: output into a file
  }
  if (sub == "branch") {
    static const std::set<std::string> kLong = {"--list", "--all", "--remotes", "--verbose", "--show-current",
                                                "--ignore-case", "--no-color", "--no-column", "--no-abbrev",
                                                "--omit-empty", "--quiet"};
    // Short options allowed: a, r, v, l, i, q; only -l and --list mark listing.
    return GitRefListing(args, "arvliq", kLong, {"-l", "--list"});
  }
  if (sub == "tag") {
    static const std::set<std::string> kLong = {"--list", "--ignore-case", "--no-column", "--omit-empty",
                                                "--verify"};
    // For tag, -v and --verify also count as listing, so "git tag -v v1" verifies rather than
    // creates.
    return GitRefListing(args, "lniv", kLong, {"-l", "--list", "-v", "--verify"});
  }
  if (sub == "remote") {
    // The first word that is not -v or --verbose decides: "show" and "get-url" read, anything else
    // (add, set-url, another option) counts as Mutating. No arguments lists the remotes.
    for (const auto& a : args) {
      if (a == "-v" || a == "--verbose") continue;
      return a == "show" || a == "get-url" ? BashSafe : BashMutating;
    }
    return BashSafe;
  }
  if (sub == "config") {
    static const std::vector<std::string_view> kWriting = {"--unset",          "--unset-all",      "--add",
                                                           "--replace-all",    "--rename-section", "--remove-section",
                                                           "--edit"};
    static const std::set<std::string> kReading = {"--get",       "--get-all",       "--get-regexp", "--get-urlmatch",
                                                   "--get-color", "--get-colorbool", "-l",           "--list"};
    static const std::set<std::string> kValueOpts = {"-f", "--file", "--blob", "--type", "--default", "--comment"};
    // reading becomes true on any read flag; positional collects the non-option words, keys and
    // values alike.
    bool reading = false;
    std::vector<std::string> positional;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& a = args[k];
      std::string name = a.substr(0, a.find('='));
      for (std::string_view w : kWriting) {
        // Matched by prefix, so "--unset" also covers abbreviations such as "--un".
        if (LongOpt(a, w)) return BashMutating;
      }
      // A short cluster holding 'e' opens the editor on the config file.
      if (ClusterHas(a, "e")) return BashMutating;
      if (kReading.count(name) != 0) reading = true;
      if (core::StartsWith(a, "-")) {
        // A value option given as its own word consumes the next word, so "-f path" does not make
        // path positional; "--file=path" is a single word and skips nothing.
        if (kValueOpts.count(a) != 0) ++k;
        continue;
      }
      positional.push_back(a);
    }
    if (!positional.empty()) {
      const std::string& first = positional.front();
      // The subcommand form ("git config get user.name") is decided by its first word.
      if (first == "get" || first == "list") return BashSafe;
      if (first == "set" || first == "unset" || first == "edit" || first == "rename-section" ||
          first == "remove-section") {
        return BashMutating;
      }
    }
    // Without a read flag, one positional word is a key being read and two are key and value being
    // set: "git config user.name" is Safe, "git config user.name Bob" is Mutating.
    return reading || positional.size() <= 1 ? BashSafe : BashMutating;
  }
  if (sub == "worktree") {
    std::string first = FirstPositional(args);
    // No subcommand or "list" only shows the worktrees; add, remove, prune and the rest change
    // them.
    return first.empty() || first == "list" ? BashSafe : BashMutating;
  }
  if (sub == "reflog") {
    std::string first = FirstPositional(args);
    // Only these reflog subcommands delete entries; show and the default listing read.
    return first == "expire" || first == "delete" || first == "drop" ? BashMutating : BashSafe;
  }
  if (sub == "grep") {
    for (const auto& a : args) {
      // -O or --open-files-in-pager runs a pager program on the matching files.
      if (LongOpt(a, "--open-files-in-pager") || ClusterHas(a, "O")) return BashMutating;
    }
  }
  return BashSafe;
}

// env: options, assignments, then the command it runs (or none: it prints).
BashLevel EnvLevel(const std::vector<ShellField>& fields, const std::vector<std::string>& w, int depth) {
  // env -S splits its string into words; the string plus the words after it are classified as one
  // command line, never below Mutating. Example: "env -S 'rm -rf' x" classifies "rm -rf x", which
  // is BashDestructive.
  auto split_string = [&](const std::string& value, std::size_t rest) {
    // The string is split into the command line to run, followed by the remaining words.
    return std::max(BashMutating, Classify(value + " " + JoinWords(w, rest), depth + 1));
  };
  bool changes = false;
  // Index 0 is env itself; the loop leaves k at the first word of the command to run.
  std::size_t k = 1;
  for (; k < w.size(); ++k) {
    const std::string& a = w[k];
    // These only change how the environment is printed.
    if (a == "-0" || a == "--null") continue;
    if (a == "--") {
      ++k;
      break;
    }
    if (core::StartsWith(a, "--")) {
      std::size_t eq = a.find('=');
      if (LongOpt(a, "--split-string")) {
        if (eq != std::string::npos) return split_string(a.substr(eq + 1), k + 1);
        return split_string(k + 1 < w.size() ? w[k + 1] : "", k + 2);
      }
      changes = true;
      // --unset NAME and --chdir DIR without "=" take the next word as their value.
      if (eq == std::string::npos && (LongOpt(a, "--unset") || LongOpt(a, "--chdir"))) ++k;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      changes = true;
      // A cluster of letters; S, u and C take the rest of the word or the next word.
      for (std::size_t c = 1; c < a.size(); ++c) {
        char o = a[c];
        if (o == 'S') {
          if (c + 1 < a.size()) return split_string(a.substr(c + 1), k + 1);
          return split_string(k + 1 < w.size() ? w[k + 1] : "", k + 2);
        }
        if (o == 'u' || o == 'C') {
          // When the letter ends the word its value is the next word; otherwise it is the rest of
          // this word. Either way the cluster scan stops here.
          if (c + 1 == a.size()) ++k;
          break;
        }
      }
      continue;
    }
    // "-" starts from an empty environment and NAME=VALUE sets a variable; both change what the
    // command sees.
    if (a == "-" || IsShellAssignment(a)) {
      changes = true;
      continue;
    }
    break;
  }
  if (k >= w.size()) return BashSafe;  // prints the environment
  // fields and w are parallel, so the same k starts the command in both.
  BashLevel rest = ProgramLevel(std::vector<ShellField>(fields.begin() + static_cast<std::ptrdiff_t>(k), fields.end()),
                                depth + 1);
  // A changed environment can alter what any program does, so it lifts the result to at least
  // Mutating.
  return changes ? std::max(BashMutating, rest) : rest;
}

// A program of the read-only table used with options that write files or run other
// programs.
BashLevel ReadOnlyMisuse(const std::vector<ShellField>& fields, const std::vector<std::string>& words, int depth) {
  // ProgramLevel has already replaced words[0] by its base name and rejected empty input.
  const std::string& prog = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };

  if (OptionSensitive(prog)) {
    // Any argument from an expansion or a pattern makes an option-sensitive program Mutating,
    // since its value might be "-delete" or "--exec".
    for (std::size_t k = 1; k < fields.size(); ++k) {
      if (fields[k].unknown || fields[k].glob) return BashMutating;
    }
  }
  if (prog == "find") {
    static const std::set<std::string> kActions = {"-delete", "-exec",    "-execdir", "-ok",   "-okdir",
                                                   "-fprint", "-fprint0", "-fprintf", "-fls"};
    // Actions are matched as whole words, as find reads them.
    return any([](const std::string& a) { return kActions.count(a) != 0; }) ? BashMutating : BashSafe;
  }
  if (prog == "fd" || prog == "fdfind") {
    return any([](const std::string& a) {
             // -x and -X run a command for the results.
             return LongOpt(a, "--exec") || LongOpt(a, "--exec-batch") || ClusterHas(a, "xX");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "rg") {
    // --pre runs a preprocessor program on each file.
    return any([](const std::string& a) { return LongOpt(a, "--pre"); }) ? BashMutating : BashSafe;
  }
  if (prog == "printf") {
    // printf -v NAME assigns a variable: a subscript in NAME is evaluated (and may run a
    // command), and the value may change what later commands do (PATH).
    return !args.empty() && core::StartsWith(args[0], "-v") ? BashMutating : BashSafe;
  }
  if (prog == "env") return EnvLevel(fields, words, depth);
  if (prog == "date") {
    // These options take the next word as a value, so "date -d tomorrow" skips "tomorrow" instead
    // of reading it as a time to set.
    static const std::set<std::string> kValueOpts = {"-d", "--date", "-f", "--file", "-r", "--reference"};
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& a = args[k];
      if (kValueOpts.count(a) != 0) {
        ++k;
        continue;
      }
      if (LongOpt(a, "--set")) return BashMutating;
      if (IsShortCluster(a)) {
        char first = a[1];
        // The value is attached ("-dnow"), so the rest of the cluster is not read as letters.
        if (first == 'd' || first == 'f' || first == 'r' || first == 'I') continue;  // value attached
        // -s sets the clock.
        if (a.find('s') != std::string::npos) return BashMutating;
        continue;
      }
      if (!core::StartsWith(a, "+") && !core::StartsWith(a, "--")) return BashMutating;  // date MMDDhhmm...
    }
    return BashSafe;
  }
  if (prog == "hostname") {
    return any([](const std::string& a) {
             // A non-option word or the -F/--file and -b/--boot options set the host name.
             return !core::StartsWith(a, "-") || LongOpt(a, "--file") || LongOpt(a, "--boot") ||
                    ClusterHas(a, "Fb");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "history") {
    // Every option counts as Mutating, since options such as -c and -w clear the history or write
    // it to a file.
    return any([](const std::string& a) { return core::StartsWith(a, "-"); }) ? BashMutating : BashSafe;
  }
  if (prog == "less") {
    return any([](const std::string& a) {
             // -o and -O write a log file, and a "+" command holding "!" or "|" runs a shell
             // command.
             return LongOpt(a, "--log-file") || LongOpt(a, "--LOG-FILE") || ClusterHas(a, "oO") ||
                    (core::StartsWith(a, "+") && a.find_first_of("!|") != std::string::npos);
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "man") {
    return any([](const std::string& a) {
             // -P names a pager program to run, and -H a browser.
             return LongOpt(a, "--pager") || LongOpt(a, "--html") || ClusterHas(a, "PH");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "info") {
    return any([](const std::string& a) {
             // -o writes the output to a file, and --dribble records keystrokes to a file.
             return LongOpt(a, "--output") || LongOpt(a, "--dribble") || ClusterHas(a, "o");
           })
               ? BashMutating
               : BashSafe;
  }
  if (prog == "file") {
    // -C compiles a magic file, which writes a file.
    return any([](const std::string& a) { return LongOpt(a, "--compile") || ClusterHas(a, "C"); }) ? BashMutating
                                                                                                    : BashSafe;
  }
  // Only reached when the subcommand is the second word; global options before it leave this to
  // the other checks.
  if (prog == "git" && words.size() >= 2 && SafeGitSubcommands().count(words[1]) != 0) {
    return GitMisuse(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
  }
  return BashSafe;
}

// git subcommands that throw work away, whatever option spelling or global options are
// used: reset --hard, clean -f, push --force (or +ref), checkout/restore of paths,
// filter-branch.
BashLevel GitDestructive(const std::vector<std::string>& w) {
  // Global options are skipped, with their values where the word is one of these, to find the
  // subcommand: "git -C repo reset --hard" reaches "reset". "--git-dir=x" is one word and skips
  // only itself.
  static const std::set<std::string> kGlobalWithValue = {"-C",          "-c",          "--git-dir", "--work-tree",
                                                         "--namespace", "--exec-path", "--config-env",
                                                         "--super-prefix", "--attr-source", "--list-cmds"};
  std::size_t k = 1;
  while (k < w.size() && core::StartsWith(w[k], "-")) {
    if (kGlobalWithValue.count(w[k]) != 0) ++k;
    ++k;
  }
  // Options alone name no subcommand and so throw nothing away.
  if (k >= w.size()) return BashSafe;
  const std::string& sub = w[k];
  std::vector<std::string> args(w.begin() + static_cast<std::ptrdiff_t>(k) + 1, w.end());
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  if (sub == "filter-branch" || sub == "filter-repo") return BashDestructive;
  if (sub == "reset") {
    // By prefix, so an abbreviation such as "--ha" counts as --hard.
    return any([](const std::string& a) { return LongOpt(a, "--hard"); }) ? BashDestructive : BashSafe;
  }
  if (sub == "clean") {
    return any([](const std::string& a) { return ClusterHas(a, "f") || LongOpt(a, "--force"); }) ? BashDestructive
                                                                                                  : BashSafe;
  }
  if (sub == "push") {
    return any([](const std::string& a) {
             // A "+" in front of a refspec forces that one ref.
             return ClusterHas(a, "f") || LongOpt(a, "--force") || LongOpt(a, "--force-with-lease") ||
                    core::StartsWith(a, "+");
           })
               ? BashDestructive
               : BashSafe;
  }
  if (sub == "checkout") {
    // Paths (after "--", or ".") are overwritten from the index, losing their changes.
    for (std::size_t j = 0; j < args.size(); ++j) {
      const std::string& a = args[j];
      // "--" followed by a path, ".", "./..." or a force flag overwrites working-tree files.
      if ((a == "--" && j + 1 < args.size()) || a == "." || core::StartsWith(a, "./") || ClusterHas(a, "f") ||
          LongOpt(a, "--force")) {
        return BashDestructive;
      }
    }
    return BashSafe;
  }
  if (sub == "restore") {
    bool staged = any([](const std::string& a) { return LongOpt(a, "--staged") || ClusterHas(a, "S"); });
    bool worktree = any([](const std::string& a) { return LongOpt(a, "--worktree") || ClusterHas(a, "W"); });
    // --staged alone only resets the index; the default or --worktree overwrites working files.
    return staged && !worktree ? BashSafe : BashDestructive;
  }
  return BashSafe;
}

// Programs that delete or strip access from many files at once, by their options.
BashLevel DestructiveUse(const std::vector<ShellField>& fields, const std::vector<std::string>& w) {
  // fields and w are parallel, so fields[k] carries the flags of the word w[k].
  const std::string& prog = w[0];
  if (prog == "rm") {
    bool options = true;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::string& a = w[k];
      // After "--", words such as "-rf" are file names, not options, but the pattern check below
      // still applies.
      if (options && a == "--") {
        options = false;
        continue;
      }
      if (options && (ClusterHas(a, "rRf") || LongOpt(a, "--recursive") || LongOpt(a, "--force"))) {
        return BashDestructive;
      }
      // "rm *.log" removes however many files the pattern matches, so it counts as destructive
      // without any option.
      if (fields[k].glob) return BashDestructive;  // every file the pattern matches
    }
    return BashSafe;
  }
  if (prog == "chmod" || prog == "chown" || prog == "chgrp") {
    for (const auto& a : w) {
      // Options are read up to "--"; the program's own name is never a cluster, so starting at
      // index 0 is harmless.
      if (a == "--") break;
      if (ClusterHas(a, "R") || LongOpt(a, "--recursive")) return BashDestructive;
    }
    return BashSafe;
  }
  if (prog == "find") {
    // Only the exact word "-delete" counts, as find reads it.
    return std::find(w.begin(), w.end(), "-delete") != w.end() ? BashDestructive : BashSafe;
  }
  if (prog == "git") return GitDestructive(w);
  return BashSafe;
}

// find -exec COMMAND ... ; (and -execdir, -ok, -okdir): the commands it runs.
BashLevel FindExecLevel(const std::vector<ShellField>& fields, const std::vector<std::string>& w, int depth) {
  // Each -exec group runs from the word after the action up to ";" or "+" (or to the end if
  // neither appears) and counts as at least Mutating. Example: "find . -exec rm -rf {} ;" gives
  // the inner command "rm -rf {}", which is BashDestructive.
  BashLevel level = BashSafe;
  for (std::size_t k = 1; k < w.size(); ++k) {
    if (w[k] != "-exec" && w[k] != "-execdir" && w[k] != "-ok" && w[k] != "-okdir") continue;
    std::size_t end = k + 1;
    while (end < w.size() && w[end] != ";" && w[end] != "+") ++end;
    std::vector<ShellField> inner(fields.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                  fields.begin() + static_cast<std::ptrdiff_t>(end));
    level = std::max({level, BashMutating, ProgramLevel(inner, depth + 1)});
    k = end;
  }
  return level;
}

// A program and its arguments, after expansion and leading assignments.
BashLevel ProgramLevel(const std::vector<ShellField>& fields, int depth) {
  // No program: nothing runs. Beyond the depth limit the command is given Mutating without further
  // checks.
  if (fields.empty()) return BashSafe;
  if (depth > kMaxScriptDepth) return BashMutating;
  std::vector<std::string> w = TextsOf(fields);
  // The program comes from an expansion, as in "$CMD arg"; its words still go through
  // classifySegment, so a destructive pattern in them still counts.
  if (fields[0].unknown) {
    // Which program runs is not known here: never read-only.
    return std::max(BashMutating, classifySegment(JoinWords(w)));
  }
  if (fields[0].glob) {
    // A pattern in the program's place runs whatever file it matches: the worst of the
    // programs it may name.
    BashLevel level = BashMutating;
    // The base name of the pattern is matched against each known name, keeping the other fields
    // and their flags: "/bin/r?" matches "rm" and gets rm's checks.
    std::string pattern = ProgramBaseName(w[0]);
    for (const auto& name : KnownPrograms()) {
      if (!GlobMatches(pattern, name)) continue;
      std::vector<ShellField> named = fields;
      named[0] = ShellField{name};
      level = std::max(level, ProgramLevel(named, depth + 1));
    }
    return level;
  }
  // A path is judged by its base name, so "/usr/bin/find" gets every find check.
  w[0] = ProgramBaseName(w[0]);
  BashLevel level = classifySegment(JoinWords(w));
  // Nothing ranks above destructive, so the other checks are skipped.
  if (level == BashDestructive) return level;
  level = std::max(level, ReadOnlyMisuse(fields, w, depth));
  level = std::max(level, DestructiveUse(fields, w));
  if (w[0] == "find") level = std::max(level, FindExecLevel(fields, w, depth));
  // Text run by sh -c, eval and the like is classified as a command line of its own, one level
  // deeper and never below Mutating.
  if (auto script = InnerScript(w)) level = std::max({level, BashMutating, Classify(*script, depth + 1)});
  // Wrappers (sudo, nohup, xargs, ...): the program they run, by its own rules.
  std::vector<std::string> inner = StripWrappers(w);
  if (inner.size() < w.size() && !inner.empty()) {
    // The last inner.size() fields are taken, so the wrapped command keeps its glob and unknown
    // flags.
    std::vector<ShellField> rest(fields.end() - static_cast<std::ptrdiff_t>(inner.size()), fields.end());
    level = std::max(level, ProgramLevel(rest, depth + 1));
  }
  return level;
}

// One simple command: leading assignments, then the program.
BashLevel CommandLevel(const ShellCommand& cmd, int depth) {
  std::vector<ShellField> fields = cmd.Fields();
  std::size_t k = 0;
  while (k < fields.size() && IsShellAssignment(fields[k].text)) ++k;
  // With no fields the loop above did nothing and nothing runs.
  if (fields.empty()) return BashSafe;
  // An assignment changes the shell (PATH) or the program's environment (LD_PRELOAD).
  BashLevel level = k > 0 ? BashMutating : BashSafe;
  // If every field is an assignment, prog is empty, ProgramLevel gives Safe, and the result is the
  // Mutating from the assignments.
  std::vector<ShellField> prog(fields.begin() + static_cast<std::ptrdiff_t>(k), fields.end());
  return std::max(level, ProgramLevel(prog, depth));
}

// Every command the shell would run, read with quotes, expansions and redirections.
BashLevel ShellLevel(std::string_view command, int depth) {
  // Text the parser could not finish, or that it marks as evaluating, starts at Mutating.
  ShellParse parse = ParseShell(command);
  BashLevel level = parse.complete && !parse.evaluates ? BashSafe : BashMutating;
  for (const auto& cmd : parse.commands) {
    for (const auto& r : cmd.redirects) {
      // A redirect that writes a file counts even for a command with no words, such as "> out".
      if (r.WritesFile()) level = std::max(level, BashMutating);
    }
    if (cmd.words.empty()) continue;
    level = std::max(level, CommandLevel(cmd, depth));
    // The highest level is reached, so later commands cannot change the result.
    if (level == BashDestructive) break;
  }
  return level;
}

// Blank text is Safe; deeper than the limit is Mutating without looking.
BashLevel Classify(std::string_view command, int depth) {
  std::string_view trimmed = core::TrimSpace(command);
  if (trimmed.empty()) return BashSafe;
  if (depth > kMaxScriptDepth) return BashMutating;
  const Patterns& destructive = DestructivePatterns();
  // Both patterns need "|" or ";" inside the match, which splitting would remove, so they run on
  // the whole text first.
  if (re2::RE2::PartialMatch(trimmed, *destructive[kDownloadIntoShell]) ||
      re2::RE2::PartialMatch(trimmed, *destructive[kForkBomb])) {
    return BashDestructive;
  }
  BashLevel level = BashSafe;
  // The crude split judges each piece by patterns alone; ShellLevel below judges the same text
  // through the parser, and the worse of the two wins.
  for (const auto& segment : splitChain(trimmed)) {
    std::string_view seg = core::TrimSpace(segment);
    if (seg.empty()) continue;
    level = std::max(level, classifySegment(seg));
    if (level == BashDestructive) return level;
  }
  return std::max(level, ShellLevel(trimmed, depth));
}

}  // namespace

// Separators are replaced by a NUL byte in this order; "||" goes before "|" so "a||b" gives one
// boundary, not an empty piece. Quotes are not read: "echo 'a;b'" splits into "echo 'a" and "b'".
// A NUL already in the command also becomes a boundary.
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
  // The length 1 is needed: a bare "\0" would be read as a C string and give an empty separator.
  return core::Split(s, std::string_view("\0", 1));
}

// Only spaces and tabs are skipped; "  ls -l" gives "ls", and blank input gives "".
std::string firstToken(std::string_view segment) {
  std::size_t start = 0;
  while (start < segment.size() && (segment[start] == ' ' || segment[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < segment.size() && segment[end] != ' ' && segment[end] != '\t') ++end;
  return std::string(segment.substr(start, end - start));
}

// Only the first two blank-separated words are read: "git  log -p" is Safe here whatever follows.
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

// Destructive patterns are tried first, so a read-only first word cannot hide them.
BashLevel classifySegment(std::string_view segment) {
  if (AnyMatch(DestructivePatterns(), segment)) return BashDestructive;
  // A program named by its path is looked up by its name: /usr/bin/ls is ls.
  std::string first = ProgramBaseName(firstToken(segment));
  const auto& table = ReadOnlyCommands();
  auto it = table.find(first);
  // A read-only first word returns Safe before the mutating table is tried; a redirection in such
  // a segment is left to ShellLevel's redirect check. Entries flagged false fall through.
  if (it != table.end() && it->second) return BashSafe;
  if (AnyMatch(MutatingPatterns(), segment)) return BashMutating;
  // Reached only when no mutating pattern matched, so "git log" passes but "git push" has already
  // returned.
  if (first == "git" && isSafeGit(segment)) return BashSafe;
  // An unknown program is never read-only.
  return BashMutating;
}

// Public entry: classification starts at depth 0.
BashLevel ClassifyBash(std::string_view command) { return Classify(command, 0); }

}  // namespace tavrune::policy
