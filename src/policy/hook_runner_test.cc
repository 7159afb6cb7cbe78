// What a hook sends and how its answer is read: the context as JSON, the output forms and
// the matcher patterns. Running hooks through the shell is in hook_runner_posix_test.cc
// and hook_runner_win_test.cc.
#include "policy/hook_runner.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace tavrune::policy {
namespace {

// An args value that is an empty object counts as empty and is left out, while failed true is
// written. timestamp and cwd appear even as empty strings.
TEST(HookContextJson, EmptyFieldsAreLeftOut) {
  HookContext hc;
  hc.event = "PostToolUse";
  hc.tool = "Read";
  hc.args = core::Json::object();
  hc.result = "ok";
  hc.failed = true;
  EXPECT_EQ(core::Dump(HookContextToJson(hc)),
            R"({"event":"PostToolUse","tool":"Read","result":"ok","failed":true,"timestamp":"","cwd":""})");
  HookContext start;
  start.event = "SessionStart";
  start.prompt = "요청";
  EXPECT_EQ(core::Dump(HookContextToJson(start)),
            R"({"event":"SessionStart","prompt":"요청","timestamp":"","cwd":""})");
}

TEST(HookOutput, Forms) {
  // cont, decision, system and message are the expected response fields, and has_input says
  // whether UpdatedInput should be non-null.
  struct Case {
    std::string out;
    bool cont;
    std::string decision, system, message;
    bool has_input;
  };
  // Whitespace alone counts as empty, and "{}" gives Continue false. A null updatedInput counts as
  // none, and "Decision" in capitals is still read. A wrongly typed value, trailing text or a
  // non-object leaves the whole output as the system message. The trailing newline of "just
  // text\n" is trimmed.
  const Case cases[] = {
      {"", true, "", "", "", false},
      {"  \n\t", true, "", "", "", false},
      {"just text\n", true, "", "just text", "", false},
      {R"({"continue":true})", true, "", "", "", false},
      {R"({})", false, "", "", "", false},
      {R"({"continue":true,"updatedInput":{"a":1}})", true, "", "", "", true},
      {R"({"continue":true,"updatedInput":null})", true, "", "", "", false},
      {R"({"Decision":"approve","continue":true})", true, "approve", "", "", false},
      // Not a response: kept as text.
      {R"({"continue":"yes"})", true, "", R"({"continue":"yes"})", "", false},
      {R"({"updatedInput":[1]})", true, "", R"({"updatedInput":[1]})", "", false},
      {R"({"decision":"block"} trailing)", true, "", R"({"decision":"block"} trailing)", "", false},
      {"{not json", true, "", "{not json", "", false},
      {R"(["decision"])", true, "", R"(["decision"])", "", false},
  };
  for (const auto& c : cases) {
    Response r = ParseHookOutput(c.out);
    EXPECT_EQ(r.Continue, c.cont) << c.out;
    EXPECT_EQ(r.Decision, c.decision) << c.out;
    EXPECT_EQ(r.SystemMessage, c.system) << c.out;
    EXPECT_EQ(r.Message, c.message) << c.out;
    EXPECT_EQ(!r.UpdatedInput.is_null(), c.has_input) << c.out;
  }
}

TEST(HookPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"Bash", "Bash", true},          {"Bash", "bash", false},        {"Web*", "WebFetch", true},
      {"Web*", "Read", false},         {"*", "mcp__s__t", true},       {"?ead", "Read", true},
      {"[RW]*", "Write", true},        {"[^RW]*", "Write", false},     {"[a-z]ash", "bash", true},
      {"mcp__*__read", "mcp__x__read", true}, {"*Edit", "MultiEdit", true}, {"a/*", "a/b/c", false},
      {"[", "[", false},               {"\\*", "*", true},             {"Bash\\", "Bash", false},
      {"??", "가나", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchHookPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

}  // namespace
}  // namespace tavrune::policy
