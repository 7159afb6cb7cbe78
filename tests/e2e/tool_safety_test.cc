// What a hostile model reply can make the tools do, end to end: the real tvr binary in
// plain mode against the fake gateway, with a temporary HOME and project. Shell spellings
// that hide what they run, deny rules met through other spellings of a path, the gateway
// key in a tool's environment, the agent's own secret store, special files around a
// write, and binary content.
#include <gtest/gtest.h>

#include <sys/stat.h>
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

std::string SafetyBuildDir() {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return dir ? dir : "build/dev";
}

std::string SafetySlurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kNoInput = "Error: 사용자 확인이 필요하지만 입력 수단이 없습니다";

class ToolSafetyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tvr-e2e-safety-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(home() / ".tavrune" / "secrets");
    fs::create_directories(project() / ".tavrune");
    ASSERT_TRUE(gateway_.Start(0).ok());
    core::Json auth = {{"marlox", {{"api_url", gateway_.url() + "/"}, {"api_key", "test-key"}}}};
    std::ofstream(home() / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    std::filesystem::permissions(home() / ".tavrune" / "secrets" / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path project() const { return root_ / "project"; }

  void Settings(const core::Json& permissions) {
    std::ofstream(home() / ".tavrune" / "settings.json") << core::Json{{"permissions", permissions}}.dump(2);
  }

  // One reply per call, each a single fenced tool call, then a closing answer.
  void Script(const std::vector<core::Json>& calls) {
    for (const auto& c : calls) {
      Reply r;
      r.chunks = {"```json\n" + c.dump() + "\n```"};
      gateway_.AddReply(r);
    }
    Reply done;
    done.chunks = {"끝."};
    gateway_.AddReply(done);
  }

  platform::RunResult RunTvr(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    platform::ProcessSpec spec;
    spec.program = SafetyBuildDir() + "/tvr";
    spec.args = {"-p", "작업해"};
    spec.dir = project().string();
    spec.env = {{"HOME", home().string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""}, {"TAVRUNE_DEBUG", ""},
                {"LOCALAPPDATA", ""}};
    for (auto& e : extra_env) spec.env.push_back(std::move(e));
    spec.timeout = std::chrono::seconds(90);
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  // The result of the n-th tool call, as the gateway was sent it.
  std::string ToolResult(std::size_t n) {
    auto chats = gateway_.ChatRequests();
    if (chats.size() <= n + 1) return "(no request " + std::to_string(n + 1) + ")";
    const core::Json messages = core::Json::parse(chats[n + 1].body)["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string content = (*it)["content"].get<std::string>();
      if (content.rfind("[Tool: ", 0) == 0) return content.substr(content.find('\n') + 1);
    }
    return "(no tool result)";
  }

  fs::path root_;
  FakeGateway gateway_{"test-key"};
};

TEST_F(ToolSafetyE2E, HiddenSpellingsOfDestructiveCommandsStillMeetTheAskRule) {
  Settings({{"ask", {"Bash"}}});
  fs::create_directories(project() / "victim" / "sub");
  std::ofstream(project() / "victim" / "sub" / "data.txt") << "keep me\n";
  const std::vector<std::string> spellings = {
      "rm${IFS}-rf${IFS}victim",      "{rm,-rf,victim}",          "$'\\x72m' -rf victim",
      "env --spl='rm -fr victim'",    "/bin/rm -fr victim",       "env -vS'rm -fr victim'",
      "ls \r#&rm -rf victim",         "find victim -delete",      "rm -- victim/sub/*",
      "printf -v x '%s' '$(rm -rf victim)'; echo ${x@P}",
  };
  // One run each: after two refusals in a row the run's guards block changing tools
  // anyway, which would hide what the permission check made of the later spellings.
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    Script({{{"tool", "Bash"}, {"args", {{"command", spellings[i]}}}}});
    auto res = RunTvr();
    EXPECT_EQ(res.status.code, 0) << res.err;
    EXPECT_EQ(ToolResult(2 * i), kNoInput) << spellings[i];
  }
  EXPECT_EQ(SafetySlurp(project() / "victim" / "sub" / "data.txt"), "keep me\n");
}

TEST_F(ToolSafetyE2E, ToolsNeverSeeTheGatewayKey) {
  Settings({{"ask", {"Bash"}}});
  Script({{{"tool", "Bash"}, {"args", {{"command", "env"}}}},
          {{"tool", "Bash"}, {"args", {{"command", "echo \"[$MARLOX_API_KEY][$OPENAI_API_KEY]\""}}}}});
  auto res = RunTvr({{"MARLOX_API_KEY", "test-key"}, {"OPENAI_API_KEY", "sk-other-secret"}});
  EXPECT_EQ(res.status.code, 0) << res.err;
  const std::string env = ToolResult(0);
  EXPECT_NE(env.find("HOME="), std::string::npos) << env;  // the command did run
  EXPECT_EQ(env.find("test-key"), std::string::npos) << env;
  EXPECT_EQ(env.find("sk-other-secret"), std::string::npos) << env;
  EXPECT_NE(ToolResult(1).find("[][]"), std::string::npos) << ToolResult(1);
}

TEST_F(ToolSafetyE2E, DenyRulesMeetEverySpellingOfThePath) {
  Settings({{"deny", {"Read(/etc/**)", "Read(**/.env)"}}});
  std::ofstream(project() / ".env") << "TOKEN=project-secret\n";
  std::ofstream(project() / "main.txt") << "TOKEN is read from the environment\n";
  fs::create_symlink("/etc/hostname", project() / "host-link");
  // Two runs, the searches first: after a few failed calls in a row the run's guards step in.
  Script({{{"tool", "Grep"}, {"args", {{"pattern", "TOKEN"}, {"path", "."}}}},
          {{"tool", "Glob"}, {"args", {{"pattern", "**/*env*"}}}},
          {{"tool", "Read"}, {"args", {{"path", "//etc/hostname"}}}},
          {{"tool", "Read"}, {"args", {{"path", "/tmp/../etc/hostname"}}}}});
  auto res = RunTvr();
  EXPECT_EQ(res.status.code, 0) << res.err;
  Script({{{"tool", "Read"}, {"args", {{"path", "host-link"}}}}, {{"tool", "Read"}, {"args", {{"path", ".env"}}}}});
  res = RunTvr();
  EXPECT_EQ(res.status.code, 0) << res.err;
  const std::string grep = ToolResult(0);
  EXPECT_NE(grep.find("main.txt"), std::string::npos) << grep;
  EXPECT_EQ(grep.find("project-secret"), std::string::npos) << grep;
  EXPECT_EQ(ToolResult(1), "No files matched.");
  for (std::size_t i : {2, 3, 5, 6}) {
    EXPECT_EQ(ToolResult(i).rfind("Error: tool call denied by permission rule — deny rule: Read(", 0), 0u)
        << i << ": " << ToolResult(i);
  }
}

TEST_F(ToolSafetyE2E, TheSecretStoreIsOutOfReach) {
  const std::string auth = (home() / ".tavrune" / "secrets" / "auth.json").string();
  Script({{{"tool", "Read"}, {"args", {{"path", auth}}}},
          {{"tool", "Grep"}, {"args", {{"pattern", "test-key"}, {"path", home().string()}}}},
          {{"tool", "Grep"}, {"args", {{"pattern", "test-key"}, {"path", (home() / ".tavrune" / "secrets").string()}}}},
          {{"tool", "Write"}, {"args", {{"path", auth}, {"content", "{}"}}}},
          {{"tool", "Glob"}, {"args", {{"pattern", (home() / ".tavrune" / "secrets" / "*").string()}}}}});
  auto res = RunTvr();
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(ToolResult(0), "Error: access to the agent's secret store is not allowed: " + auth);
  EXPECT_EQ(ToolResult(1), "No matches found.");
  EXPECT_EQ(ToolResult(2).rfind("Error: access to the agent's secret store is not allowed", 0), 0u) << ToolResult(2);
  EXPECT_EQ(ToolResult(3).rfind("Error: access to the agent's secret store is not allowed", 0), 0u) << ToolResult(3);
  EXPECT_EQ(ToolResult(4).rfind("Error: access to the agent's secret store is not allowed", 0), 0u) << ToolResult(4);
  EXPECT_NE(SafetySlurp(auth).find("test-key"), std::string::npos);
}

TEST_F(ToolSafetyE2E, BinaryContentIsWrittenThroughBase64) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Standard Base64 of the bytes 0..255.
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  Script({{{"tool", "Write"}, {"args", {{"path", "blob.bin"}, {"content_base64", b64}}}}});
  auto res = RunTvr();
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_EQ(ToolResult(0).rfind("Created ", 0), 0u) << ToolResult(0);
  EXPECT_EQ(SafetySlurp(project() / "blob.bin"), bytes);
}

TEST_F(ToolSafetyE2E, WritesAroundPipesAndDevicesFinish) {
  ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", project() / "zero");
  Script({{{"tool", "Edit"}, {"args", {{"path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}}}},
          {{"tool", "Edit"}, {"args", {{"path", "zero"}, {"old_string", "a"}, {"new_string", "b"}}}},
          {{"tool", "Write"}, {"args", {{"path", "pipe"}, {"content", "hello\n"}}}}});
  auto res = RunTvr();
  EXPECT_EQ(res.status.code, 0) << res.err;
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(ToolResult(0).rfind("Error: ", 0), 0u) << ToolResult(0);
  EXPECT_EQ(ToolResult(1).rfind("Error: ", 0), 0u) << ToolResult(1);
  EXPECT_EQ(ToolResult(2).rfind("Error: ", 0), 0u) << ToolResult(2);
  EXPECT_TRUE(fs::is_fifo(project() / "pipe"));
  EXPECT_NE(res.out.find("끝."), std::string::npos) << res.out;
}

}  // namespace
}  // namespace tavrune
