/*
 * Exercises the task tools and the Agent tool by calling their handler functions directly and
 * checking the exact result texts. The task store is process-wide, so each test reads task ids out
 * of the results with IdIn instead of expecting fixed numbers. Agent tests install a fake runner;
 * the fixture's TearDown stops every background agent and clears the runner so no thread or runner
 * carries into the next test. Background cases hold the runner on a mutex and condition variable,
 * then poll the store with Eventually until the result lands.
 */
#include "tools/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/test_env.h"
#include "policy/rule_engine.h"
#include "testing/regex_matchers.h"
#include "tools/context_keys.h"
#include "tools/test_helpers.h"

namespace tavrune::tools {
namespace {

using ::testing::HasSubstr;
using tavrune::testing::FullyMatches;

using testhelp::IdIn;
using testsupport::Eventually;


// Unknown ids give "" rather than touching an empty optional, so a missing task fails the
// comparison instead of crashing.
std::string Status(const std::string& id) {
  auto t = GetTask(id);
  return t ? t->Status : "";
}

TEST(TaskToolsTest, CreateGetUpdateListOutputStop) {
  const auto bg = core::Background();
  // A description alone is refused: the title is the one required argument.
  EXPECT_EQ(taskCreate(bg, Args{{"description", "x"}}), "Error: title is required");
  std::string created = taskCreate(bg, Args{{"title", "빌드 고치기"}, {"description", "링크 오류"}});
  std::string id = IdIn(created);
  // Asserted, since every later lookup in this test uses this id.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(created, "Task created: 빌드 고치기 (id: " + id + ")");

  // The creation time changes on each run, so only its shape is matched; the offset is either Z or
  // ±hh:mm, as FormatTaskTime writes it.
  EXPECT_THAT(taskGet(bg, Args{{"id", id}}),
              FullyMatches("ID: " + id +
                           "\nTitle: 빌드 고치기\nStatus: pending\nCreated: "
                           "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"
                           "\nDescription: 링크 오류"));

  // Argument and lookup errors are the same for every tool that takes an id.
  for (auto fn : {taskGet, taskUpdate, taskOutput, taskStop}) {
    // Each of these four handlers rejects a missing id with the same text.
    EXPECT_EQ(fn(bg, Args::object()), "Error: id is required");
    // The id is assumed to be absent from the shared store, which holds only the few tasks these
    // tests create.
    EXPECT_EQ(fn(bg, Args{{"id", "task-999999"}}), "Error: task 'task-999999' not found");
  }

  // A wrong status changes nothing, not even the title given with it.
  EXPECT_EQ(taskUpdate(bg, Args{{"id", id}, {"status", "done"}, {"title", "새 제목"}}),
            "Error: invalid status 'done'; use pending, in_progress, completed, or cancelled");
  // The status is checked before any field is applied, so the title given alongside the bad status
  // was not stored.
  EXPECT_EQ(GetTask(id)->Title, "빌드 고치기");
  EXPECT_EQ(Status(id), "pending");
  // An update with only an id changes no fields and says so.
  EXPECT_EQ(taskUpdate(bg, Args{{"id", id}}), "No changes applied");
  // The reply always names the status, even when only the title changed.
  EXPECT_EQ(taskUpdate(bg, Args{{"id", id}, {"title", "새 제목"}}), "Task " + id + " updated: status=pending");
  EXPECT_EQ(taskUpdate(bg, Args{{"id", id}, {"status", "in_progress"}}), "Task " + id + " updated: status=in_progress");

  // A list line has the form "[status] title — id".
  EXPECT_THAT(taskList(bg, Args{{"status", "in_progress"}}), HasSubstr("[in_progress] 새 제목 — " + id));
  // An unknown status filter matches nothing and gives the empty-list text, not an error.
  EXPECT_EQ(taskList(bg, Args{{"status", "no-such-status"}}), "No tasks found.");

  EXPECT_EQ(taskOutput(bg, Args{{"id", id}}), "Task " + id + " has no output yet (status: in_progress)");
  EXPECT_EQ(taskStop(bg, Args{{"id", id}}), "Task " + id + " cancelled");
  // A second stop does not fail; it reports the status the task already has.
  EXPECT_EQ(taskStop(bg, Args{{"id", id}}), "Task " + id + " is already cancelled");

  std::string done_id = IdIn(taskCreate(bg, Args{{"title", "끝난 일"}}));
  taskUpdate(bg, Args{{"id", done_id}, {"status", "completed"}});
  // Stopping a completed task leaves it completed.
  EXPECT_EQ(taskStop(bg, Args{{"id", done_id}}), "Task " + done_id + " is already completed");

  // Listing keeps creation order.
  std::string all = taskList(bg, Args::object());
  // The first task's id appears before the second's, which shows creation order.
  EXPECT_LT(all.find(id), all.find(done_id));
}

// Each test installs the runner it needs.
class AgentToolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A generous budget lets threads from a slow test end before the next test begins.
    EXPECT_TRUE(StopBackgroundAgents(std::chrono::seconds(20)));
    SetAgentRunner(nullptr);
  }
};

