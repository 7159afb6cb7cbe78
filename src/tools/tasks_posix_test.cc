// Task tool cases that need POSIX facilities: the TZ variable and a shell child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/process.h"
#include "platform/test_env.h"
#include "tools/tasks.h"
#include "tools/test_helpers.h"

namespace tavrune::tools {
namespace {

using testhelp::IdIn;
using testsupport::Eventually;


TEST(TaskToolsTest, TimesAreRfc3339WithTheLocalOffset) {
  // Saves TZ and whether it was set at all, because setting an empty TZ is not the same as leaving
  // it unset; the zone is process-wide and must be restored.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  auto t = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // POSIX TZ offsets count west as positive; a zero offset must be written as "Z", not "+00:00".
  EXPECT_EQ(FormatTaskTime(t), "2023-11-14T22:13:20Z");
  ::setenv("TZ", "KST-9", 1);
  ::tzset();
  // "KST-9" is nine hours east, so 22:13:20 rolls over to 07:13:20 on the next day.
  EXPECT_EQ(FormatTaskTime(t), "2023-11-15T07:13:20+09:00");
  ::setenv("TZ", "NST3:30", 1);
  ::tzset();
  // A half-hour zone checks the minutes of the offset: 22:13:20 minus 3:30 is 18:43:20, written
  // -03:30.
  EXPECT_EQ(FormatTaskTime(t), "2023-11-14T18:43:20-03:30");
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

class BackgroundAgentPosixTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stops any agent still running, so a shell child or thread cannot outlive this test.
    EXPECT_TRUE(StopBackgroundAgents(std::chrono::seconds(20)));
    SetAgentRunner(nullptr);
  }
};

TEST_F(BackgroundAgentPosixTest, TaskStopCancelsTheAgentAndItsChildProcesses) {
  std::atomic<bool> child_started{false};
  SetAgentRunner([&](const core::Ctx& ctx, const std::string&, std::int64_t) {
    platform::ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", "sleep 120"};
    // This is set just before Run, so the wait below shows the runner has reached the child
    // launch.
    child_started = true;
    auto res = platform::Run(ctx, spec);
    if (!res.ok()) return "run failed: " + res.error().message();
    return std::string(res->cancelled ? "child killed" : "child finished");
  });
  auto started = std::chrono::steady_clock::now();
  // The runner's child takes far longer than any wait in this test, so only cancellation can end
  // it.
  std::string id = IdIn(runAgent(core::Background(), Args{{"prompt", "오래 걸림"}, {"run_in_background", true}}));
  ASSERT_TRUE(Eventually([&] { return child_started.load(); }));
  EXPECT_EQ(RunningBackgroundAgents(), 1u);

  // Stopping cancels the agent's context; Run then ends the shell child instead of waiting for it.
  EXPECT_EQ(taskStop(core::Background(), Args{{"id", id}}), "Task " + id + " cancelled");
  ASSERT_TRUE(Eventually([&] { return RunningBackgroundAgents() == 0; }));
  // Far less than the child's 120 s: the child was killed, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The output is polled for rather than assumed to be stored when the running count reaches zero.
  ASSERT_TRUE(Eventually([&] { return !GetTask(id)->Output.empty(); }));
  EXPECT_EQ(GetTask(id)->Output, "child killed");
  // The runner's text is still recorded, but the status stays cancelled rather than moving to
  // completed.
  EXPECT_EQ(GetTask(id)->Status, "cancelled");  // stopped tasks stay cancelled
}

}  // namespace
}  // namespace tavrune::tools
