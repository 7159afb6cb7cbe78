// `tvr -p` end to end: the real binary, a temporary HOME whose credentials point at the
// fake gateway on loopback, and the exact marker lines it prints.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::Reply;

// The rule tvr prints around each block in plain mode. It is compared as text, so its length must
// match exactly.
const std::string kSep = "────────────────────────────────────────────────";

std::string BuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

class PlainE2E : public ::testing::Test {
 protected:
  // No credentials are written here. Every test that needs them calls WriteAuth first, so
  // NoKeyIsACommandError runs without any.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvr-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(root_ / "project");
    ASSERT_TRUE(gateway_.Start(0).ok());
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  void WriteAuth(const std::string& key) {
    // The URL carries a trailing slash; StreamsAnAnswerAndPrintsTheMarkers checks that the request
    // path still comes out as "/v1/chat/completions".
    core::Json auth = {{"marlox", {{"api_url", gateway_.url() + "/"}, {"api_key", key}}}};
    std::ofstream(root_ / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // Credentials are the user's alone; a file others can read is reported and tightened.
    fs::permissions(root_ / "home" / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Every variable that could change tvr's behaviour is set empty. HOME points at the temporary
  // home, and the child runs in the project folder.
  platform::ProcessSpec Spec(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = BuildDir() + "/tvr";
    spec.args = std::move(args);
    spec.dir = (root_ / "project").string();
    spec.env = {{"HOME", (root_ / "home").string()},
                {"MARLOX_API_KEY", ""},
                {"TVR_EVAL", ""},
                {"TAVRUNE_DEBUG", ""},
                {"LOCALAPPDATA", ""}};
    spec.timeout = std::chrono::seconds(60);
    return spec;
  }

  platform::RunResult RunTvr(std::vector<std::string> args) {
    auto res = platform::Run(core::Background(), Spec(std::move(args)));
    // A failed launch becomes a non-fatal failure plus an empty RunResult, so the later checks
    // fail instead of crashing.
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  fs::path root_;
  FakeGateway gateway_{"test-key"};
};

TEST_F(PlainE2E, StreamsAnAnswerAndPrintsTheMarkers) {
  WriteAuth("test-key");
  Reply reply;
  reply.chunks = {"안녕", "하세요"};
  reply.model = "claude-sonnet-4-6";
  reply.usage = core::Json{{"prompt_tokens", 10}, {"completion_tokens", 2}};
  gateway_.AddReply(reply);

  auto res = RunTvr({"-p", "인사해", "줘"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  // Plain mode prints a TASK line, a round header, the streamed text between two rules, and then
  // DONE with the final answer repeated before one more rule.
  EXPECT_EQ(res.out, "??TASK: 인사해 줘\n\n"
                     "??LLM [round 1]  categories: file, exec\n" + kSep + "\n"
                     "안녕하세요\n" + kSep + "\n\n"
                     "??DONE\n안녕하세요\n" + kSep + "\n");
  EXPECT_EQ(res.err, "");

  auto chats = gateway_.ChatRequests();
  // One round with no tool call makes exactly one chat request.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].headers["Authorization"], "Bearer test-key");
  EXPECT_EQ(chats[0].headers["Accept"], "text/event-stream");
  EXPECT_EQ(chats[0].headers["X-Stream-Usage-Delta"], "true");
  EXPECT_EQ(chats[0].path, "/v1/chat/completions");  // the trailing slash of the URL is dropped
  auto body = core::Json::parse(chats[0].body);
  // The body asks for the "code" model with streaming, usage reporting and a 16384-token limit. It
  // sends two messages: the system prompt and the joined task.
  EXPECT_EQ(body["model"], "code");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_EQ(body["stream_options"], (core::Json{{"include_usage", true}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], (core::Json{{"role", "user"}, {"content", "인사해 줘"}}));
}

TEST_F(PlainE2E, ToolCallsGoRoundAndResultsComeBack) {
  WriteAuth("test-key");
  Reply first;
  // A reply holding a tool block leads to a second round. That round's request carries the
  // assistant text and the tool result as a user message.
  first.chunks = {"작업 목록을 확인합니다.\n```json\n{\"tool\": \"TaskList\", \"args\": {}}\n```"};
  gateway_.AddReply(first);
  Reply second;
  second.chunks = {"끝났습니다."};
  gateway_.AddReply(second);

  auto res = RunTvr({"-p", "할 일"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_NE(res.out.find("??LLM [round 1]"), std::string::npos);
  EXPECT_NE(res.out.find("??TOOL: TaskList\n  {}\n" + kSep + "\n"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("??LLM [round 2]"), std::string::npos);
  EXPECT_NE(res.out.find("??DONE\n끝났습니다.\n" + kSep + "\n"), std::string::npos);

  auto chats = gateway_.ChatRequests();
  ASSERT_EQ(chats.size(), 2u);
  auto messages = core::Json::parse(chats[1].body)["messages"];
  // The messages are the system prompt, the task, round 1's assistant text, and a user message
  // with the tool result.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[3]["role"], "user");
  // rfind with position 0 succeeds only at the start, so this is a prefix check.
  EXPECT_EQ(messages[3]["content"].get<std::string>().rfind("[Tool: TaskList]\n", 0), 0u);
}

TEST_F(PlainE2E, GatewayFailureIsAnErrorLineAndTheRunStillSucceeds) {
  WriteAuth("test-key");
  Reply bad;
  bad.status = 400;
  bad.body = "bad request";
  // The client does not retry a 400; the round makes three attempts in all.
  for (int i = 0; i < 3; ++i) gateway_.AddReply(bad);

  auto res = RunTvr({"-p", "x"});
  // A failed round still exits 0. The error line goes to standard error and no DONE is printed.
  EXPECT_EQ(res.status.code, 0);
  EXPECT_EQ(res.err, "??ERROR: LLM API error 400: bad request\n");
  EXPECT_EQ(res.out.find("??DONE"), std::string::npos);
  EXPECT_EQ(gateway_.ChatRequests().size(), 3u);
}

TEST_F(PlainE2E, NoKeyIsACommandError) {
  // Without --connect a start without a key signs in through the browser first; with it the
  // mode runs at once and reports the missing key itself.
  auto res = RunTvr({"--connect", "pontiq://connect?pipe=none&token=none", "-p", "x"});
  EXPECT_EQ(res.status.code, 1);
  EXPECT_EQ(res.err, "API 키가 설정되지 않았습니다. 'tvr auth' 를 실행하세요.\n");
  EXPECT_EQ(res.out, "");
  EXPECT_TRUE(gateway_.ChatRequests().empty());
}

TEST_F(PlainE2E, TerminationSignalEndsTheRunWith143) {
  WriteAuth("test-key");
  Reply slow;
  // A long, slow reply keeps the stream open while the signal is sent.
  slow.chunks = std::vector<std::string>(200, "느린 ");
  slow.delay_ms = 100;
  gateway_.AddReply(slow);

  auto proc = platform::Process::Start(Spec({"-p", "천천히"}));
  ASSERT_TRUE(proc.ok());
  // Wait until the stream has begun, then ask the process to terminate.
  for (int i = 0; i < 200 && gateway_.ChatRequests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(gateway_.ChatRequests().empty());
  ::kill((*proc)->pid(), SIGTERM);
  auto start = std::chrono::steady_clock::now();
  auto status = (*proc)->Wait(core::Background());
  ASSERT_TRUE(status.ok());
  // 143 is 128 plus SIGTERM's number 15, and the process must end within 6 s of the signal.
  EXPECT_EQ(status->code, 143);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

TEST(CommandLine, VersionAndUnknownFlag) {
  // No fixture is used here: there is no temporary HOME and no environment overrides. "version"
  // prints one exact line, an unknown flag exits 1 and names the flag on standard error, and
  // "serve --help" exits 0 with help text on standard output.
  platform::ProcessSpec spec;
  spec.program = BuildDir() + "/tvr";
  spec.args = {"version"};
  auto res = platform::Run(core::Background(), spec);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status.code, 0);
  EXPECT_EQ(res->out, "Tavrune 0.3.111\n");

  spec.args = {"--no-such-flag"};
  res = platform::Run(core::Background(), spec);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status.code, 1);
  EXPECT_NE(res->err.find("no-such-flag"), std::string::npos);

  spec.args = {"serve", "--help"};
  res = platform::Run(core::Background(), spec);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status.code, 0);
  EXPECT_NE(res->out.find("리스닝 포트"), std::string::npos);
}

}  // namespace
}  // namespace tavrune
