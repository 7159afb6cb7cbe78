/*
 * Tests the sub-agent runner against the fake gateway. It checks a direct runAgentTask call, the
 * depth limit when going through the Agent tool, and a background agent whose result is read back
 * through the task tools. Each test's scripted replies decide what the sub-agent says and which
 * tools it calls.
 */
#include "agent/subagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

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

class SubAgentTest : public SubAgentFixture {};

TEST_F(SubAgentTest, OneRoundAnswerComesBackFromStreamAndDone) {
  gateway_.AddReply(Text("하위 작업 결과입니다."));
  // The one reply comes back twice, from the stream event and from the done event, joined by a
  // blank line.
  EXPECT_EQ(runAgentTask(Ctx(), "README를 요약해", 1), "하위 작업 결과입니다.\n\n하위 작업 결과입니다.");
  auto chats = gateway_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  auto messages = core::Json::parse(chats[0].body)["messages"];
  // Only the new system prompt and the task: the sub-agent's request carries no history from
  // another conversation.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["content"], "README를 요약해");
}

TEST_F(SubAgentTest, NestingStopsAtTheThirdLevel) {
  // The parent run is at depth 2: its sub-agent runs at depth 3 and may not start another.
  gateway_.AddReply(Text("더 나눕니다.\n" + CallBlock("Agent", {{"prompt", "손자 작업"}, {"description", "손자"}})));
  gateway_.AddReply(Text("직접 처리했습니다."));
  // Depth 2 in the context means the Agent tool runs the child at depth 3, and the child's own
  // Agent call is refused.
  auto ctx = core::WithValue(Ctx(), tools::agentDepthKey, std::int64_t{2});
  std::string out = AgentTool(ctx, {{"prompt", "자식 작업"}});
  EXPECT_THAT(out, HasSubstr("직접 처리했습니다."));
  auto chats = gateway_.ChatRequests();
  // The child's first turn, then its turn after the refused call; the refusal came back as a tool
  // result and is the last message of that turn.
  ASSERT_EQ(chats.size(), 2u);
  auto messages = core::Json::parse(chats[1].body)["messages"];
  EXPECT_EQ(messages.back()["content"], "[Tool: Agent]\nError: maximum agent recursion depth (3) reached");
}

TEST_F(SubAgentTest, BackgroundResultIsReachableThroughTheTaskTools) {
  gateway_.AddReply(Text("배경에서 끝냈습니다.", "배경 조사"));
  std::string notice = AgentTool(Ctx(), {{"prompt", "배경 조사"}, {"description", "조사"}, {"run_in_background", true}});
  std::string id = IdIn(notice);
  ASSERT_FALSE(id.empty()) << notice;
  // Read repeatedly by Eventually while the task finishes in the background.
  auto status = [&] { return tools::GetTask(id)->Status; };
  ASSERT_TRUE(Eventually([&] { return status() == "completed"; }));
  auto bg = core::Background();
  // taskOutput gives the same doubled text that runAgentTask returns for a one-round answer.
  EXPECT_EQ(tools::taskOutput(bg, {{"id", id}}), "배경에서 끝냈습니다.\n\n배경에서 끝냈습니다.");
  EXPECT_THAT(tools::taskGet(bg, {{"id", id}}), HasSubstr("Status: completed"));
}

}  // namespace
}  // namespace tavrune::agent
