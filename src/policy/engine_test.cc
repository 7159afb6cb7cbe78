/*
 * Checks that TargetForTool picks each tool's own argument and that AsksUser flags only Asks that
 * come from ask rules or destructive commands.
 */
#include "policy/engine.h"

#include <gtest/gtest.h>

namespace tavrune::policy {
namespace {

TEST(TargetForToolTest, PicksTheToolsArgument) {
  // One object carries every key, so each tool must pick its own; content is read by none of the
  // listed tools.
  const core::Json args = {{"path", "a.go"},   {"pattern", "*.md"}, {"command", "ls"},
                           {"url", "http://x"}, {"query", "q"},      {"content", "c"}};
  // Tool names match exactly: the lowercase read, an mcp-style name and an unlisted tool all yield
  // an empty target.
  const std::pair<const char*, const char*> cases[] = {
      {"Read", "a.go"},  {"Write", "a.go"},       {"Edit", "a.go"},     {"Glob", "*.md"},
      {"Grep", "*.md"},  {"Bash", "ls"},          {"WebFetch", "http://x"}, {"WebSearch", "q"},
      {"InsertAfter", ""}, {"mcp__s__read", ""},  {"read", ""},
  };
  for (const auto& [tool, want] : cases) EXPECT_EQ(TargetForTool(tool, args), want) << tool;
  EXPECT_EQ(TargetForTool("Bash", {{"command", 5}}), "5");
  EXPECT_EQ(TargetForTool("Bash", core::Json::object()), "");
}

TEST(AsksUserTest, OnlyAskRulesAndDestructiveCommandsAsk) {
  EXPECT_TRUE(AsksUser({Decision::kAsk, "ask rule: Write(*.go)"}));
  EXPECT_TRUE(AsksUser({Decision::kAsk, "destructive bash: explicit allow rule required"}));
  EXPECT_FALSE(AsksUser({Decision::kAsk, "no matching rule"}));
  EXPECT_FALSE(AsksUser({Decision::kAllow, "ask rule: Write"}));
  EXPECT_FALSE(AsksUser({Decision::kDeny, "deny rule: Bash"}));
  // The default mode's text is "default", although its enumerator is named kSandbox.
  EXPECT_EQ(ModeString(Mode::kSandbox), "default");
  EXPECT_EQ(ModeString(Mode::kAcceptEdits), "acceptEdits");
}

}  // namespace
}  // namespace tavrune::policy
