// The sub-agent runner with a real shell child: TaskStop ends the command it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/subagent.h"
#include "agent/temp_workspace.h"
#include "core/strings.h"
#include "llm/context_keys.h"
#include "testing/fake_gateway.h"
#include "tools/context_keys.h"
#include "tools/families.h"
#include "tools/tasks.h"

namespace tavrune::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakeGateway;
using testing::Reply;

Reply Text(const std::string& text, const std::string& match = "") {
  Reply r;
  r.match = match;
  r.chunks = {text};
  return r;
}

std::string CallBlock(const std::string& tool, const core::Json& args) {
  return "```json\n" + core::Json{{"tool", tool}, {"args", args}}.dump() + "\n```";
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

std::string IdIn(const std::string& text) {
  auto at = text.find("task-");
  if (at == std::string::npos) return "";
  return text.substr(at, text.find_first_not_of("task-0123456789", at) - at);
}

class SubAgentPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::BindFamilies();
    InstallSubAgentRunner();
    ASSERT_TRUE(gateway_.Start(0).ok());
  }
  void TearDown() override {
    EXPECT_TRUE(tools::StopBackgroundAgents(std::chrono::seconds(30)));
    gateway_.Stop();
  }
  core::Ctx Ctx(policy::Mode mode = policy::Mode::kDefault) {
    auto ctx = core::WithValue(core::Background(), llm::kCredentialsKey, llm::Credentials{gateway_.url(), "k"});
    ctx = core::WithValue(ctx, llm::kModelKey, std::string("code"));
    return core::WithValue(ctx, tools::modeKeyType, mode);
  }
  std::string AgentTool(const core::Ctx& ctx, const core::Json& args) {
    auto tool = tools::NewBuiltinRegistry()->Get("Agent");
    return tool->Call(ctx, args);
  }

  TempWorkspace ws_;
  FakeGateway gateway_{"k"};
};

TEST_F(SubAgentPosixTest, TaskStopEndsABackgroundAgentAndTheCommandItRuns) {
  const fs::path pid_file = ws_.root() / "child.pid";
  const std::string command = "echo $$ > '" + pid_file.string() + "'; exec sleep 120";
  gateway_.AddReply(Text("실행합니다.\n" + CallBlock("Bash", {{"command", command}, {"timeout", 600}}), "오래 걸리는 일"));
  gateway_.AddReply(Text("중단되었습니다."));

  auto started = std::chrono::steady_clock::now();
  std::string id = IdIn(AgentTool(Ctx(policy::Mode::kBypass), {{"prompt", "오래 걸리는 일"}, {"run_in_background", true}}));
  ASSERT_FALSE(id.empty());
  int pid = 0;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid)));

  EXPECT_EQ(tools::taskStop(core::Background(), {{"id", id}}), "Task " + id + " cancelled");
  ASSERT_TRUE(Eventually([] { return tools::RunningBackgroundAgents() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
  // The shell was killed and reaped with its group.
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_EQ(tools::GetTask(id)->Status, "cancelled");
}

}  // namespace
}  // namespace tavrune::agent
