/*
 * Tests that Registry replaces a tool in place, keeps the order after a removal, lets a looked-up
 * tool outlive its removal, and formats BuildDocs as described in its header.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

namespace tavrune::tools {
namespace {

// Builds a ToolDef with only the fields that these tests read.
ToolDef Tool(std::string name, std::string description, ArgsSchemaList schema = {}) {
  ToolDef def;
  def.Name = std::move(name);
  def.Description = std::move(description);
  def.ArgsSchema = std::move(schema);
  return def;
}

TEST(RegistryTest, AddReplacesInPlaceAndRemoveKeepsOrder) {
  Registry reg;
  reg.Add(Tool("A", "first a"));
  reg.Add(Tool("B", "b"));
  reg.Add(Tool("C", "c"));
  // Re-adding "A" replaces its description but leaves it first and the size at 3.
  reg.Add(Tool("A", "second a"));
  EXPECT_EQ(reg.Size(), 3u);
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_NE(reg.Get("A"), nullptr);
  EXPECT_EQ(reg.Get("A")->Description, "second a");

  // Holding the shared pointer across Remove checks that the tool itself stays alive.
  auto held = reg.Get("B");
  EXPECT_TRUE(reg.Remove("B"));
  EXPECT_FALSE(reg.Remove("B"));
  EXPECT_EQ(reg.Get("B"), nullptr);
  EXPECT_EQ(held->Name, "B");  // a looked-up tool outlives its removal
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"A", "C"}));
  // After B is removed, C's index has shifted, and the lookup must still reach C and not a stale
  // slot.
  ASSERT_NE(reg.Get("C"), nullptr);
  EXPECT_EQ(reg.Get("C")->Description, "c");
  // A tool added after a removal goes to the end.
  reg.Add(Tool("D", "d"));
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_TRUE(reg.Has("D"));
}

TEST(RegistryTest, BuildDocs) {
  // An empty registry produces empty documentation, not a stray blank line.
  EXPECT_EQ(Registry().BuildDocs(), "");
  Registry reg;
  reg.Add(Tool("GitStatus", "Show git status"));
  // A multi-line description is copied as it is, and the arguments are listed in the order given.
  reg.Add(Tool("Read", "Read a file.\nSecond line.", {{"path", "string (required)"}, {"offset", "int"}}));
  EXPECT_EQ(reg.BuildDocs(),
            "## GitStatus\nShow git status\n\n"
            "## Read\nRead a file.\nSecond line.\nArgs:\n  - path: string (required)\n  - offset: int\n\n");
}

}  // namespace
}  // namespace tavrune::tools
