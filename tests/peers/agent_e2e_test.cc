// `tvr -p` with an MCP server end to end: the user settings of a temporary HOME register
// the "everything" server to start with the first run; the fake gateway's answers call
// mcp__everything__echo twice; the tool result reaches the output, the second identical
// read-only call is served from the run's read cache (the server sees one call), and no
// server process outlives tvr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/strings.h"
#include "platform/process.h"
#include "testing/fake_gateway.h"
#include "tests/peers/peer_env.h"

namespace tavrune::peers {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

TEST(AgentWithMCP, AutoStartedServerToolRunsAndRepeatsComeFromTheReadCache) {
  if (auto why = MissingModules({{"@modelcontextprotocol/server-everything", "dist/index.js"}}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::string tmpl = (fs::temp_directory_path() / "tvr_mcp_e2e_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "home" / ".tavrune" / "secrets");
  fs::create_directories(root / "project");

  testing::FakeGateway gateway("test-key");
  ASSERT_TRUE(gateway.Start(0).ok());
  Json auth = {{"marlox", {{"api_url", gateway.url()}, {"api_key", "test-key"}}}};
  std::ofstream(root / "home" / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
  // Credentials are the user's alone; a file others can read is reported and tightened.
  fs::permissions(root / "home" / ".tavrune" / "secrets" / "auth.json", fs::perms::owner_read | fs::perms::owner_write);

  // The server's input is copied to a log, so the test sees every request it got.
  const fs::path wire = root / "wire.log";
  const std::string command = "tee -a '" + wire.string() + "' | exec '" + Node() + "' '" +
                              Module("@modelcontextprotocol/server-everything", "dist/index.js") + "' stdio";
  Json settings = {
      {"schemaVersion", 2},
      {"mcps",
       {{"everything",
         {{"server", {{"command", "sh"}, {"args", {"-c", command}}, {"env", {{"TVR_E2E_MARK", root.string()}}}}},
          {"persistence", "persistent"},
          {"autoStart", true},
          {"createdAt", "2026-01-01T00:00:00Z"}}}}},
  };
  std::ofstream(root / "home" / ".tavrune" / "settings.json") << settings.dump(2);

  const std::string call = "```json\n{\"tool\": \"mcp__everything__echo\", \"args\": {\"message\": \"메아리\"}}\n```";
  testing::Reply first;
  first.chunks = {"에코를 호출합니다.\n" + call};
  testing::Reply second;
  second.chunks = {"한 번 더 확인합니다.\n" + call};
  testing::Reply last;
  last.chunks = {"끝났습니다."};
  gateway.SetScript({first, second, last});

  platform::ProcessSpec spec;
  spec.program = BuildDir() + "/tvr";
  spec.args = {"-p", "에코 도구를 불러줘"};
  spec.dir = (root / "project").string();
  spec.env = {{"HOME", (root / "home").string()}, {"MARLOX_API_KEY", ""}, {"TVR_EVAL", ""},
              {"TAVRUNE_DEBUG", ""}, {"LOCALAPPDATA", ""}};
  spec.timeout = std::chrono::seconds(120);
  auto res = platform::Run(core::Background(), spec);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status.code, 0) << res->err;
  EXPECT_EQ(Count(res->out, "??TOOL: mcp__everything__echo"), 2u) << res->out;
  EXPECT_EQ(Count(res->out, "Echo: 메아리"), 2u) << res->out;
  EXPECT_THAT(res->out, HasSubstr("끝났습니다."));

  // The result went back to the model as a tool message.
  auto chats = gateway.ChatRequests();
  ASSERT_EQ(chats.size(), 3u);
  auto messages = Json::parse(chats[1].body)["messages"];
  EXPECT_EQ(messages.back()["content"], "[Tool: mcp__everything__echo]\nEcho: 메아리");
  // The tool documentation in the system prompt names the server's tool.
  EXPECT_THAT(Json::parse(chats[0].body)["messages"][0]["content"].get<std::string>(),
              HasSubstr("mcp__everything__echo"));

  const std::string requests = ReadAll(wire);
  EXPECT_EQ(Count(requests, "\"method\":\"tools/call\""), 1u) << requests;
  EXPECT_EQ(Count(requests, "\"method\":\"initialize\""), 1u);
  // tvr closed the connection on its way out: no server process is left behind.
  EXPECT_TRUE(WaitForNoProcessWithEnv("TVR_E2E_MARK=" + root.string(), std::chrono::seconds(15)));
  EXPECT_THAT(requests, HasSubstr("notifications/cancelled"));

  gateway.Stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrune::peers
