// The round guards end to end: `tvr -p` against the scripted fake gateway, one scenario per
// guard, asserting on what the agent printed and on the conversations it sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeGateway;
using testing::Reply;

// Runs `tvr -p` against a FakeGateway whose replies are queued in order, and exercises the agent's
// round guards: repetition, long unclosed code, path-less writes, read streaks, failure
// escalation, refuted claims, bulk MCP jobs, missing user input and background agents. Each test
// queues replies, runs tvr once through RunTvr, and then checks stdout and stderr markers, files
// in the project folder, and the message lists of the chat requests. Messages(n) parses the n-th
// recorded chat request. Has and HasPrefix look in it for an exact message, or a message that
// starts with a given prefix, for a given role. These constants are the system messages the agent
// is expected to send verbatim.
const char kRepetitionPrompt[] =
    "반복 출력이 감지되었습니다. 설명이나 계획을 반복하지 마세요.\n\n지금 바로 다음 도구를 호출하세요. 텍스트 출력 금지.";
// Expected as the final system message after a long code block is cut off.
const char kCodeTooLongPrompt[] =
    "코드가 길어져 중단되었습니다. 지금 바로 Write 도구를 호출하여 전체 코드를 파일로 저장하세요.\n\n규칙:\n- 텍스트 출력 "
    "금지. Write 도구 호출만 하세요.\n- 설명, 완료 메시지, 코드 블록 모두 금지.\n- 오직 Write JSON만 출력하세요.";
// Expected as the final system message of the summary round that ends a run after repeated
// interruptions.
const char kSummaryEndPrompt[] =
    "반복이 감지되어 작업을 중단합니다. 사용자에게 현재까지 완료된 내용을 간결하게 요약하세요. 이전 출력을 반복하지 마세요.";

// Falls back to build/dev, relative to the working directory, when TVR_BUILD_DIR is unset.
std::string BuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

// Each search restarts one character after the last match, so overlapping matches are counted;
// "aa" occurs twice in "aaa".
std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// A missing file reads as an empty string, so a file that was never written compares as "".
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One fenced JSON block naming a tool and its arguments, the form used here to make a reply call a
// tool. Several of these can be joined in a single reply.
std::string Call(const std::string& tool, const Json& args) {
  return "```json\n" + Json{{"tool", tool}, {"args", args}}.dump() + "\n```\n";
}

// match is left empty unless a test gives one. The background test sets it on a separate Reply to
// tie that reply to the request containing the text.
Reply Text(std::vector<std::string> chunks, const std::string& match = "") {
  Reply r;
  r.chunks = std::move(chunks);
  r.match = match;
  return r;
}

