// The round loop's use of routing, the system prompt and the budget, end to end against
// the fake gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/graph.h"
#include "agent/prompt.h"
#include "agent/temp_workspace.h"
#include "core/strings.h"
#include "llm/context_keys.h"
#include "testing/fake_gateway.h"

namespace tavrune::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tavrune::testing::FakeGateway;
using tavrune::testing::Reply;

// The fake gateway, the workspace sign-in and the per-run credentials all use this one key, so
// they agree with each other.
constexpr char kLoopKey[] = "sk-loop";

// Builds a reply that the fake gateway streams back as a single chunk.
Reply Answer(std::string text) {
  Reply r;
  r.chunks = {std::move(text)};
  return r;
}

class LoopBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test when the gateway cannot start, so no test runs without a
    // gateway.
    ASSERT_TRUE(gw_.Start().ok());
    ws_.SignIn(gw_.url(), kLoopKey);
  }
  // Gives the run gateway credentials through the context and collects every event RunGraph emits,
  // in the order they arrive. The events are read only after RunGraph returns.
  std::vector<Event> Run(const std::string& request, Session& session) {
    core::Ctx ctx = core::WithValue(core::Background(), llm::kCredentialsKey, llm::Credentials{gw_.url(), kLoopKey});
    std::vector<Event> events;
    std::mutex mu;
    RunGraph(ctx, request, session, [&](const Event& ev) {
      // The lock serialises pushes in case the callback is called from more than one thread.
      std::lock_guard lock(mu);
      events.push_back(ev);
    });
    return events;
  }

  TempWorkspace ws_;
  FakeGateway gw_{kLoopKey};
};

// The first reply names a tool that does not exist, so the loop goes on to a second round. That
// round's plain answer ends the run, which gives exactly two thinking events.
TEST_F(LoopBudgetTest, ThinkingCarriesTheRoutedCategoriesAndThePromptLeads) {
  gw_.AddReply(Answer("```json\n{\"tool\": \"NoSuchTool\", \"args\": {}}\n```"));
  gw_.AddReply(Answer("상태를 확인했습니다."));
  Session session;
  auto events = Run("git 상태 확인", session);
  std::vector<core::Json> thinking;
  for (const auto& ev : events) {
    if (ev.Type == events::kThinking) thinking.push_back(ev.Data);
  }
  ASSERT_EQ(thinking.size(), 2u);
  for (std::size_t i = 0; i < thinking.size(); ++i) {
    // Each round reports the categories routed from a git request, and rounds are counted from 1.
    EXPECT_EQ(thinking[i]["categories"], (core::Json{"file", "exec", "git"}));
    EXPECT_EQ(thinking[i]["round"], i + 1);
  }

  // The first message of what the gateway got is the full prompt for this request.
  auto reqs = gw_.ChatRequests();
  ASSERT_FALSE(reqs.empty());
  auto body = core::ParseJson(reqs[0].body).value();
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_THAT(prompt, StartsWith("You are Tavrune, a coding agent that runs in the terminal"));
  // The Current State line is there because SetUp signed the workspace in.
  EXPECT_THAT(prompt, HasSubstr("\n# Current State\n" + std::string(kSignedInLine) + "\n"));
  // The GitStatus section appears because git was routed; WebFetch is absent because no web
  // category was routed.
  EXPECT_THAT(prompt, HasSubstr("\n## GitStatus\n"));
  EXPECT_THAT(prompt, Not(HasSubstr("\n## WebFetch\n")));
  EXPECT_THAT(prompt, HasSubstr("\n[실행 환경]\n"));
}

// Three summary replies are queued, each matched by the summary prompt's text. The 20000-character
// tool reply pushes the session past its budget after round 1, and the final plain answer ends the
// run.
TEST_F(LoopBudgetTest, ToolRoundOverBudgetIsSummarised) {
  for (int i = 0; i < 3; ++i) {
    Reply summary = Answer("이전 대화에서 오래된 파일들을 검토했습니다.");
    summary.match = "Summarize the following conversation turns";
    gw_.AddReply(summary);
  }
  gw_.AddReply(Answer(std::string(20000, 'w') + "\n```json\n{\"tool\": \"NoSuchTool\", \"args\": {}}\n```"));
  gw_.AddReply(Answer("정리를 마쳤습니다."));

  Session session;
  session.SetTokenBudget(30000);  // above the small default, so the run keeps it
  session.AddSystem("old prompt");
  // Forty turns of about 4000 characters each, roughly 160000 characters, alternate user and
  // assistant starting with user. This is far over the 30000-token budget.
  for (int i = 0; i < 40; ++i) {
    std::string text = core::Sprintf("old turn %d ", i) + std::string(4000, 'o');
    i % 2 ? session.AddAssistant(text) : session.AddUser(text);
  }
  Run("정리해줘", session);

  // The summary request went to the gateway with the dropped turns in it.
  std::vector<std::string> summary_prompts;
  for (const auto& r : gw_.ChatRequests()) {
    auto body = core::ParseJson(r.body).value();
    // Summary requests are sent without streaming, which is how they are told apart from round
    // requests.
    if (body["stream"] == false) summary_prompts.push_back(body["messages"][0]["content"]);
  }
  ASSERT_FALSE(summary_prompts.empty());
  EXPECT_THAT(summary_prompts[0], StartsWith("Summarize the following conversation turns in 2-3 concise sentences."));
  EXPECT_THAT(summary_prompts[0], HasSubstr(": old turn "));

  // One summary stands in the conversation, right after the system messages, and the
  // conversation is within its budget.
  int summaries = 0;
  for (const auto& m : session.Messages) {
    if (core::StartsWith(m.content, "[이전 대화 요약]")) {
      ++summaries;
      EXPECT_EQ(m.role, "system");
      EXPECT_EQ(m.content, "[이전 대화 요약]\n이전 대화에서 오래된 파일들을 검토했습니다.");
    }
  }
  EXPECT_EQ(summaries, 1);
  // Allows 100 tokens of slack over the budget.
  EXPECT_LE(session.EstimateTokens(), session.TokenBudget() + 100);
  EXPECT_EQ(session.LastAssistant(), "정리를 마쳤습니다.");
  // The "old prompt" system message no longer leads; the run put the full prompt first.
  EXPECT_THAT(session.Messages[0].content, StartsWith("You are Tavrune"));
}

}  // namespace
}  // namespace tavrune::agent
