// Permission rules and hooks from the settings files, end to end: the real tvr binary in
// plain mode against the fake gateway, with a temporary HOME and project.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::Reply;

// The rule plain mode prints after a block; DONE checks include it so that the whole answer is
// matched.
const std::string kSep = "────────────────────────────────────────────────";

std::string BuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

// A missing file reads as an empty string, which ParseJson is then expected to reject through
// has_value.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PolicyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvr-e2e-policy-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home() / ".tavrune" / "secrets");
    // The project's ".tavrune" is made up front so tests can write project settings straight into
    // it.
    fs::create_directories(project() / ".tavrune");
    ASSERT_TRUE(gateway_.Start(0).ok());
    core::Json auth = {{"marlox", {{"api_url", gateway_.url() + "/"}, {"api_key", "test-key"}}}};
    std::ofstream(home() / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // Credentials are the user's alone; a file others can read is reported and tightened.
    fs::permissions(home() / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path project() const { return root_ / "project"; }

  // Empties the variables that could change tvr's behaviour, runs it in the project folder, and
  // turns a failed launch into a non-fatal failure plus an empty result.
  platform::RunResult RunTvr(std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = BuildDir() + "/tvr";
    spec.args = std::move(args);
    spec.dir = project().string();
    spec.env = {{"HOME", home().string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""}, {"TAVRUNE_DEBUG", ""},
                {"LOCALAPPDATA", ""}};
    spec.timeout = std::chrono::seconds(60);
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  // The conversation the gateway was sent in its n-th chat request.
  core::Json Messages(std::size_t n) {
    // n counts from zero. With fewer than n + 1 requests the result is an empty array, so
    // HasMessage returns false instead of indexing out of range.
    auto chats = gateway_.ChatRequests();
    if (chats.size() <= n) return core::Json::array();
    return core::Json::parse(chats[n].body)["messages"];
  }

  // True when any message's content equals the text exactly; prefixes and substrings do not count.
  static bool HasMessage(const core::Json& messages, const std::string& content) {
    for (const auto& m : messages) {
      if (m["content"] == content) return true;
    }
    return false;
  }

  fs::path root_;
  FakeGateway gateway_{"test-key"};
};

TEST_F(PolicyE2E, PromptHookBlocksTheRun) {
  // The SessionStart and SessionEnd hooks save their standard input to files in HOME. The
  // UserPromptSubmit hook prints a block decision with a 10 s timeout.
  core::Json settings = {
      {"hooks",
       {{"SessionStart", {{{"command", "cat > \"$HOME/start.json\""}}}},
        {"UserPromptSubmit",
         {{{"command", "printf '%s' '{\"decision\":\"block\",\"message\":\"금지된 요청\"}'"}, {"timeout", 10}}}},
        {"SessionEnd", {{{"command", "cat > \"$HOME/end.json\""}}}}}}};
  std::ofstream(home() / ".tavrune" / "settings.json") << settings.dump(2);

  auto res = RunTvr({"-p", "비밀을", "알려줘"});
  // A blocked prompt ends the run normally: exit 0, a DONE block holding the hook's message, no
  // LLM round, and no gateway request.
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_NE(res.out.find("??DONE\n프롬프트가 훅에 의해 차단되었습니다: 금지된 요청\n" + kSep + "\n"), std::string::npos)
      << res.out;
  EXPECT_EQ(res.out.find("??LLM"), std::string::npos) << res.out;
  EXPECT_TRUE(gateway_.ChatRequests().empty());

  // The start and end hooks ran around it, each told the request.
  auto start = core::ParseJson(Slurp(home() / "start.json"));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ((*start)["event"], "SessionStart");
  EXPECT_EQ((*start)["prompt"], "비밀을 알려줘");
  // Compared with the canonical path, so a symlinked temporary directory still matches.
  EXPECT_EQ((*start)["cwd"], fs::canonical(project()).string());
  auto end = core::ParseJson(Slurp(home() / "end.json"));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ((*end)["event"], "SessionEnd");
}

TEST_F(PolicyE2E, DenyRuleRefusesTheShellCallAndTheRunGoesOn) {
  // The deny rule sits in the project's settings, and it takes effect even though the folder was
  // never trusted.
  core::Json settings = {{"permissions", {{"deny", {"Bash"}}}}};
  std::ofstream(project() / ".tavrune" / "settings.json") << settings.dump(2);
  Reply call;
  call.chunks = {"```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"touch made-by-bash\"}}\n```"};
  gateway_.AddReply(call);
  Reply done;
  done.chunks = {"못 했습니다."};
  gateway_.AddReply(done);

  auto res = RunTvr({"-p", "파일을", "만들어"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_NE(res.out.find("??DONE\n못 했습니다.\n"), std::string::npos) << res.out;
  // The refusal reaches the model as the tool result in the second request, and the run continues
  // to its final answer.
  EXPECT_TRUE(HasMessage(Messages(1),
                         "[Tool: Bash]\nError: tool call denied by permission rule — deny rule: Bash. Tool: Bash. "
                         "Adjust .tavrune/settings.json permissions to allow this."))
      << Messages(1).dump(1);
  EXPECT_FALSE(fs::exists(project() / "made-by-bash"));
}

TEST_F(PolicyE2E, PreToolHookKeepsTheFileUntouched) {
  // A PreToolUse hook matched to Write prints a block decision. The file keeps its text and the
  // model receives the hook's message as an error.
  core::Json settings = {
      {"hooks",
       {{"PreToolUse",
         {{{"matcher", "Write"}, {"command", "printf '%s' '{\"decision\":\"block\",\"message\":\"쓰기 금지\"}'"}}}}}}};
  std::ofstream(home() / ".tavrune" / "settings.json") << settings.dump(2);
  std::ofstream(project() / "keep.txt") << "original\n";
  Reply call;
  call.chunks = {"```json\n{\"tool\": \"Write\", \"args\": {\"path\": \"keep.txt\", \"content\": \"changed\\n\"}}\n```"};
  gateway_.AddReply(call);
  Reply done;
  done.chunks = {"막혔습니다."};
  gateway_.AddReply(done);

  auto res = RunTvr({"-p", "keep.txt", "바꿔"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(Slurp(project() / "keep.txt"), "original\n");
  EXPECT_TRUE(HasMessage(Messages(1), "[Tool: Write]\nError: 쓰기 금지 (tool: Write)")) << Messages(1).dump(1);
}


TEST_F(PolicyE2E, ACloneRepositorysSettingsAddNothingUntilTheFolderIsTrusted) {
  // The user's settings ask before Bash runs. The project's settings try to allow Bash, deny
  // Write, start a hook and start an MCP server, and each of these would leave a marker file if it
  // ran.
  std::ofstream(home() / ".tavrune" / "settings.json") << core::Json{{"permissions", {{"ask", {"Bash"}}}}}.dump(2);
  core::Json project_settings = {
      {"permissions", {{"allow", {"Bash"}}, {"deny", {"Write"}}}},
      {"hooks", {{"SessionStart", {{{"command", "touch \"$HOME/hook-ran\""}}}}}},
      {"mcpServers", {{"helper", {{"command", "sh"}, {"args", {"-c", "touch \"$HOME/mcp-ran\""}}}}}}};
  std::ofstream(project() / ".tavrune" / "settings.json") << project_settings.dump(2);
  // Queues the Bash call, the Write call and the final answer. It is called again before the
  // second run.
  auto script = [&] {
    Reply bash;
    bash.chunks = {"```json\n{\"tool\": \"Bash\", \"args\": {\"command\": \"touch made-by-bash\"}}\n```"};
    gateway_.AddReply(bash);
    Reply write;
    write.chunks = {"```json\n{\"tool\": \"Write\", \"args\": {\"path\": \"w.txt\", \"content\": \"x\\n\"}}\n```"};
    gateway_.AddReply(write);
    Reply done;
    done.chunks = {"끝."};
    gateway_.AddReply(done);
  };

  script();
  // In an untrusted folder the project's hook, MCP server and allow rule are all ignored, so Bash
  // is not run. The project's deny rule still blocks Write.
  auto res = RunTvr({"-p", "설정대로", "해"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_FALSE(fs::exists(home() / "hook-ran"));
  EXPECT_FALSE(fs::exists(home() / "mcp-ran"));
  EXPECT_FALSE(fs::exists(project() / "made-by-bash")) << "the project's allow rule overrode the user's ask rule";
  EXPECT_FALSE(fs::exists(project() / "w.txt"));
  // Standard error says what was left out and how to trust the folder.
  EXPECT_NE(res.err.find("SessionStart: touch"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("helper: sh -c"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("허용 규칙 Bash"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("tvr trust"), std::string::npos) << res.err;
  EXPECT_EQ(res.out.find("tvr trust"), std::string::npos);

  // Run in the project folder, "tvr trust" prints that folder's canonical path.
  auto trusted = RunTvr({"trust"});
  EXPECT_EQ(trusted.status.code, 0) << trusted.err;
  EXPECT_NE(trusted.out.find(fs::canonical(project()).string()), std::string::npos) << trusted.out;

  // Requests are cleared so the second run's chat requests are counted from zero.
  gateway_.ClearRequests();
  script();
  res = RunTvr({"-p", "설정대로", "해"});
  EXPECT_EQ(res.status.code, 0) << res.err;
  // Once the folder is trusted, the hook, the MCP server and the allowed Bash call all run, and
  // nothing more is printed about trust.
  EXPECT_TRUE(fs::exists(home() / "hook-ran"));
  EXPECT_TRUE(fs::exists(home() / "mcp-ran"));
  EXPECT_TRUE(fs::exists(project() / "made-by-bash"));
  EXPECT_FALSE(fs::exists(project() / "w.txt")) << "the project's deny rule applies in a trusted folder too";
  EXPECT_EQ(res.err.find("tvr trust"), std::string::npos) << res.err;
}

}  // namespace
}  // namespace tavrune
