// The console's /mcp commands against the reference "everything" MCP server over streamable
// HTTP (as installed by setup.sh): add with each header form, list with the live and idle
// marks, remove, with a temporary HOME. Skips when node or the package is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "config/cfg.h"
#include "config/secrets.h"
#include "connect/mcp_commands.h"
#include "core/strings.h"
#include "diag/log.h"
#include "platform/process.h"
#include "platform/test_env.h"
#include "tests/peers/peer_env.h"

namespace tavrune::peers {
namespace {

using ::testing::HasSubstr;

// Fixture giving each test a fresh temporary directory, used as both HOME and working directory,
// plus a live "everything" server on a free loopback port for the /mcp commands to connect to.
class EverythingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip happens before root_ is set, so TearDown neither changes the working directory back
    // nor deletes anything.
    if (auto why = MissingModules({{"@modelcontextprotocol/server-everything", "dist/index.js"}}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    root_ = testsupport::MakeTempDir("tvr_peers_mcp");
    std::filesystem::create_directories(root_ + "/home");
    // With HOME inside root_, whatever the commands store under HOME, such as the secret and
    // settings read back below, is deleted with root_ in TearDown.
    env_.Set(testsupport::kHomeVar, root_ + "/home");
    old_cwd_ = std::filesystem::current_path();
    // TearDown changes back to old_cwd_ before removing root_, so the process never sits in a
    // deleted directory.
    std::filesystem::current_path(root_);
    diag::DiscardDiagnostics();

    // FreePort only proves the port was free when probed; the server is told to bind it through
    // the PORT variable.
    port_ = FreePort();
    platform::ProcessSpec spec;
    spec.program = Node();
    spec.args = {Module("@modelcontextprotocol/server-everything", "dist/index.js"), "streamableHttp"};
    spec.env = {{"PORT", std::to_string(port_)}};
    // Merging stderr into stdout lets the single drain thread empty both streams.
    spec.stderr_mode = platform::StderrMode::kMerge;
    auto p = platform::Process::Start(spec);
    ASSERT_TRUE(p.ok()) << p.error().message();
    server_ = std::move(*p);
    // The output is read and thrown away so the server never stalls on a full pipe. The loop ends
    // when Read fails or returns 0, which TearDown brings about by closing the process before
    // joining.
    drain_ = std::thread([this] {
      char buf[4096];
      while (true) {
        auto n = server_->Read(core::Background(), buf, sizeof buf);
        if (!n || *n == 0) return;
      }
    });
    // Allows up to 60 seconds for node to start listening; a failed ASSERT in SetUp stops the test
    // before its body runs.
    ASSERT_TRUE(WaitForPort(port_, std::chrono::seconds(60)));
    // Collects everything the console prints; Run clears it before each command so each result
    // holds one command's output.
    state_.Out = [this](std::string_view s) { out_ += s; };
  }
  void TearDown() override {
    // Session and its manager are checked first because a test can stop before any command has
    // created them.
    if (state_.Session && state_.Session->MCPManager) state_.Session->MCPManager->StopAll();
    if (server_) server_->Close();
    if (drain_.joinable()) drain_.join();
    if (!root_.empty()) {
      std::filesystem::current_path(old_cwd_);
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  // Runs one /mcp command given as the words after "/mcp" and returns only what that command
  // printed.
  std::string Run(std::vector<std::string> words) {
    out_.clear();
    connect::cmdMCP(words, state_);
    return out_;
  }
  std::string url() const { return core::Sprintf("http://127.0.0.1:%d/mcp", port_); }

  std::string root_;
  testsupport::ScopedEnv env_;
  std::filesystem::path old_cwd_;
  int port_ = 0;
  std::unique_ptr<platform::Process> server_;
  std::thread drain_;
  connect::ConsoleState state_;
  std::string out_;
};

TEST_F(EverythingCommands, AddListRemove) {
  // Quoted and split by the console, single-quoted in one word, and an ordinary header.
  std::string out = Run({"add", "everything", url(), "--header", "\"Authorization:", "Bearer", "abc\"", "-H",
                         "'X-API-Key=key-1'", "-H", "X-Trace: on", "--transport", "http"});
  // ASSERT stops the test when add did not connect, and prints the whole output to show why.
  ASSERT_THAT(out, HasSubstr("everything 연결됨 — ")) << out;
  EXPECT_THAT(out, HasSubstr("개 도구 사용 가능\n"));
  // All three header spellings are parsed: the double-quoted value split over three words becomes
  // "Bearer abc", the single-quoted word with '=' becomes key-1, and "X-Trace: on" uses
  // colon-space. Authorization and X-API-Key go to the secret store, while X-Trace stays in the
  // plain registry entry checked below.
  auto secret = config::LoadSecret("mcp/everything");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer abc"}, {"X-API-Key", "key-1"}}));
  auto cfg = config::NewCfg();
  ASSERT_TRUE(cfg.ok());
  auto regs = config::MCPRegistry(**cfg).List();
  ASSERT_EQ(regs.count("everything"), 1u);
  EXPECT_EQ(regs["everything"].server.headers, (std::map<std::string, std::string>{{"X-Trace", "on"}}));
  EXPECT_EQ(regs["everything"].server.transport, "http");

  // Tools are named mcp__<server>__<tool>. A successful echo shows the connection that add opened
  // is live and round-trips non-ASCII text.
  auto echo = state_.Session->MCPManager->CallTool(core::Background(), "mcp__everything__echo", {{"message", "메아리"}});
  ASSERT_TRUE(echo.ok()) << echo.error().message();
  EXPECT_EQ(*echo, "Echo: 메아리");

  // An unknown transport name is rejected, and the message quotes the name as given.
  EXPECT_THAT(Run({"add", "x", url(), "--transport", "streamable"}), HasSubstr("지원되지 않는 transport: \"streamable\""));
  // Registered by hand in the settings, never connected: idle.
  config::MCPRegistration idle;
  // Written straight into the registry without cmdMCP, so no connection exists and list must show
  // it as idle.
  idle.server.url = url();
  idle.persistence = "persistent";
  ASSERT_TRUE(config::MCPRegistry(**cfg).Add("later", idle).ok());
  out = Run({"list"});
  // The live row uses a green filled dot, and its name is followed by the auto-start and +secret
  // marks on the same line.
  EXPECT_THAT(out, HasSubstr("\033[38;2;100;220;100m● live\033[0m everything"));
  EXPECT_THAT(out, HasSubstr("auto-start  +secret\n"));
  // The exact spacing pins the column layout: "later" is padded with 25 spaces, then the
  // persistence, transport and URL columns follow, with trailing spaces.
  EXPECT_THAT(out, HasSubstr("\033[38;2;107;114;128m○ idle\033[0m later" + std::string(25, ' ') + "  persistent  http " +
                             url() + "    \n"));

  // Removal disconnects the server, leaving the manager empty, and deletes the stored secret.
  EXPECT_EQ(Run({"remove", "everything"}), "\n  \033[38;2;100;220;100m✔\033[0m  everything 제거됨.\n\n");
  EXPECT_EQ(state_.Session->MCPManager->ServerCount(), 0u);
  EXPECT_FALSE(config::LoadSecret("mcp/everything").ok());
  // The "rm" alias works, and a name that was never registered still reports success.
  EXPECT_EQ(Run({"rm", "nobody"}), "\n  \033[38;2;100;220;100m✔\033[0m  nobody 제거됨.\n\n");
  // Removing one server leaves the hand-registered idle entry in place.
  EXPECT_THAT(Run({"list"}), HasSubstr("○ idle\033[0m later"));
}

}  // namespace
}  // namespace tavrune::peers