TEST_F(AgentToolTest, ArgumentsRunnerAndDepth) {
  SetAgentRunner(nullptr);
  // With no runner registered, the tool refuses before it reads the prompt.
  EXPECT_EQ(runAgent(core::Background(), Args{{"prompt", "x"}}), "Error: agent runner not registered");
  EXPECT_FALSE(HasAgentRunner());

  std::int64_t seen_arg = -1;
  std::int64_t seen_ctx = -1;
  // Records the depth twice, from the argument and from the context key, so the test can check
  // that both agree.
  SetAgentRunner([&](const core::Ctx& ctx, const std::string& prompt, std::int64_t depth) {
    seen_arg = depth;
    seen_ctx = ctx->ValueOr(agentDepthKey, std::int64_t{-1});
    return prompt == "빈 답" ? std::string() : "sub: " + prompt;
  });
  EXPECT_EQ(runAgent(core::Background(), Args{{"description", "d"}}), "Error: prompt is required");
  EXPECT_EQ(runAgent(core::Background(), Args{{"prompt", "조사해"}}), "sub: 조사해");
  // A top-level call has no depth in its context, so the nested agent runs at level 1.
  EXPECT_EQ(seen_arg, 1);
  EXPECT_EQ(seen_ctx, 1);
  // An empty answer from the runner is replaced with a fixed placeholder text.
  EXPECT_EQ(runAgent(core::Background(), Args{{"prompt", "빈 답"}}), "(agent returned no output)");

  // Depth 2 runs one more level; depth 3 is refused before the runner is called.
  auto at = [](std::int64_t d) { return core::WithValue(core::Background(), agentDepthKey, d); };
  // From depth 2 the nested agent runs at 3, which equals kMaxAgentDepth and is still allowed.
  EXPECT_EQ(runAgent(at(2), Args{{"prompt", "p"}}), "sub: p");
  EXPECT_EQ(seen_ctx, 3);
  seen_ctx = -1;
  // From depth 3 the nested agent would be at 4, so the call is refused; seen_ctx still being -1
  // shows the runner never ran.
  EXPECT_EQ(runAgent(at(3), Args{{"prompt", "p"}}), "Error: maximum agent recursion depth (3) reached");
  EXPECT_EQ(seen_ctx, -1);
  // "run_in_background" counts only as a JSON true: a string runs in the foreground.
  EXPECT_EQ(runAgent(core::Background(), Args{{"prompt", "fg"}, {"run_in_background", "true"}}), "sub: fg");
}

