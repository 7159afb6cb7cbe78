// The sub-agent runner with a real shell child: TaskStop ends the command it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/subagent.h"
#include "agent/subagent_fixture.h"
#include "agent/temp_workspace.h"
#include "core/strings.h"
#include "llm/context_keys.h"
#include "testing/fake_gateway.h"
#include "tools/context_keys.h"
#include "tools/families.h"
#include "tools/tasks.h"

namespace tavrune::agent {
namespace {

using namespace subagent_test;  // the fixture and its helpers

class SubAgentPosixTest : public SubAgentFixture {};

TEST_F(SubAgentPosixTest, TaskStopEndsABackgroundAgentAndTheCommandItRuns) {
  const fs::path pid_file = ws_.root() / "child.pid";
  // The shell writes its own pid, then exec keeps that pid for sleep, so the file names the very
  // process the Bash call runs.
  const std::string command = "echo $$ > '" + pid_file.string() + "'; exec sleep 120";
  gateway_.AddReply(Text("실행합니다.\n" + CallBlock("Bash", {{"command", command}, {"timeout", 600}}), "오래 걸리는 일"));
  gateway_.AddReply(Text("중단되었습니다."));

  auto started = std::chrono::steady_clock::now();
  // With run_in_background the tool returns a notice at once, and IdIn pulls the task id out of
  // it.
  std::string id = IdIn(AgentTool(Ctx(policy::Mode::kBypass), {{"prompt", "오래 걸리는 일"}, {"run_in_background", true}}));
  ASSERT_FALSE(id.empty());
  int pid = 0;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  // Relies on /proc, so the child must be alive before the stop is tested.
  ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid)));

  EXPECT_EQ(tools::taskStop(core::Background(), {{"id", id}}), "Task " + id + " cancelled");
  ASSERT_TRUE(Eventually([] { return tools::RunningBackgroundAgents() == 0; }));
  // Far below both the 120 s sleep and the 600 s timeout, so the agent's end must come from
  // TaskStop, not from the command finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
  // The shell was killed and reaped with its group.
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  // The stopped task keeps the status "cancelled" rather than completing.
  EXPECT_EQ(tools::GetTask(id)->Status, "cancelled");
}

}  // namespace
}  // namespace tavrune::agent
