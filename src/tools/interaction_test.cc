/*
 * Tests the interaction tools through contexts built with core::WithValue. AskUserQuestion gets a
 * scripted input function, the plan-mode tools get a policy engine and optionally a run mode, and
 * ToolSearch gets the built-in registry. ScriptedInput records every AskRequest and answers from a
 * fixed list, so tests can check both the returned text and the question texts shown to the user.
 * The last test checks the built-in registry: placeholder tools answer "not implemented" and the
 * interaction and task tools are bound.
 */
#include "tools/interaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "policy/rule_engine.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/families.h"
#include "tools/registry.h"

namespace tavrune::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An input function that records the questions and answers from a list (an empty entry
// answers with an error).
struct ScriptedInput {
  // One answer per question, in asking order. at() throws std::out_of_range if more questions are
  // asked than answers given.
  std::vector<std::string> answers;
  std::vector<AskRequest> asked;

  // The lambda captures this, so the ScriptedInput must outlive every call made through the
  // returned context.
  core::Ctx Ctx() {
    InputFunc fn = [this](const core::Ctx&, const AskRequest& req) -> core::Result<AskResult> {
      asked.push_back(req);
      // The request was pushed first, so asked.size() - 1 is the index of the question being
      // answered now.
      std::string a = answers.at(asked.size() - 1);
      if (a.empty()) return core::Error("console closed");
      return AskResult{a, 0};
    };
    return core::WithValue(core::Background(), inputKeyType, fn);
  }
};

// core::Background carries no input function, which is the state of modes that cannot ask.
TEST(AskUserQuestionTest, WithoutAnInputFunctionNobodyCanBeAsked) {
  // The plain, JSON and serve modes set no input function.
  EXPECT_EQ(askUserQuestion(core::Background(), Args{{"questions", Args::array({{{"question", "어느 쪽?"}}})}}),
            "Error: 이 환경에서는 사용자 입력을 받을 수 없습니다");
  // An empty function counts as none.
  auto ctx = core::WithValue(core::Background(), inputKeyType, InputFunc());
  EXPECT_EQ(askUserQuestion(ctx, Args{{"prompt", "x"}}), "Error: 이 환경에서는 사용자 입력을 받을 수 없습니다");
}

// Cases to note: a non-object array element is skipped, a number among the options is dropped, and
// a string "yes" for multiSelect inside JSON text is ignored without an error. Text that is not
// JSON falls back to prompt.
TEST(AskUserQuestionTest, QuestionFormsAndAnswers) {
  struct Case {
    const char* name;
    Args args;
    std::vector<std::string> answers;
    std::vector<std::string> asked;  // the Question texts put to the user
    std::string want;
  } cases[] = {
      {"one question: bare answer",
       Args{{"questions", Args::array({{{"question", "언어?"}, {"options", {"Go", 3, "C++"}}}})}},
       {"C++"},
       {"언어?"},
       "C++"},
      {"two questions: numbered lines, header on its own line",
       Args{{"questions", Args::array({{{"header", "설정"}, {"question", "포트?"}}, "skipped", {{"question", "호스트?"}}})}},
       {"8080", "localhost"},
       {"설정\n포트?", "호스트?"},
       "Q1: 8080\nQ2: localhost"},
      {"a single object", Args{{"questions", {{"question", "계속?"}}}}, {"네"}, {"계속?"}, "네"},
      {"JSON text of one object", Args{{"questions", R"({"question":"이름?","multiSelect":"yes"})"}}, {"tav"},
       {"이름?"}, "tav"},
      {"JSON text of an array", Args{{"questions", R"([{"question":"a?"},{"question":"b?"}])"}}, {"1", "2"},
       {"a?", "b?"}, "Q1: 1\nQ2: 2"},
      {"prompt as fallback", Args{{"questions", "not json"}, {"prompt", "괜찮아요?"}}, {"응"}, {"괜찮아요?"}, "응"},
      {"question as fallback", Args{{"question", "정말?"}}, {"y"}, {"정말?"}, "y"},
      {"failing input becomes that question's answer",
       Args{{"questions", Args::array({{{"question", "a?"}}, {{"question", "b?"}}})}}, {"", "ok"}, {"a?", "b?"},
       "Q1: Error: console closed\nQ2: ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder per case, so asked holds only this case's questions.
    ScriptedInput input{c.answers, {}};
    EXPECT_EQ(askUserQuestion(input.Ctx(), c.args), c.want);
    std::vector<std::string> asked;
    for (const auto& req : input.asked) {
      asked.push_back(req.Question);
      // askUserQuestion never sets AskID, so every request leaves it empty.
      EXPECT_EQ(req.AskID, "");
    }
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(AskUserQuestionTest, OptionsKeepOnlyStringsAndNothingToAskIsAnError) {
  ScriptedInput input{{"Go"}, {}};
  askUserQuestion(input.Ctx(), Args{{"questions", Args::array({{{"question", "q"}, {"options", {"Go", 1, "Rust"}}}})}});
  ASSERT_EQ(input.asked.size(), 1u);
  EXPECT_THAT(input.asked[0].Options, ElementsAre("Go", "Rust"));

  // With no answers, any question asked would make at() throw, so this also proves nothing was
  // asked.
  ScriptedInput none{{}, {}};
  EXPECT_EQ(askUserQuestion(none.Ctx(), Args{{"questions", Args::array()}}), "Error: questions is required");
  EXPECT_TRUE(none.asked.empty());
}

TEST(PlanModeTest, SwitchesTheRunsEngineAndNeverWidensASandbox) {
  EXPECT_EQ(enterPlanMode(core::Background(), Args::object()), "Error: permission engine not available in this context");
  EXPECT_EQ(exitPlanMode(core::Background(), Args::object()), "Error: permission engine not available in this context");

  // The engine starts in kAcceptEdits. This shows that exiting plan mode does not return to the
  // mode the engine began with.
  std::shared_ptr<policy::Engine> engine = policy::NewEngine({}, {}, {}, policy::Mode::kAcceptEdits);
  auto ctx = core::WithValue(core::Background(), engineKeyType, engine);
  EXPECT_EQ(enterPlanMode(ctx, Args::object()),
            "Plan mode enabled. Only read-only tools are allowed until ExitPlanMode is called.");
  EXPECT_EQ(engine->GetMode(), policy::Mode::kPlan);
  EXPECT_EQ(exitPlanMode(ctx, Args::object()), "Plan mode exited. Resuming normal execution.");
  // kDefault rather than kAcceptEdits: ctx carries no run mode, so exitPlanMode picks the default.
  EXPECT_EQ(engine->GetMode(), policy::Mode::kDefault);
  EXPECT_EQ(exitPlanMode(ctx, Args{{"plan", "1. 읽기\n2. 쓰기"}}),
            "Plan mode exited.\n\n## Implementation Plan\n\n1. 읽기\n2. 쓰기");

  // A sandboxed run (web users) goes back to the sandbox, not to the default mode.
  std::shared_ptr<policy::Engine> sandbox = policy::NewEngine({}, {}, {}, policy::Mode::kSandbox);
  // The run mode is read from the context under modeKeyType, not from the engine's previous mode.
  auto sctx = core::WithValue(core::WithValue(core::Background(), modeKeyType, policy::Mode::kSandbox), engineKeyType,
                              sandbox);
  enterPlanMode(sctx, Args::object());
  EXPECT_EQ(sandbox->GetMode(), policy::Mode::kPlan);
  exitPlanMode(sctx, Args::object());
  EXPECT_EQ(sandbox->GetMode(), policy::Mode::kSandbox);
}

class ToolSearchTest : public ::testing::Test {
 protected:
  // The families are bound before the registry is built. The registry is then stored under
  // registryKeyType, where toolSearch looks for it.
  void SetUp() override {
    BindFamilies();
    registry_ = NewBuiltinRegistry();
    ctx_ = core::WithValue(core::Background(), registryKeyType, registry_);
  }
  // Builds the expected block the same way DocBlock does, so outputs can be compared exactly.
  std::string Doc(const std::string& name) {
    Registry one;
    one.Add(*registry_->Get(name));
    return one.BuildDocs();
  }
  std::shared_ptr<Registry> registry_;
  core::Ctx ctx_;
};

TEST_F(ToolSearchTest, ArgumentAndContextErrors) {
  EXPECT_EQ(toolSearch(ctx_, Args::object()), "Error: query is required");
  // A context without a registry fails even though the query is valid.
  EXPECT_EQ(toolSearch(core::Background(), Args{{"query", "read"}}), "Error: tool registry not available");
}

TEST_F(ToolSearchTest, SelectGivesExactBlocksAndNotFoundBlocks) {
  // The space after the comma is trimmed, so "Nope" is looked up by its exact name.
  EXPECT_EQ(toolSearch(ctx_, Args{{"query", "select:Read, Nope"}}),
            Doc("Read") + "## Nope\nNot found in registry.\n\n");
  EXPECT_EQ(toolSearch(ctx_, Args{{"query", "select:"}}), "No tools found matching the query.");
}

TEST_F(ToolSearchTest, KeywordsRankNameMatchesFirst) {
  // max_results 3 caps the list even though more tools mention file or edit.
  std::string out = toolSearch(ctx_, Args{{"query", "file edit"}, {"max_results", 3}});
  ASSERT_THAT(out, ::testing::StartsWith("Found 3 tool(s) matching \"file edit\":\n\n"));
  // Edit matches "edit" by name (10) and both words in its description; it comes first.
  EXPECT_EQ(out.find("## Edit\n"), std::string("Found 3 tool(s) matching \"file edit\":\n\n").size());
  EXPECT_NE(out.find(Doc("Edit")), std::string::npos);
}

TEST_F(ToolSearchTest, PlusPrefixRequiresTheNameAndLimitsAreClamped) {
  // "+task" keeps only tools with "task" in the name: the six task tools, not CronCreate or
  // Agent, whose descriptions mention tasks.
  std::string out = toolSearch(ctx_, Args{{"query", "+task task"}, {"max_results", 50}});
  EXPECT_THAT(out, HasSubstr("## TaskList\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("## CronCreate\n")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("## Agent\n")));
  EXPECT_THAT(out, ::testing::StartsWith("Found 6 tool(s) matching \"+task task\""));
  // Without the "+", CronCreate qualifies through its description alone.
  EXPECT_THAT(toolSearch(ctx_, Args{{"query", "task"}, {"max_results", 50}}), HasSubstr("## CronCreate\n"));
  // 0 or less shows one.
  EXPECT_THAT(toolSearch(ctx_, Args{{"query", "git"}, {"max_results", 0}}), ::testing::StartsWith("Found 1 tool(s)"));
  // A query that scores nothing anywhere gives the hint toward exact lookup.
  EXPECT_EQ(toolSearch(ctx_, Args{{"query", "zzqx"}}),
            "No tools found matching \"zzqx\". Use 'select:ToolName' for exact lookup.");
}

TEST(PlaceholderToolsTest, AnswerNotImplemented) {
  BindFamilies();
  auto registry = NewBuiltinRegistry();
  for (const char* name : {"Skill", "SendMessage", "NotebookEdit", "LSP", "EnterWorktree", "ExitWorktree",
                           "CronCreate", "CronDelete", "CronList", "RemoteTrigger"}) {
    auto tool = registry->Get(name);
    ASSERT_NE(tool, nullptr) << name;
    // An arbitrary argument shows these tools answer the same whatever they are given.
    EXPECT_EQ(tool->Call(core::Background(), Args{{"x", 1}}), "not implemented") << name;
  }
  // The interaction and task tools are bound (no "not available in this build").
  for (const char* name : {"AskUserQuestion", "EnterPlanMode", "ExitPlanMode", "ToolSearch", "TaskCreate", "TaskGet",
                           "TaskUpdate", "TaskList", "TaskOutput", "TaskStop", "Agent"}) {
    // An empty context and arguments may produce other errors; only the unbound-tool message is
    // ruled out.
    EXPECT_THAT(registry->Get(name)->Call(core::Background(), Args::object()),
                ::testing::Not(HasSubstr("not available in this build")))
        << name;
  }
}

}  // namespace
}  // namespace tavrune::tools