// Each test gets a fresh home and project and a running gateway that accepts "test-key". The
// gateway is stopped before the root is removed.
class GuardsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvr-e2e-guards-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(project());
    ASSERT_TRUE(gateway_.Start(0).ok());
    Json auth = {{"marlox", {{"api_url", gateway_.url()}, {"api_key", "test-key"}}}};
    std::ofstream(root_ / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // Credentials are the user's alone; a file others can read is reported and tightened.
    fs::permissions(root_ / "home" / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  fs::path project() const { return root_ / "project"; }

  // Always one-shot mode with the request as the task, run from the project folder.
  platform::RunResult RunTvr(const std::string& request) {
    platform::ProcessSpec spec;
    spec.program = BuildDir() + "/tvr";
    spec.args = {"-p", request};
    spec.dir = project().string();
    spec.env = {{"HOME", (root_ / "home").string()},
                {"MARLOX_API_KEY", ""},
                {"TVR_EVAL", ""},
                {"TAVRUNE_DEBUG", ""},
                {"LOCALAPPDATA", ""}};
    spec.timeout = std::chrono::seconds(120);
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  // The messages of the n-th chat request (from 0).
  Json Messages(std::size_t n) {
    auto chats = gateway_.ChatRequests();
    if (n >= chats.size()) return Json::array();
    return Json::parse(chats[n].body)["messages"];
  }
  static bool Has(const Json& messages, const std::string& role, const std::string& content) {
    for (const auto& m : messages) {
      if (m["role"] == role && m["content"] == content) return true;
    }
    return false;
  }
  // The content must be a string here; get<std::string> would throw on any other type.
  static bool HasPrefix(const Json& messages, const std::string& role, const std::string& prefix) {
    for (const auto& m : messages) {
      if (m["role"] == role && core::StartsWith(m["content"].get<std::string>(), prefix)) return true;
    }
    return false;
  }

  fs::path root_;
  FakeGateway gateway_{"test-key"};
};

TEST_F(GuardsE2E, RepeatingAnswerIsCutAndTheThirdInterruptionEndsWithASummary) {
  // The opening line begins like a tool call, and the 16 lines after it are identical.
  std::vector<std::string> repeating = {"{\"tool\" 호출을 준비합니다.\n"};
  for (int i = 0; i < 16; ++i) repeating.push_back("같은 계획을 다시 세웁니다\n");
  // Three repeating replies, each cut off, and then the reply to the summary round.
  for (int i = 0; i < 3; ++i) gateway_.AddReply(Text(repeating));
  gateway_.AddReply(Text({"지금까지 계획만 세웠고 파일은 바꾸지 않았습니다."}));

  auto res = RunTvr("계획을 세워줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(Count(res.err, "??ERROR: repetition_detected\n"), 3u) << res.err;
  // Three cut rounds plus the summary request make four.
  ASSERT_EQ(gateway_.ChatRequests().size(), 4u);

  // The cut text went back with the repetition correction; the repeated lines did not.
  Json second = Messages(1);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[second.size() - 1], (Json{{"role", "system"}, {"content", kRepetitionPrompt}}));
  // The message just before the correction is the cut assistant text.
  std::string cut = second[second.size() - 2]["content"];
  EXPECT_THAT(cut, StartsWith("{\"tool\" 호출을 준비합니다.\n"));
  // Fewer than three copies survived the cut.
  EXPECT_LT(Count(cut, "같은 계획을 다시 세웁니다"), 3u);
  // The fourth request is the summary round.
  Json last = Messages(3);
  EXPECT_EQ(last.back(), (Json{{"role", "system"}, {"content", kSummaryEndPrompt}}));
  EXPECT_THAT(res.out, HasSubstr("지금까지 계획만 세웠고 파일은 바꾸지 않았습니다."));
  // The summary ending prints its text but no DONE marker.
  EXPECT_THAT(res.out, Not(HasSubstr("??DONE")));  // the summary end's "done" is empty
}

TEST_F(GuardsE2E, UnclosedLongCodeBlockIsCutAndTheWriteFollows) {
  std::vector<std::string> code = {"계산기 코드입니다.\n```python\n"};
  // 40 code lines after an opening fence that is never closed.
  for (int i = 0; i < 40; ++i) code.push_back(core::Sprintf("value_%d = %d * 7\n", i, i));
  gateway_.AddReply(Text(code));
  gateway_.AddReply(Text({Call("Write", {{"path", "calc.py"}, {"content", "print(6 * 7)\n"}})}));
  gateway_.AddReply(Text({"calc.py로 저장했습니다."}));

  auto res = RunTvr("계산기 만들어줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(Count(res.err, "??ERROR: code_block_aborted\n"), 1u) << res.err;
  ASSERT_EQ(gateway_.ChatRequests().size(), 3u);
  Json second = Messages(1);
  ASSERT_GE(second.size(), 2u);
  // Only the prose before the fence was kept as the assistant message.
  EXPECT_EQ(second[second.size() - 2], (Json{{"role", "assistant"}, {"content", "계산기 코드입니다."}}));
  EXPECT_EQ(second[second.size() - 1], (Json{{"role", "system"}, {"content", kCodeTooLongPrompt}}));
  // The file holds exactly what the following Write call supplied.
  EXPECT_EQ(ReadAll(project() / "calc.py"), "print(6 * 7)\n");
  EXPECT_THAT(res.out, HasSubstr("??DONE\ncalc.py로 저장했습니다.\n"));
}

TEST_F(GuardsE2E, WriteWithoutAPathNeverReplacesAFileThatIsThere) {
  std::ofstream(project() / "index.html") << "original\n";
  const std::string page = "<!DOCTYPE html>\n<p>new</p>\n";
  // Both Write calls give HTML content but no path.
  gateway_.AddReply(Text({Call("Write", {{"content", page}}) + Call("Write", {{"content", page + "<!-- 2 -->\n"}})}));
  gateway_.AddReply(Text({"저장했습니다."}));

  auto res = RunTvr("페이지 만들어줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  // The existing file is left alone, and the two writes get the next free numbered names, -2 and
  // -3.
  EXPECT_EQ(ReadAll(project() / "index.html"), "original\n");
  EXPECT_EQ(ReadAll(project() / "index-2.html"), page);
  EXPECT_EQ(ReadAll(project() / "index-3.html"), page + "<!-- 2 -->\n");
}

TEST_F(GuardsE2E, ReadStreakIsFilteredAtItsThreshold) {
  std::string six_reads = "파일들을 살펴봅니다.\n";
  // Seven files exist, so any read that is refused was refused by the guard and not because a file
  // was missing.
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) std::ofstream(project() / (std::string(name) + ".txt")) << name;
  // Six reads in one reply reach the threshold; the seventh comes in the next reply.
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) six_reads += Call("Read", {{"path", std::string(name) + ".txt"}});
  gateway_.AddReply(Text({six_reads}));
  gateway_.AddReply(Text({"하나 더 읽겠습니다.\n" + Call("Read", {{"path", "g.txt"}})}));
  gateway_.AddReply(Text({"읽기를 멈추고 정리합니다."}));

  auto res = RunTvr("코드를 살펴봐줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  ASSERT_EQ(gateway_.ChatRequests().size(), 3u);
  // Six reads ran, and the seventh is answered with the error checked below.
  EXPECT_EQ(Count(res.out, "??TOOL: Read\n"), 6u) << res.out;  // the seventh read never ran
  EXPECT_TRUE(HasPrefix(Messages(1), "system", "[강제] 읽기만 6회 연속 — 지금 바로 쓰기 도구를 호출하세요.\n"));
  Json third = Messages(2);
  // The third request carries the refused read as an error tool result.
  EXPECT_TRUE(HasPrefix(third, "user", "[Tool: Read]\nError: 읽기 반복 한도 도달 — 탐색 루프를 중단하세요.\n"));
  EXPECT_THAT(res.out, HasSubstr("??DONE\n읽기를 멈추고 정리합니다.\n"));
}

TEST_F(GuardsE2E, FailureEscalationDropsWhatEachLevelForbids) {
  std::ofstream(project() / "a.txt") << "x\n";
  gateway_.AddReply(Text({Call("Read", {{"path", "missing1.txt"}})}));
  gateway_.AddReply(Text({Call("Read", {{"path", "missing2.txt"}})}));
  // By this third reply two reads have failed, so the Edit is refused while the Read of
  // missing3.txt still runs and fails.
  gateway_.AddReply(Text({Call("Edit", {{"path", "a.txt"}, {"old_string", "x"}, {"new_string", "y"}}) +
                          Call("Read", {{"path", "missing3.txt"}})}));
  // After three failures the Grep is refused too.
  gateway_.AddReply(Text({Call("Grep", {{"pattern", "x"}})}));
  gateway_.AddReply(Text({"파일을 찾지 못했습니다. 경로를 알려주세요."}));

  auto res = RunTvr("설정 파일을 고쳐줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  ASSERT_EQ(gateway_.ChatRequests().size(), 5u);
  // Only the three reads of missing files ran.
  EXPECT_EQ(Count(res.out, "??TOOL: Read\n"), 3u);
  EXPECT_THAT(res.out, Not(HasSubstr("??TOOL: Edit")));
  EXPECT_THAT(res.out, Not(HasSubstr("??TOOL: Grep")));
  // The file is unchanged because the Edit never ran.
  EXPECT_EQ(ReadAll(project() / "a.txt"), "x\n");

  // After one failure, the third request carries the level-1 notice.
  EXPECT_TRUE(Has(Messages(2), "system",
                  "[주의] 연속 실패 1회. 수정 전 상태 확인 도구(Read/Grep/git status)를 먼저 실행하세요."));
  EXPECT_TRUE(Has(Messages(3), "user",
                  "[Tool: Edit]\nError: [에스컬레이션 레벨 2] 연속 실패 2회. 현재 수정 도구가 차단됩니다. 읽기 도구로 "
                  "상태를 파악하고 사용자에게 상황을 보고하세요."));
  Json fifth = Messages(4);
  EXPECT_TRUE(Has(fifth, "user",
                  "[Tool: Grep]\nError: [에스컬레이션 레벨 3] 연속 실패 3회. 현재 수정 도구가 차단됩니다. 읽기 도구로 "
                  "상태를 파악하고 사용자에게 상황을 보고하세요."));
  // At level 3, the final system message tells the agent to report to the user and wait.
  EXPECT_EQ(fifth.back(), (Json{{"role", "system"},
                                {"content", "[에스컬레이션 레벨 3] 연속 실패 3회. 사용자에게 현재까지 확인된 사실과 실패 "
                                            "원인을 명확히 보고하고, 추가 지시를 기다리세요."}}));
}

TEST_F(GuardsE2E, FalseCompletionClaimShowsUpInTheNextRoundsSystemMessage) {
  // The claim of completion is followed by a read of a file that does not exist, so the tool
  // result contradicts it.
  gateway_.AddReply(Text({"설정 수정이 완료했습니다. 확인해 볼게요.\n" + Call("Read", {{"path", "config.yaml"}})}));
  gateway_.AddReply(Text({"설정 파일이 아직 없습니다."}));

  auto res = RunTvr("설정을 고쳐줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  ASSERT_EQ(gateway_.ChatRequests().size(), 2u);
  Json second = Messages(1);
  const Json& reminder = second.back();
  EXPECT_EQ(reminder["role"], "system");
  std::string text = reminder["content"];
  // The next request ends with a system record pairing the quoted claim with the error that
  // refuted it.
  EXPECT_THAT(text, StartsWith("[반박된 주장 기록]\n- 주장: \"완료했습니다\" → 반박: Error"));
  EXPECT_THAT(text, HasSubstr("\n위 주장들은 이미 도구 결과로 반박되었습니다. 동일 논리를 반복하지 마세요."));
}

TEST_F(GuardsE2E, BulkMCPJobLeavesTheSuggestionAndPlainModeContinuesAtMostFiveTimes) {
  const std::string peer = BuildDir() + "/tvr-fake-mcp-peer";
  ASSERT_TRUE(fs::exists(peer)) << "build the tvr-fake-mcp-peer target first";
  // Schema version 2 with one auto-started stdio peer built from this tree.
  Json settings = {{"schemaVersion", 2},
                   {"mcps",
                    {{"peer",
                      {{"server", {{"command", peer}, {"args", Json::array()}}},
                       {"persistence", "persistent"},
                       {"autoStart", true},
                       {"createdAt", "2026-01-01T00:00:00Z"}}}}}};
  std::ofstream(root_ / "home" / ".tavrune" / "settings.json") << settings.dump(2);

  std::string batch = "항목을 하나씩 처리합니다.\n";
  // Three calls to the peer's env tool in one reply.
  for (const char* item : {"a", "b", "c"}) batch += Call("mcp__peer__env", {{"name", item}});
  // Six pairs, each a batch reply and a reply saying more remains, plus one extra reply queued
  // after them.
  for (int run = 0; run < 6; ++run) {
    gateway_.AddReply(Text({batch}));
    gateway_.AddReply(Text({"세 항목을 처리했습니다. 더 남았습니다."}));
  }
  gateway_.AddReply(Text({"이 응답은 쓰이지 않아야 합니다."}));

  auto res = RunTvr("모든 항목을 처리해줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  // 6 batches × 3 calls = 18 tool calls.
  EXPECT_EQ(Count(res.out, "??TOOL: mcp__peer__env\n"), 18u) << res.out;
  for (int i = 1; i <= 5; ++i) {
    // The auto-continue counter stops at 5, so the sixth "more remains" ends the run.
    EXPECT_THAT(res.out, HasSubstr(core::Sprintf("??AUTO-CONTINUE (%d/5): 계속해줘\n", i)));
  }
  EXPECT_THAT(res.out, Not(HasSubstr("(6/5)")));
  // 6 pairs × 2 requests = 12, which leaves the extra reply unused.
  EXPECT_EQ(gateway_.ChatRequests().size(), 12u);
  EXPECT_EQ(gateway_.RemainingReplies(), 1u);
  // After a batch, the next request carries the progress note with the names of the finished
  // items.
  EXPECT_TRUE(Has(Messages(1), "system", "[작업 진행] env — 3개 완료 (최근: a, b, c)"));
  // Each continuation is the user's next request in the same conversation.
  EXPECT_TRUE(Has(Messages(2), "user", "계속해줘"));
}

TEST_F(GuardsE2E, WithoutAnInputFunctionQuestionsAndConfirmationsAreRefused) {
  // The folder that the Bash call would delete.
  fs::create_directories(project() / "scratch");
  gateway_.AddReply(Text({"먼저 물어보고 정리합니다.\n" +
                          Call("AskUserQuestion", {{"questions", Json::array({{{"question", "어느 폴더를 지울까요?"}}})}}) +
                          Call("Bash", {{"command", "rm -rf scratch"}})}));
  gateway_.AddReply(Text({"사용자 입력이 없어 중단합니다."}));

  auto res = RunTvr("scratch 폴더를 지워줘");
  EXPECT_EQ(res.status.code, 0) << res.err;
  // Both the question and the confirmation needed for the rm command are refused, each with its
  // own error text.
  EXPECT_THAT(res.out, HasSubstr("Error: 이 환경에서는 사용자 입력을 받을 수 없습니다\n"));
  EXPECT_THAT(res.out, HasSubstr("Error: 사용자 확인이 필요하지만 입력 수단이 없습니다\n"));
  // The rm never ran, so the folder still exists.
  EXPECT_TRUE(fs::exists(project() / "scratch"));
  EXPECT_TRUE(Has(Messages(1), "user", "[Tool: AskUserQuestion]\nError: 이 환경에서는 사용자 입력을 받을 수 없습니다"));
}

TEST_F(GuardsE2E, BackgroundAgentIsEndedWhenTheProgramExits) {
  gateway_.AddReply(Text({"배경 작업을 맡깁니다.\n" +
                          Call("Agent", {{"prompt", "BGJOB 느린 조사"}, {"description", "조사"}, {"run_in_background", true}})}));
  Reply slow;
  slow.match = "BGJOB";
  slow.chunks = std::vector<std::string>(300, "느린 ");
  // 300 chunks × 200 ms is a minute of streaming.
  slow.delay_ms = 200;  // a minute of streaming if nobody stops it
  gateway_.AddReply(slow);
  Reply done = Text({"배경 작업을 시작했습니다."});
  // The foreground reply waits 3000 ms before streaming.
  done.delay_ms = 3000;  // gives the background agent time to reach the gateway
  gateway_.AddReply(done);

  auto started = std::chrono::steady_clock::now();
  auto res = RunTvr("배경에서 조사해줘");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_THAT(res.err, Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(res.out, HasSubstr("Agent started in background (task id: task-"));
  EXPECT_THAT(res.out, HasSubstr("??DONE\n배경 작업을 시작했습니다.\n"));
  // Finishing in under 45 s shows the background stream was stopped at exit instead of being
  // waited for.
  EXPECT_LT(took, std::chrono::seconds(45));  // the minute-long stream was cut off, not waited for
  bool background_reached_gateway = false;
  // The background agent's request may be in any position, so every recorded chat request is
  // searched.
  for (std::size_t i = 0; i < gateway_.ChatRequests().size(); ++i) {
    background_reached_gateway |= Has(Messages(i), "user", "BGJOB 느린 조사");
  }
  EXPECT_TRUE(background_reached_gateway);
}

}  // namespace
}  // namespace tavrune
