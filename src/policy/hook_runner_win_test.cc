// Hooks run through "cmd /c" on Windows: the context on standard input, the answer read
// from standard output, failures, and a time-out that ends the hook so the next one runs.
#include "policy/hook_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/u8path.h"
#include "platform/test_env.h"

namespace tavrune::policy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// dir_ is built with U8Path so that non-ASCII temporary names survive. Path turns it back into
// text that can be put inside cmd command lines.
class HookWinTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = core::U8Path(testsupport::MakeTempDir("tvr-hooks-win")); }
  void TearDown() override { testsupport::RemoveTempDir(dir_); }

  std::string Path(const std::string& name) const { return core::PathText(dir_ / name); }

  fs::path dir_;
};

TEST_F(HookWinTest, CmdGetsTheContextAndItsAnswerIsRead) {
  HookContext hc;
  hc.event = "PreToolUse";
  hc.tool = "Bash";
  hc.args = core::Json{{"command", "dir"}};
  // more copies standard input to in.json, and "&" then runs echo, which prints the braces and
  // quotes literally as the hook's JSON answer.
  const std::string command = "more > \"" + Path("in.json") +
                              "\" & echo {\"decision\":\"block\",\"message\":\"not now\"}";
  auto resp = policy::Run(core::Background(), command, 10, hc);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Decision, "block");
  EXPECT_EQ(resp->Message, "not now");
  // Only a substring is checked: the first three keys in the order event, tool, args.
  EXPECT_THAT(testsupport::ReadAll(dir_ / "in.json"), HasSubstr(R"("event":"PreToolUse","tool":"Bash","args":{"command":"dir"})"));
}

TEST_F(HookWinTest, FailureNamesTheCommandAndItsExitStatus) {
  // exit /b 3 sets the exit status to 3. Only the prefix of the message is checked, not the
  // non-ASCII stderr text.
  const std::string command = "echo 거절 1>&2 & exit /b 3";
  auto r = policy::Run(core::Background(), command, 10, HookContext{});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("hook \"" + command + "\" failed: exit status 3 (stderr: "));
}

TEST_F(HookWinTest, TimeOutEndsTheHookAndTheNextOneRuns) {
  // ping -n 60 takes about a minute, so the 1-second time-out ends it and the second hook, given
  // 10 seconds, supplies "after".
  auto runner = NewHookRunner({{kHookPreToolUse,
                                {
                                    {"", "ping -n 60 127.0.0.1 > nul", 1},
                                    {"", "echo {\"systemMessage\":\"after\"}", 10},
                                }}});
  auto start = std::chrono::steady_clock::now();
  Response r = runner->Dispatch(core::Background(), kHookPreToolUse, HookContext{});
  EXPECT_EQ(r.SystemMessage, "after");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tavrune::policy
