// Project and account memory end to end: `tvr -p` in a temporary project with memory files
// and a git repository, and the system prompt the fake gateway received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"

namespace tavrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::Reply;

// Each test gets a fresh temporary HOME and project and a started fake gateway. Tests write memory
// files and credentials, optionally create a git repository, and then inspect the system prompt of
// one run.
class MemoryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the folder unique for each test.
    root_ = fs::temp_directory_path() / ("tvr-e2e-memory-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".tavrune" / "secrets");
    fs::create_directories(project());
    ASSERT_TRUE(gateway_.Start(0).ok());
  }
  void TearDown() override {
    gateway_.Stop();
    fs::remove_all(root_);
  }

  fs::path project() const { return root_ / "project"; }
  fs::path tavrune() const { return root_ / "home" / ".tavrune"; }

  // Creates any missing parent folders, and writes in binary mode so the text is stored byte for
  // byte.
  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The chat section always points at the fake gateway. A second credentials section with its own
  // URL and key is added only when drive_url is non-empty.
  void WriteAuth(const std::string& drive_url) {
    core::Json auth = {{"marlox", {{"api_url", gateway_.url() + "/"}, {"api_key", "test-key"}}}};
    if (!drive_url.empty()) auth["stowbin"] = {{"api_url", drive_url}, {"api_key", "drive-key"}};
    Write(tavrune() / "secrets" / "auth.json", auth.dump(2));
    std::filesystem::permissions(tavrune() / "secrets" / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // The environment of every child: the temporary HOME, no system git settings, and no
  // repository found above the test's folder.
  std::vector<std::pair<std::string, std::string>> Env() const {
    // The git author and committer variables let the commit in a test succeed without a user
    // config, since HOME is empty. The ceiling directory stops git from finding any repository
    // above the temporary root.
    return {{"HOME", (root_ / "home").string()},
            {"MARLOX_API_KEY", ""},
            {"TVR_EVAL", ""},
            {"TAVRUNE_DEBUG", ""},
            {"LOCALAPPDATA", ""},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CEILING_DIRECTORIES", root_.string()},
            {"GIT_AUTHOR_NAME", "Tester"},
            {"GIT_AUTHOR_EMAIL", "tester@example.com"},
            {"GIT_COMMITTER_NAME", "Tester"},
            {"GIT_COMMITTER_EMAIL", "tester@example.com"}};
  }

  // Runs any program in the project folder with Env(); the tests use it for both git and tvr. On a
  // launch failure it returns an empty RunResult.
  platform::RunResult Run(const std::string& program, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.dir = project().string();
    spec.env = Env();
    spec.timeout = std::chrono::seconds(60);
    auto res = platform::Run(core::Background(), spec);
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().message());
    return res.ok() ? *res : platform::RunResult{};
  }

  // Runs `tvr -p` once and returns the system prompt the gateway got.
  std::string SystemPromptOfARun() {
    Reply reply;
    reply.chunks = {"네."};
    gateway_.AddReply(reply);
    const char* dir = std::getenv("TVR_BUILD_DIR");
    auto res = Run(std::string(dir ? dir : "build/dev") + "/tvr", {"-p", "안녕"});
    EXPECT_EQ(res.status.code, 0) << res.err;
    auto chats = gateway_.ChatRequests();
    if (chats.empty()) {
      ADD_FAILURE() << "no chat request";
      return "";
    }
    // The last chat request is read, and its first message must be the system prompt.
    auto body = core::Json::parse(chats.back().body);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    return body["messages"][0]["content"].get<std::string>();
  }

  fs::path root_;
  FakeGateway gateway_{"test-key"};
};

TEST_F(MemoryE2E, SystemPromptEndsWithTheMemoryBlockInOrder) {
  // The memory file below is placed under drive_example_com for this URL: the host's dots become
  // underscores, and the port and path play no part in the folder name.
  WriteAuth("https://drive.example.com:8443/api");
  Write(tavrune() / "memory" / "drive_example_com" / "memory.md", "- 답은 한국어로\n");
  Write(project() / "CLAUDE.md", "# Build\nmake test\n");
  Write(project() / ".tavrune.md", "Use tabs.\n");
  Write(project() / "package.json", "{}\n");
  // Only package.json is committed, so CLAUDE.md and .tavrune.md show as untracked in the git
  // status.
  ASSERT_EQ(Run("git", {"init", "-q", "-b", "main"}).status.code, 0);
  ASSERT_EQ(Run("git", {"add", "package.json"}).status.code, 0);
  ASSERT_EQ(Run("git", {"commit", "-q", "-m", "first commit"}).status.code, 0);

  const std::string prompt = SystemPromptOfARun();
  const auto start = prompt.find("\n[User preferences]\n");
  // On failure the message shows the prompt's last 600 characters, or all of it when it is
  // shorter.
  ASSERT_NE(start, std::string::npos) << prompt.substr(prompt.size() > 600 ? prompt.size() - 600 : 0);
  const std::string block = prompt.substr(start);
  // The sections must appear in this order: user preferences, project context (CLAUDE.md, then
  // ---, then .tavrune.md), the stack detected from package.json, and git status.
  EXPECT_THAT(block, ::testing::StartsWith("\n[User preferences]\n- 답은 한국어로\n\n"
                                           "[Project context]\n# Build\nmake test\n\n---\n\nUse tabs.\n\n"
                                           "[Detected stack]\nNode.js (package.json)\n\n"
                                           "[Git status]\nBranch: main\n?? .tavrune.md\n?? CLAUDE.md\n"
                                           "Recent commits:\n"));
  // The commit line is matched only at its end, since the text before the message is not fixed.
  EXPECT_THAT(block, ::testing::EndsWith(" first commit\n")) << "the block closes the prompt";
}

TEST_F(MemoryE2E, NoSourcesNoBlock) {
  // An empty argument writes no second credentials section, and this test creates no memory files,
  // project notes or git repository.
  WriteAuth("");
  const std::string prompt = SystemPromptOfARun();
  ASSERT_FALSE(prompt.empty());
  // None of the four section headings may appear anywhere in the prompt.
  for (const char* heading : {"[User preferences]", "[Project context]", "[Detected stack]", "[Git status]"}) {
    EXPECT_EQ(prompt.find(heading), std::string::npos) << heading;
  }
}

}  // namespace
}  // namespace tavrune
