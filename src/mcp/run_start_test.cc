// The MCP steps of a run's start against real files in a temporary HOME: expired runtime
// registrations are pruned with their secrets, unresolvable ones are skipped, auto-start
// servers connect once, and their tools join the run's registry.
#include "mcp/run_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "config/secrets.h"
#include "config/settings.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "diag/log.h"
#include "platform/test_env.h"

namespace tavrune::mcp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RunStartTest : public ::testing::Test {
 protected:
  // Each test gets its own HOME and a project folder as its working folder, so settings and
  // secrets are read and written only under the temporary root.
  void SetUp() override {
    root_ = core::U8Path(testsupport::MakeTempDir("tvr_mcp"));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "project");
    env_.Set(testsupport::kHomeVar, core::PathText(root_ / "home"));
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "project");
    // Diagnostics go into log_ instead of stderr; the lock keeps lines that arrive from other
    // threads from racing with log().
    diag::SetDiagnosticSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The sink is reset to stderr so later output does not go into this fixture's log_ once the
    // fixture is gone.
    diag::SetDiagnosticSink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    // The working folder is restored before the temporary root is removed, so the folder being
    // deleted is not the current one.
    fs::current_path(old_cwd_);
    testsupport::RemoveTempDir(root_);
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  fs::path root_;
  fs::path old_cwd_;
  testsupport::ScopedEnv env_;
  std::mutex mu_;
  std::string log_;
};

config::MCPRegistration Registration(config::MCPServer server, bool auto_start, const char* persistence) {
  config::MCPRegistration r;
  r.server = std::move(server);
  r.auto_start = auto_start;
  r.persistence = persistence;
  r.created_at = config::Timestamp::Now();
  return r;
}

// Four registrations cover each branch of PlanAutoStart. peer connects and manual has auto_start
// off. expired is a runtime entry whose saved secret has already expired. broken refers to a
// secret that was never saved.
TEST_F(RunStartTest, PrunesExpiredStartsTheRestOnceAndRegistersTheirTools) {
  config::MCPServer peer;
  peer.command = testsupport::BuiltProgram("tvr-fake-mcp-peer");
  config::MCPServer expired;
  expired.url = "http://127.0.0.1:1/mcp";
  expired.secret_ref = "mcp/expired";
  config::MCPServer broken;
  broken.url = "http://127.0.0.1:1/mcp";
  broken.secret_ref = "mcp/broken";
  config::Settings user;
  user.mcps = {{"peer", Registration(peer, true, "persistent")},
               {"manual", Registration(peer, false, "persistent")},
               {"expired", Registration(expired, true, "runtime")},
               {"broken", Registration(broken, true, "persistent")}};
  ASSERT_TRUE(config::SaveSettings(user).ok());
  config::Secret secret;
  secret.type = "mcp";
  secret.headers = {{"Authorization", "Bearer old"}};
  secret.expires_at = config::Timestamp::Parse("2020-01-02T03:04:05Z");
  ASSERT_TRUE(config::SaveSecret("mcp/expired", secret).ok());

  auto manager = std::make_shared<Manager>();
  auto registry = tools::NewBuiltinRegistry();
  const std::size_t builtins = registry->Size();
  // A stale tool under the peer's echo name is added first, to show that the server's echo
  // replaces it rather than adding a second entry.
  tools::ToolDef stale;
  stale.Name = "mcp__peer__echo";
  stale.Description = "older";
  registry->Add(stale);

  PrepareRunServers(core::Background(), manager, *registry, config::LoadSettings());

  EXPECT_TRUE(manager->HasStarted());
  EXPECT_EQ(manager->ServerNames(), std::vector<std::string>{"peer"});
  auto echo = registry->Get("mcp__peer__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->Description, "[MCP: peer] Echoes the message");
  EXPECT_TRUE(echo->ReadOnly);
  EXPECT_EQ(echo->Call(core::Background(), {{"message", "hi"}}), "Echo: hi");
  // The count is builtins, plus the stale tool, plus three server tools, one of which replaces the
  // stale one: builtins + 1 + 3 - 1 = builtins + 3.
  EXPECT_EQ(registry->Size(), builtins + 3);

  auto saved = config::ReadSettingsFile(config::UserSettingsPath());
  EXPECT_EQ(saved.mcps.count("expired"), 0u);
  // broken failed to resolve but is persistent, so it stays; only the expired runtime entry was
  // pruned.
  EXPECT_EQ(saved.mcps.count("broken"), 1u);
  EXPECT_EQ(saved.mcps.count("manual"), 1u);
  auto gone = config::LoadSecret("mcp/expired");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(core::ErrorKind::kNotFound));

  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[tavrune/mcp] expired secret expired (2020-01-02T03:04:05Z) — pruning"));
  EXPECT_THAT(text, HasSubstr("[tavrune/mcp] resolve broken: secret \"mcp/broken\" referenced but missing"));
  EXPECT_THAT(text, HasSubstr("[tavrune/mcp] connected peer (3 tools)"));
  EXPECT_THAT(text, HasSubstr("[tavrune/mcp] registered 3 tools from 1 servers"));

  // A later run of the same session does not start anything again but still gets the tools.
  ASSERT_TRUE(manager->DisconnectOne("peer").ok());
  // With peer disconnected and the manager already started, the second PrepareRunServers starts
  // nothing, so the new registry holds only the builtins.
  auto next = tools::NewBuiltinRegistry();
  PrepareRunServers(core::Background(), manager, *next, config::LoadSettings());
  EXPECT_EQ(manager->ServerCount(), 0u);
  EXPECT_EQ(next->Size(), builtins);
}

// The server's program does not exist. The start fails, the failure becomes one warning line, and
// the manager still counts as started with no servers.
TEST_F(RunStartTest, FailingServersAreLoggedAndTheRunGoesOn) {
  config::MCPServer missing;
  missing.command = "/nonexistent/server";
  config::Settings user;
  user.mcps = {{"gone", Registration(missing, true, "persistent")}};
  ASSERT_TRUE(config::SaveSettings(user).ok());
  // A null manager checks that PrepareRunServers creates one and stores it back.
  std::shared_ptr<Manager> manager;
  auto registry = tools::NewBuiltinRegistry();
  PrepareRunServers(core::Background(), manager, *registry, config::LoadSettings());
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->HasStarted());
  EXPECT_EQ(manager->ServerCount(), 0u);
  EXPECT_THAT(log(), HasSubstr("[tavrune/mcp] warning: mcp: 1/1 servers failed: gone: connect: mcp server \"gone\": "
                               "start \"/nonexistent/server\": no such file"));
  // RegisterTools logs only when a server is connected, so no "registered" line appears.
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("registered")));
}

}  // namespace
}  // namespace tavrune::mcp
