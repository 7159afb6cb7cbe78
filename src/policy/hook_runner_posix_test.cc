// Hooks run through "sh -c": the context on standard input, answers, failures,
// time-outs that end the whole tree, capped output and the session-end hook.
#include "policy/hook_runner.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/test_env.h"

namespace tavrune::policy {
namespace {

namespace fs = std::filesystem;

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array; if
    // it returns null, the test stops before dir_ is set.
    char tmpl[] = "/tmp/tvr_hooks_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // remove_all is given an error_code so it cannot throw from TearDown; a folder it could not
    // remove is left behind without a failure.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A hook command that prints `text` (single-quoted for the shell).
  static std::string Print(const std::string& text) { return "printf '%s' '" + text + "'"; }

  std::string dir_;
};

// The command first copies its standard input into in.json with cat and then prints its answer, so
// one Run checks both what is sent and how the answer is read.
TEST_F(HookTest, RunSendsTheContextOnStdinAndReadsTheAnswer) {
  HookContext hc;
  hc.event = "PreToolUse";
  hc.tool = "Bash";
  hc.args = core::Json{{"command", "ls"}};
  hc.timestamp = HookTimestamp();
  hc.cwd = "/somewhere";
  auto resp = policy::Run(core::Background(), "cat > '" + Path("in.json") + "'; " +
                      Print(R"({"decision":"block","message":"not now","systemMessage":"s"})"),
                  5, hc);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // The answer has no "continue" key, so ParseHookOutput leaves Continue false.
  EXPECT_FALSE(resp->Continue);  // not set by the hook
  EXPECT_EQ(resp->Decision, "block");
  EXPECT_EQ(resp->Message, "not now");
  EXPECT_EQ(resp->SystemMessage, "s");

  // OrderedJson keeps the keys in file order, so the list below is the order in which they were
  // written.
  auto sent = core::OrderedJson::parse(testsupport::ReadAll(Path("in.json")));
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  // result is empty, failed is false and prompt is empty, so those three keys are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "tool", "args", "timestamp", "cwd"}));
  EXPECT_EQ(sent["args"]["command"], "ls");
  EXPECT_EQ(sent["cwd"], "/somewhere");
  // The timestamp is a date, a "T", a time with seconds, then "Z" or a signed hh:mm offset.
  EXPECT_TRUE(re2::RE2::FullMatch(sent["timestamp"].get<std::string>(),
                                  R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << sent["timestamp"];
}

TEST_F(HookTest, DispatchSelectsByMatcher) {
  // An entry is a matcher, a command and a time-out in seconds; this event's only entry matches
  // the tool name "Bash".
  auto runner = NewHookRunner({{kHookPreToolUse,
                                {{"Bash", Print(R"({"continue":true,"decision":"block","message":"no shell"})"), 5}}}});
  HookContext bash;
  bash.tool = "Bash";
  Response r = runner->Dispatch(core::Background(), kHookPreToolUse, bash);
  EXPECT_EQ(r.Decision, "block");
  EXPECT_EQ(r.Message, "no shell");

  HookContext read;
  read.tool = "Read";
  // "Read" does not match "Bash", so no hook runs and the default response comes back.
  r = runner->Dispatch(core::Background(), kHookPreToolUse, read);
  EXPECT_TRUE(r.Continue);
  EXPECT_EQ(r.Decision, "");

  // Without a tool every entry applies.
  r = runner->Dispatch(core::Background(), kHookPreToolUse, HookContext{});
  EXPECT_EQ(r.Decision, "block");

  // Another event has no hooks.
  r = runner->Dispatch(core::Background(), kHookPostToolUse, bash);
  EXPECT_TRUE(r.Continue);
  EXPECT_EQ(r.Decision, "");
}

TEST_F(HookTest, DispatchCombinesAnswers) {
  // A time-out of 0 takes the default. The second hook exits 1 and is skipped, so its "ignored"
  // output is dropped. The third hook sets Continue false, and the fourth's true does not bring it
  // back. Plain-text answers are joined with "\n" into SystemMessage, and the fourth hook's
  // updatedInput replaces the third's.
  auto runner = NewHookRunner({{kHookPostToolUse,
                                {
                                    {"", Print("first note"), 0},
                                    {"", "echo ignored; exit 1", 0},
                                    {"", Print(R"({"continue":false,"updatedInput":{"n":1}})"), 0},
                                    {"", Print(R"({"continue":true,"decision":"approve","updatedInput":{"n":2}})"), 0},
                                    {"", Print("second note"), 0},
                                }}});
  HookContext hc;
  hc.tool = "Edit";
  Response r = runner->Dispatch(core::Background(), kHookPostToolUse, hc);
  EXPECT_FALSE(r.Continue);
  EXPECT_EQ(r.SystemMessage, "first note\nsecond note");
  EXPECT_EQ(r.UpdatedInput, (core::Json{{"n", 2}}));  // the last one wins
  EXPECT_EQ(r.Decision, "approve");
}

TEST_F(HookTest, BlockStopsTheRemainingHooks) {
  const std::string marker = Path("ran");
  // The first hook fails and is skipped. The second blocks, so the third, which would create the
  // marker, must never start. The non-ASCII message must come through unchanged.
  auto runner = NewHookRunner({{kHookUserPromptSubmit,
                                {
                                    {"", "exit 1", 0},
                                    {"", Print(R"({"decision":"block","message":"막힘"})"), 0},
                                    {"", "touch '" + marker + "'", 0},
                                }}});
  Response r = runner->Dispatch(core::Background(), kHookUserPromptSubmit, HookContext{});
  EXPECT_EQ(r.Decision, "block");
  EXPECT_EQ(r.Message, "막힘");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HookTest, FailuresNameTheCommandAndCutStderr) {
  // printf writes 300 zeros to standard error. The error quotes the command and keeps only the
  // first 200 zeros, then adds "…".
  const std::string command = "printf '%0300d' 0 >&2; exit 3";
  auto r = policy::Run(core::Background(), command, 5, HookContext{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "hook \"printf '%0300d' 0 >&2; exit 3\" failed: exit status 3 (stderr: " + std::string(200, '0') + "…)");

  auto quiet = policy::Run(core::Background(), "exit 0", 5, HookContext{});
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->Continue);
  // sh -c with an empty string exits 0 and prints nothing, so the result is {continue: true}.
  auto empty = policy::Run(core::Background(), "", 5, HookContext{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Continue);
}

// Signal 0 sends nothing; kill only reports whether the process exists and can be signalled.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(HookTest, TimeOutKillsTheHookAndWhatItStarted) {
  const std::string pid_file = Path("bg.pid");
  // The hook puts a sleep in the background, writes that child's pid to the file and then sleeps
  // in the foreground under a 1-second time-out. The test checks that the next hook still runs and
  // that the background child, which the hook started, is ended as well.
  auto runner = NewHookRunner({{kHookPreToolUse,
                                {
                                    {"", "sleep 60 & echo $! > '" + pid_file + "'; sleep 60", 1},
                                    {"", Print("after"), 0},
                                }}});
  auto start = std::chrono::steady_clock::now();
  Response r = runner->Dispatch(core::Background(), kHookPreToolUse, HookContext{});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.SystemMessage, "after");  // the slow hook was skipped, the next one ran
  // Either sleep would take 60 s, so finishing under 30 s shows the time-out ended the hook.
  EXPECT_LT(took, std::chrono::seconds(30));

  std::string text = testsupport::ReadAll(pid_file);
  ASSERT_FALSE(text.empty());
  pid_t bg = static_cast<pid_t>(std::stol(text));
  // The test polls up to 100 times at 50 ms, about 5 s, because the background child may take a
  // moment to die after the kill.
  for (int i = 0; i < 100 && Alive(bg); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(Alive(bg)) << "background child " << bg << " still running";
}

TEST_F(HookTest, HugeOutputIsCappedAndSkipped) {
  // 10 MB on standard output: reading stops at the cap and the hook counts as failed.
  auto r = policy::Run(core::Background(), "head -c 10485760 /dev/zero | tr '\\0' a", 30, HookContext{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("output larger than 1048576 bytes"), std::string::npos)
      << r.error().message().substr(0, 300);
}

TEST_F(HookTest, SessionEndRunsAfterCancellation) {
  const std::string end_marker = Path("end");
  const std::string pre_marker = Path("pre");
  auto runner = NewHookRunner({
      {kHookSessionEnd, {{"", "cat > '" + end_marker + "'", 0}}},
      {kHookPreToolUse, {{"", "touch '" + pre_marker + "'", 0}}},
  });
  // The context is cancelled before any dispatch takes place.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  HookContext end;
  end.prompt = "끝";
  // end sets neither event nor cwd, yet the file shows "SessionEnd" and a non-empty cwd, so
  // Dispatch fills them in before it writes the JSON.
  runner->Dispatch(ctx, kHookSessionEnd, end);
  auto sent = core::Json::parse(testsupport::ReadAll(end_marker));
  EXPECT_EQ(sent["event"], "SessionEnd");
  EXPECT_EQ(sent["prompt"], "끝");
  EXPECT_FALSE(sent["cwd"].get<std::string>().empty());

  // Other events follow the run's context: a cancelled run starts no hook.
  runner->Dispatch(ctx, kHookPreToolUse, HookContext{});
  EXPECT_FALSE(fs::exists(pre_marker));
}

}  // namespace
}  // namespace tavrune::policy
