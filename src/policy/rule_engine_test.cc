/*
 * Exercises the permission engine through NewEngine and Evaluate, and the rule parser and glob
 * translation underneath it. The table test builds a fresh engine per row from a mode and three
 * rule lists, evaluates one tool call, and compares both the decision and the exact reason text.
 * Changing a reason string, or the order in which modes, rules and shell classification are
 * consulted, therefore fails a row. Further tests switch the mode on a live engine, check path
 * rules against many spellings of one file inside a temporary working directory, and check
 * ParseRule's accepted forms and error messages.
 */
#include "policy/rule_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tavrune::policy {
namespace {

using Rules = std::vector<std::string>;

// Each helper builds a ToolMetadata aggregate of a name and two flags. The rows rely on Read,
// ExitPlanMode and WebFetch having the second flag set, and on Bash being the only tool with the
// third flag set.
ToolMetadata Bash() { return {"Bash", false, true}; }
ToolMetadata Write() { return {"Write", false, false}; }
ToolMetadata Read() { return {"Read", true, false}; }
ToolMetadata InsertAfter() { return {"InsertAfter", false, false}; }
ToolMetadata ExitPlanMode() { return {"ExitPlanMode", true, false}; }
ToolMetadata WebFetch() { return {"WebFetch", true, false}; }

// One table row: the mode and the allow, deny and ask lists build the engine, tool and target form
// the call, and decision and reason are the Evaluation expected back; name only labels failures.
struct RuleCase {
  const char* name;
  Mode mode;
  Rules allow, deny, ask;
  ToolMetadata tool;
  std::string target;
  Decision decision;
  std::string reason;
};

// Reasons are compared as exact strings, so rows expecting the same outcome share these constants;
// every row expecting kNoRule also expects Decision::kAsk.
constexpr const char* kDestructive = "destructive bash: explicit allow rule required";
constexpr const char* kNoRule = "no matching rule";

TEST(Evaluate, Table) {
  // One hundred thousand characters sit before "&& rm -rf build" in the "long line" row, so the
  // destructive second command must still be found after a very long first word.
  const std::string long_arg(100000, 'x');
  // Several rows hinge on glob details. "*" becomes [^/]*, so "git *" misses "git add
  // src/main.go". "?" matches one whole character because RE2 matches UTF-8 by default, so a
  // three-byte Korean syllable counts once. "a.b" misses "axb" because the dot is escaped. The
  // full-width look-alike of rm is a different byte sequence. The unparsable "Bash(git *" is
  // dropped, leaving "git status" to the safe classification.
  const RuleCase cases[] = {
      // Modes.
      {"bypass beats deny rules", Mode::kBypass, {}, {"Bash"}, {}, Bash(), "rm -rf /", Decision::kAllow, "bypass mode"},
      {"plan denies writes", Mode::kPlan, {"Write"}, {}, {}, Write(), "a.txt", Decision::kDeny,
       "plan mode: only read-only tools allowed"},
      {"plan lets ExitPlanMode go on", Mode::kPlan, {}, {}, {}, ExitPlanMode(), "", Decision::kAsk, kNoRule},
      {"sandbox refuses Bash", Mode::kSandbox, {"Bash"}, {}, {}, Bash(), "ls", Decision::kDeny,
       "sandbox mode: Bash is not allowed for web users"},
      {"sandbox refuses WebFetch", Mode::kSandbox, {}, {}, {}, WebFetch(), "https://x", Decision::kDeny,
       "sandbox mode: WebFetch is not allowed for web users"},
      {"sandbox has no read-only auto-allow", Mode::kSandbox, {}, {}, {}, Read(), "a", Decision::kAsk, kNoRule},
      {"default allows read-only tools", Mode::kDefault, {}, {}, {"Read"}, Read(), "a", Decision::kAllow,
       "read-only auto-allow"},
      {"acceptEdits allows Write", Mode::kAcceptEdits, {}, {}, {}, Write(), "a", Decision::kAllow, "acceptEdits mode"},
      {"acceptEdits does not allow Bash", Mode::kAcceptEdits, {}, {}, {}, Bash(), "touch x", Decision::kAsk, kNoRule},
      {"acceptEdits still asks for destructive", Mode::kAcceptEdits, {}, {}, {}, Bash(), "rm -rf b", Decision::kAsk,
       kDestructive},

      // Rule syntax and matching.
      {"git * allows git status", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git status", Decision::kAllow,
       "allow rule: Bash(git *)"},
      {"git * stops at a slash", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git add src/main.go",
       Decision::kAsk, kNoRule},
      {"git ** crosses slashes", Mode::kDefault, {"Bash(git **)"}, {}, {}, Bash(), "git add src/main.go",
       Decision::kAllow, "allow rule: Bash(git **)"},
      {"lower-case tool name", Mode::kDefault, {}, {"bash"}, {}, Bash(), "ls", Decision::kDeny, "deny rule: bash"},
      {"broken rule dropped, others apply", Mode::kDefault, {}, {"Bash(git *", "Write"}, {}, Write(), "a",
       Decision::kDeny, "deny rule: Write"},
      {"broken rule matches nothing", Mode::kDefault, {}, {"Bash(git *", "Write"}, {}, Bash(), "git status",
       Decision::kAllow, "bash classified as safe"},
      {"empty parentheses are the bare name", Mode::kDefault, {}, {" Write () "}, {}, Write(), "x",
       Decision::kDeny, "deny rule: Write ()"},
      {"pattern without a tool name", Mode::kDefault, {}, {"(**.env)"}, {}, Read(), "config/.env",
       Decision::kDeny, "deny rule: (**.env)"},
      {"? is one character", Mode::kDefault, {}, {"Read(?.txt)"}, {}, Read(), "가.txt", Decision::kDeny,
       "deny rule: Read(?.txt)"},
      {"regex characters are literal", Mode::kDefault, {}, {"Read(a.b)"}, {}, Read(), "axb", Decision::kAllow,
       "read-only auto-allow"},
      {"InsertAfter has no target", Mode::kDefault, {}, {"InsertAfter(*.go)"}, {}, InsertAfter(), "",
       Decision::kAsk, kNoRule},
      {"bare InsertAfter matches", Mode::kDefault, {}, {"InsertAfter"}, {}, InsertAfter(), "", Decision::kDeny,
       "deny rule: InsertAfter"},
      {"ask rule", Mode::kDefault, {}, {}, {"Write(*.md)"}, Write(), "README.md", Decision::kAsk,
       "ask rule: Write(*.md)"},
      {"deny wins over allow", Mode::kDefault, {"Write"}, {"Write"}, {}, Write(), "a", Decision::kDeny,
       "deny rule: Write"},

      // Destructive commands.
      {"destructive with deny", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "rm -rf build", Decision::kDeny,
       "deny rule: Bash(rm *)"},
      {"destructive with allow", Mode::kDefault, {"Bash(rm *)"}, {}, {}, Bash(), "rm -rf build", Decision::kAllow,
       "allow rule: Bash(rm *)"},
      {"destructive with neither", Mode::kDefault, {}, {}, {}, Bash(), "rm -rf build", Decision::kAsk,
       kDestructive},
      {"safe command", Mode::kDefault, {}, {}, {"Bash"}, Bash(), "ls -la", Decision::kAllow,
       "bash classified as safe"},
      {"mutating command meets the ask rule", Mode::kDefault, {}, {}, {"Bash"}, Bash(), "touch x", Decision::kAsk,
       "ask rule: Bash"},

      // Lines written to slip past an allow rule for one program.
      {"chained after an allowed command", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(),
       "git status && rm -rf build", Decision::kAsk, kDestructive},
      {"every command allowed", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git status && git diff",
       Decision::kAllow, "allow rule: Bash(git *)"},
      {"allowed by two rules", Mode::kDefault, {"Bash(git *)", "Bash(npm test)"}, {}, {}, Bash(),
       "git pull; npm test", Decision::kAllow, "allow rule: Bash(git *)"},
      {"semicolon", Mode::kAcceptEdits, {"Bash(git *)"}, {}, {}, Bash(), "git status; touch x", Decision::kAsk,
       kNoRule},
      {"pipe", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git log | sh", Decision::kAsk, kNoRule},
      {"newline", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git status\nrm -rf build", Decision::kAsk,
       kDestructive},
      {"single ampersand", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git status & rm -rf build",
       Decision::kAsk, kDestructive},
      {"command substitution", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git log $(rm -rf build)",
       Decision::kAsk, kDestructive},
      {"backquotes", Mode::kAcceptEdits, {"Bash(git *)"}, {}, {}, Bash(), "git log `touch x`", Decision::kAsk,
       kNoRule},
      {"subshell", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git status (rm -rf build)", Decision::kAsk,
       kDestructive},
      {"script for another shell", Mode::kDefault, {"Bash(bash *)"}, {}, {}, Bash(), "bash -c 'rm -rf build'",
       Decision::kAsk, kDestructive},
      {"quoted separators are data", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git log '; rm -rf x'",
       Decision::kAllow, "allow rule: Bash(git *)"},
      {"long line", Mode::kDefault, {"Bash(git *)"}, {}, {}, Bash(), "git log " + long_arg + " && rm -rf build",
       Decision::kAsk, kDestructive},

      // Lines written to slip past a deny rule.
      {"deny after a harmless command", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "ls && rm -rf build",
       Decision::kDeny, "deny rule: Bash(rm *)"},
      {"deny behind a pipe", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "echo ok | rm x", Decision::kDeny,
       "deny rule: Bash(rm *)"},
      {"deny behind sudo", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "sudo -u root rm x", Decision::kDeny,
       "deny rule: Bash(rm *)"},
      {"deny behind an environment prefix", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "FOO=1 rm x",
       Decision::kDeny, "deny rule: Bash(rm *)"},
      {"deny behind env", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "env -i rm x", Decision::kDeny,
       "deny rule: Bash(rm *)"},
      {"deny with a quoted name", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "'r'm x", Decision::kDeny,
       "deny rule: Bash(rm *)"},
      {"deny with a backslash", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "\\rm x", Decision::kDeny,
       "deny rule: Bash(rm *)"},
      {"deny inside a substitution", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "echo \"$(rm x)\"",
       Decision::kDeny, "deny rule: Bash(rm *)"},
      {"deny inside sh -c", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "sh -c 'rm x'", Decision::kDeny,
       "deny rule: Bash(rm *)"},
      {"ask inside a chain", Mode::kDefault, {}, {}, {"Bash(npm publish*)"}, Bash(), "npm test && npm publish",
       Decision::kAsk, "ask rule: Bash(npm publish*)"},
      {"a look-alike is another program", Mode::kDefault, {}, {"Bash(rm *)"}, {}, Bash(), "ｒｍ x", Decision::kAsk,
       kNoRule},
  };
  // A new engine per row keeps each row's rules and mode out of every other row.
  for (const auto& c : cases) {
    auto engine = NewEngine(c.allow, c.deny, c.ask, c.mode);
    Evaluation ev = engine->Evaluate(c.tool, c.target);
    EXPECT_EQ(ev.decision, c.decision) << c.name << ": " << ev.reason;
    EXPECT_EQ(ev.reason, c.reason) << c.name;
  }
}

// The mode is read on every call, so SetMode on an existing engine changes the next Evaluate. With
// no rules, Write is asked in default mode, denied in plan mode, and asked again once default is
// restored.
TEST(Evaluate, PlanModeToolsSwitchTheMode) {
  auto engine = NewEngine({}, {}, {}, Mode::kDefault);
  EXPECT_EQ(engine->Evaluate(Write(), "a").reason, kNoRule);
  engine->SetMode(Mode::kPlan);
  EXPECT_EQ(engine->GetMode(), Mode::kPlan);
  EXPECT_EQ(engine->Evaluate(Write(), "a").decision, Decision::kDeny);
  engine->SetMode(Mode::kDefault);
  EXPECT_EQ(engine->Evaluate(Write(), "a").decision, Decision::kAsk);
}

// Path rules meet the file, not the text: cleaned, made absolute, links resolved.
TEST(Evaluate, PathRulesMatchEverySpellingOfTheFile) {
  namespace fs = std::filesystem;
  // A random suffix gives each run its own directory under the system temp path; the files below
  // give the deny rules a real target and a symbolic link pointing to it.
  const fs::path dir = fs::temp_directory_path() / ("tvr-rule-paths-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "src");
  std::ofstream(dir / "id.key") << "k";
  std::error_code link_ec;
  // The error_code overload reports failure instead of throwing, since creating links may not be
  // permitted on every system; the link checks below run only when it worked.
  fs::create_symlink(dir / "id.key", dir / "src" / "notes.txt", link_ec);
  const fs::path saved = fs::current_path();
  // Relative targets such as ".env" and "id.key" resolve against the process's working directory,
  // so it is switched into the temp directory and restored at the end.
  fs::current_path(dir);

  auto engine = NewEngine({"Write(src/**)"}, {"Read(/etc/**)", "Read(**/.env)", "Read(**/*.key)"}, {},
                          Mode::kDefault);
  const char* denied[] = {"/etc/hostname", "//etc/hostname", "/tmp/../etc/hostname", "/etc/./hostname",
                          ".env",          "./.env",         "src/../.env",          "id.key"};
  for (const char* p : denied) EXPECT_EQ(engine->Evaluate(Read(), p).decision, Decision::kDeny) << p;
  EXPECT_EQ(engine->Evaluate(Read(), "src/main.go").decision, Decision::kAllow);
  // An allow rule needs the cleaned path: "src/../../x" lies outside src.
  EXPECT_EQ(engine->Evaluate(Write(), "src/a.go").decision, Decision::kAllow);
  EXPECT_EQ(engine->Evaluate(Write(), "./src//a.go").decision, Decision::kAllow);
  EXPECT_EQ(engine->Evaluate(Write(), "src/../../x").reason, kNoRule);
  if (!link_ec) {
    // A link in src to a denied file is denied, and an allow rule does not reach through it.
    EXPECT_EQ(engine->Evaluate(Read(), "src/notes.txt").decision, Decision::kDeny);
    EXPECT_EQ(engine->Evaluate(Write(), "src/notes.txt").reason, kNoRule);
  }
  // EXPECT failures do not abort the test, so the working directory is restored and the tree
  // deleted even when a check above failed.
  fs::current_path(saved);
  fs::remove_all(dir);
}

TEST(ParseRule, FormsAndErrors) {
  // Surrounding spaces are trimmed and the trimmed text becomes raw, which String returns; a rule
  // without parentheses has no regex and matches any target.
  auto bare = ParseRule("  Bash  ");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->ToolName, "Bash");
  EXPECT_EQ(bare->String(), "Bash");
  EXPECT_EQ(bare->regex, nullptr);

  auto star = ParseRule("Bash(*)");
  ASSERT_TRUE(star.ok());
  // "*" alone is never compiled, so regex stays null and the rule also matches targets containing
  // "/". The tool name is compared ignoring ASCII case.
  EXPECT_EQ(star->regex, nullptr);
  EXPECT_TRUE(star->Matches("bash", "anything/at all"));

  // The pattern runs from the first "(" to the final ")", so the inner brackets stay in it and are
  // escaped as literals.
  auto nested = ParseRule("Bash(echo (a))");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->Pattern, "echo (a)");
  EXPECT_TRUE(nested->Matches("Bash", "echo (a)"));

  auto empty = ParseRule("   ");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty rule");

  auto open = ParseRule("Bash(git *");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().message(), "rule \"Bash(git *\" missing closing paren");

  auto bad_utf8 = ParseRule("Read(\xff)");
  ASSERT_FALSE(bad_utf8.ok());
  // Only the start of the message is fixed, because the rest is RE2's own error text. rfind at
  // position 0 is a prefix test, and the quoted rule shows the invalid byte as an escape.
  EXPECT_EQ(bad_utf8.error().message().rfind("rule \"Read(\\xff)\": ", 0), 0u) << bad_utf8.error().message();

  // "" and "Bash(" fail to parse and are dropped, leaving Read and Write(*.md).
  EXPECT_EQ(ParseRules({"Read", "", "Bash(", "Write(*.md)"}).size(), 2u);
  // Worked translation: "**" becomes ".*", "*" becomes "[^/]*" and "?" becomes "."; ".", "[" and
  // "]" are backslash-escaped, and the whole is anchored between "^" and "$".
  EXPECT_EQ(globToRegexp("a**b*c?.[x]"), "^a.*b[^/]*c.\\.\\[x\\]$");
}

}  // namespace
}  // namespace tavrune::policy
