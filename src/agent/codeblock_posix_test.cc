// Code-block fallback cases that need symbolic links.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/codeblock.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/test_tree.h"

namespace tavrune::agent {
namespace {

namespace fs = std::filesystem;

// Builds n lines of line, each ending in a newline, so CodeLines(20) has 20 lines.
std::string CodeLines(int n, const std::string& line = "x = 1") {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

class ForceWritePosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tree_.root());
    fs::create_directories(root_ / "work");
  }
  // Sets up the registry plus a cwd value pointing at work/, so names resolve inside work/.
  core::Ctx SandboxCtx() {
    auto ctx = core::WithValue(core::Background(), tools::registryKeyType, tools::NewBuiltinRegistry());
    return core::WithValue(ctx, tools::cwdKeyType, (root_ / "work").string());
  }

  tools::testing::TempTree tree_;
  fs::path root_;
};

// script.py is a link to a missing file, so the python block skips it and gets script-2.py. The
// unlabelled block wants output.txt, but it and output-2.txt to output-99.txt all exist, so that
// block is dropped and only one call is made.
TEST_F(ForceWritePosixTest, ADanglingLinkCountsAsTakenAndNoFreeNameMeansNoWrite) {
  fs::create_symlink(root_ / "elsewhere.py", root_ / "work" / "script.py");
  for (int d = 2; d <= 99; ++d) std::ofstream(root_ / "work" / ("output-" + std::to_string(d) + ".txt")) << d;
  std::ofstream(root_ / "work" / "output.txt") << "keep";

  auto ctx = SandboxCtx();
  std::vector<std::vector<ToolCall>> dispatched;
  DispatchFunc dispatch = [&](const std::vector<ToolCall>& calls) {
    dispatched.push_back(calls);
    return std::vector<CallResult>(calls.size());
  };
  std::vector<CodeBlock> blocks = {{"python", CodeLines(20), 20}, {"", CodeLines(20, "plain"), 20}};
  EXPECT_EQ(forceWriteFromBlocks(ctx, blocks, dispatch, ""), 1);
  ASSERT_EQ(dispatched.size(), 1u);
  ASSERT_EQ(dispatched[0].size(), 1u);
  EXPECT_EQ(dispatched[0][0].Tool, "Write");
  EXPECT_EQ(dispatched[0][0].Args["path"], "script-2.py");
  // The stub dispatcher writes nothing, so the link's target must still be absent.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.py"));
}

}  // namespace
}  // namespace tavrune::agent