TEST_F(AgentToolTest, ASubAgentGetsTheCallersCurrentPermissionMode) {
  // It starts at a mode the test never expects, so the check fails if the runner is not called.
  policy::Mode seen = policy::Mode::kBypass;
  SetAgentRunner([&](const core::Ctx& ctx, const std::string&, std::int64_t) {
    seen = ModeFrom(ctx);
    return std::string("ok");
  });
  // The engine now holds plan mode while the context's own mode value still says default; the
  // runner seeing plan shows that the engine's current mode is what reaches the sub-agent.
  std::shared_ptr<policy::Engine> engine = policy::NewEngine({}, {}, {}, policy::Mode::kDefault);
  engine->SetMode(policy::Mode::kPlan);  // the run called EnterPlanMode
  auto ctx = core::WithValue(core::WithValue(core::Background(), modeKeyType, policy::Mode::kDefault), engineKeyType,
                             engine);
  runAgent(ctx, Args{{"prompt", "고쳐줘"}});
  EXPECT_EQ(seen, policy::Mode::kPlan);
}

TEST_F(AgentToolTest, BackgroundResultLandsInTheTaskAndOutlivesTheCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The runner blocks until release, so the task can be inspected while it is still in progress.
  SetAgentRunner([&](const core::Ctx& ctx, const std::string& prompt, std::int64_t depth) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    // The call that started the agent was cancelled meanwhile; the agent goes on.
    return std::string(ctx->Done() ? "cancelled" : "alive") + " " + prompt + " " + std::to_string(depth);
  });
  // The call's context is cancelled later to show that the background agent does not inherit that
  // cancellation.
  auto [call_ctx, cancel_call] = core::WithCancel(core::Background());
  std::string notice =
      runAgent(call_ctx, Args{{"prompt", "백그라운드"}, {"description", "배경 작업"}, {"run_in_background", true}});
  std::string id = IdIn(notice);
  EXPECT_EQ(notice, "Agent started in background (task id: " + id + "). Use TaskGet to check status.");
  EXPECT_EQ(Status(id), "in_progress");
  // A background task takes its title from "description".
  EXPECT_EQ(GetTask(id)->Title, "배경 작업");
  EXPECT_EQ(taskOutput(core::Background(), Args{{"id", id}}),
            "Task " + id + " has no output yet (status: in_progress)");
  // Cancelling before release means the runner checks Done only after the call is cancelled;
  // getting "alive" proves it runs under a detached context.
  cancel_call();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The task turns completed only once the runner has returned.
  ASSERT_TRUE(Eventually([&] { return Status(id) == "completed"; }));
  // The stored output is the runner's text, which ends with depth 1.
  EXPECT_EQ(taskOutput(core::Background(), Args{{"id", id}}), "alive 백그라운드 1");
  EXPECT_THAT(taskGet(core::Background(), Args{{"id", id}}), HasSubstr("Output: alive 백그라운드 1"));
}

TEST_F(AgentToolTest, StopBackgroundAgentsEndsAndJoinsEveryThread) {
  // This runner ends only when its context is cancelled, so StopBackgroundAgents is the only thing
  // that can end it.
  SetAgentRunner([](const core::Ctx& ctx, const std::string&, std::int64_t) {
    ctx->WaitDone();
    return std::string("stopped");
  });
  std::string a = IdIn(runAgent(core::Background(), Args{{"prompt", "a"}, {"run_in_background", true}}));
  std::string b = IdIn(runAgent(core::Background(), Args{{"prompt", "b"}, {"run_in_background", true}}));
  EXPECT_EQ(RunningBackgroundAgents(), 2u);
  // Cancels both contexts and returns true only after both threads were joined.
  EXPECT_TRUE(StopBackgroundAgents(std::chrono::seconds(20)));
  EXPECT_EQ(RunningBackgroundAgents(), 0u);
  // Checked right away, with no polling: once the threads are joined, the outputs are already
  // stored.
  EXPECT_EQ(GetTask(a)->Output, "stopped");
  EXPECT_EQ(GetTask(b)->Output, "stopped");
  // A new agent can still be started afterwards.
  std::string c = IdIn(runAgent(core::Background(), Args{{"prompt", "c"}, {"run_in_background", true}}));
  // Stopping all agents does not block later launches; the new task starts in progress.
  EXPECT_EQ(Status(c), "in_progress");
}

}  // namespace
}  // namespace tavrune::tools
