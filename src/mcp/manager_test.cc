// The manager and the tool adapter: name routing, schema flattening, the read-only
// decision, failure hints, transport choice, parallel start with partial failure, and
// the fake companion over the local pipe with its token check.
#include "mcp/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/strings.h"
#include "mcp/adapter.h"
#include "platform/home.h"
#include "platform/local_pipe.h"
#include "platform/test_env.h"
#include "testing/fake_companion.h"

namespace tavrune::mcp {
namespace {

using core::Json;
using ::testing::HasSubstr;

// Stdio server config that runs the prebuilt peer program, passing the mode through as "--mode
// <mode>".
config::MCPServer Peer(const std::string& mode = "normal") {
  config::MCPServer s;
  s.command = testsupport::BuiltProgram("tvr-fake-mcp-peer");
  s.args = {"--mode", mode};
  return s;
}

// The manager has no servers, so names that parse fail at lookup while the rest fail at parsing.
// The first case shows that only the first two "__" split.
TEST(ManagerTest, ToolNamesRouteToServerAndTool) {
  Manager m;
  struct Case {
    std::string full;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mcp__docs__read__table", "MCP server \"docs\" not connected"},
      {"mcp__docs__x", "MCP server \"docs\" not connected"},
      {"mcp__docs", "invalid MCP tool name: mcp__docs"},
      {"tool__docs__x", "invalid MCP tool name: tool__docs__x"},
      {"Read", "invalid MCP tool name: Read"},
  };
  for (const auto& c : cases) {
    auto out = m.CallTool(core::Background(), c.full, Json::object());
    ASSERT_FALSE(out.ok()) << c.full;
    EXPECT_EQ(out.error().message(), c.want);
  }
}

// The schema has one property per branch: typed with a description and required, typed only,
// description only, and non-object. The 3 in "required" is skipped.
TEST(ManagerTest, InputSchemaFlattensToOneLinePerArgument) {
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"path", {{"type", "string"}, {"description", "file"}}},
                   {"limit", {{"type", "integer"}}},
                   {"note", {{"description", "free text"}}},
                   {"raw", true}}},
                 {"required", {"path", 3}}};
  auto flat = FlattenInputSchema(schema);
  EXPECT_EQ(flat, (std::map<std::string, std::string>{{"path", "string (required) — file"},
                                                       {"limit", "integer (optional)"},
                                                       {"note", "(optional) — free text"},
                                                       {"raw", "any"}}));
  // Null JSON is not an object, and an object without "properties" has nothing to flatten.
  EXPECT_TRUE(FlattenInputSchema(Json()).empty());
  EXPECT_TRUE(FlattenInputSchema(Json{{"type", "object"}}).empty());
}

// Each case builds one def through BuildToolDefs and the adapter. Judging by the read_only column,
// an explicit hint overrides the default for that tool name in both directions.
TEST(ManagerTest, AdapterFlagsAndTexts) {
  auto manager = std::make_shared<Manager>();
  struct Case {
    std::string tool;
    std::optional<bool> hint;
    bool read_only;
  };
  const std::vector<Case> cases = {
      {"get_document", std::nullopt, true},
      {"get_document", false, false},
      {"write_text", std::nullopt, false},
      {"write_text", true, true},
      {"status", std::nullopt, true},
  };
  for (const auto& c : cases) {
    MCPToolSchema schema;
    schema.name = c.tool;
    schema.description = "does things";
    // The hint goes into the first member of MCPAnnotations; the other two stay empty.
    if (c.hint) schema.annotations = MCPAnnotations{c.hint, std::nullopt, std::nullopt};
    auto defs = BuildToolDefs("docs", {schema});
    ASSERT_EQ(defs.size(), 1u);
    // The def holds the shared manager, so its Call routes through Manager::CallTool.
    tools::ToolDef def = AsToolDef(defs[0], manager);
    EXPECT_EQ(def.Name, "mcp__docs__" + c.tool);
    EXPECT_EQ(def.Description, "[MCP: docs] does things");
    EXPECT_EQ(def.ReadOnly, c.read_only) << c.tool;
    EXPECT_TRUE(def.ConcurrencySafe);
    EXPECT_FALSE(def.Destructive);
    EXPECT_FALSE(def.HasStream());
    EXPECT_FALSE(static_cast<bool>(def.NeedsConfirm));
    EXPECT_EQ(def.MaxResultChars, 0);
    // No server behind it: the failure is a result text, never an exception.
    EXPECT_EQ(def.Call(core::Background(), Json::object()), "Error: MCP server \"docs\" not connected");
  }
}

// EnrichResult appends a fixed hint to some failure texts. The table pins the exact text appended,
// and "" means the text is returned unchanged. A status number without an error marker, and a 500,
// get nothing.
TEST(ManagerTest, FailureTextsGetHints) {
  struct Case {
    std::string text;
    std::string hint;  // "" = unchanged
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"(no output)", ""},
      {"HTTP 401 but all fine", ""},
      {"Error: HTTP 401: unauthorized", "\n\n💡 토큰이 만료됐거나 유효하지 않습니다.\n   사용자에게 새 box_session 토큰 발급을 요청하세요."},
      {"Error: HTTP 403: box-scoped token cannot list boxes",
       "\n\n💡 이 box_session 토큰으로 불가한 작업입니다.\n   선택지:\n   1. copy_box — 현재 박스를 복제 (현재 토큰 그대로 사용 "
       "가능)\n   2. 사용자에게 전체계정 토큰 요청"},
      {"tool error: 403 READONLY block",
       "\n\n💡 읽기 전용 블록(template_ref, field_table 등)은 수정 불가합니다.\n   read_document_outline로 블록 타입을 확인하세요."},
      {"⛔ 403 forbidden", "\n\n💡 접근 권한이 없습니다. 토큰 범위를 확인하세요."},
      {"Error: HTTP 405: method not allowed", "\n\n💡 API 메서드 불일치입니다. tavrune 업데이트가 필요할 수 있습니다."},
      {"Error: HTTP 500: oops", ""},
  };
  // Each expectation is the text plus the hint, so the original text must stay intact at the
  // front.
  for (const auto& c : cases) EXPECT_EQ(EnrichResult(c.text), c.text + c.hint) << c.text;
}

// Of three servers, one is refused in NewClient for the legacy transport, so port 1 is never
// dialed; one has no transport; one is a real peer. The doubled "connect: connect legacy" is the
// step prefix added over NewClient's own prefix.
TEST(ManagerTest, StartAllConnectsWhatItCanAndReportsTheRest) {
  Manager m;
  config::MCPServer legacy;
  legacy.url = "http://127.0.0.1:1/sse";
  legacy.transport = "sse";
  config::MCPServer nothing;
  std::map<std::string, config::MCPServer> servers = {{"legacy", legacy}, {"nothing", nothing}, {"peer", Peer()}};
  auto st = m.StartAll(core::Background(), servers);
  ASSERT_FALSE(st.ok());
  // Failures are listed in the order they happened.
  const std::string msg = st.error().message();
  EXPECT_TRUE(core::StartsWith(msg, "mcp: 2/3 servers failed: ")) << msg;
  EXPECT_THAT(msg, HasSubstr("legacy: connect: connect legacy: legacy HTTP+SSE transport not supported — see "
                             "docs/mcp-http-transport-plan.md §3"));
  EXPECT_THAT(msg, HasSubstr("nothing: connect: connect nothing: no transport configured (need URL, PipeName, or "
                             "Command)"));
  EXPECT_THAT(msg, HasSubstr("; "));
  // Start is recorded despite the failures, and only the peer made it into clients_.
  EXPECT_TRUE(m.HasStarted());
  EXPECT_EQ(m.ServerCount(), 1u);
  auto tools = m.AllTools();
  // The peer reports three tools, and echo comes first in its list.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].FullName, "mcp__peer__echo");
  EXPECT_EQ(tools[0].ArgsSchema.at("message"), "string (required) — text to echo");
  auto out = m.CallTool(core::Background(), "mcp__peer__echo", Json{{"message", "hi"}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "Echo: hi");
}

// The second ConnectOne on "peer" replaces the first. Counts stay at 1 server and 3 tools, not 2
// and 6, because both maps are keyed by server name.
TEST(ManagerTest, ConnectOneReplacesAndDisconnectOneForgets) {
  Manager m;
  ASSERT_TRUE(m.ConnectOne(core::Background(), "peer", Peer()).ok());
  ASSERT_TRUE(m.ConnectOne(core::Background(), "peer", Peer()).ok());
  EXPECT_EQ(m.ServerCount(), 1u);
  EXPECT_EQ(m.AllTools().size(), 3u);
  EXPECT_TRUE(m.DisconnectOne("peer").ok());
  EXPECT_EQ(m.ServerCount(), 0u);
  EXPECT_TRUE(m.AllTools().empty());
  // A second disconnect finds nothing and returns a message carrying the kNotConnected kind.
  auto again = m.DisconnectOne("peer");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "MCP server \"peer\" not connected");
  EXPECT_TRUE(again.error().Is(core::ErrorKind::kNotConnected));

  // A command path that does not exist fails at client creation, is wrapped as "connect:", and
  // nothing is stored.
  config::MCPServer missing;
  missing.command = "/nonexistent/mcp-server";
  auto st = m.ConnectOne(core::Background(), "gone", missing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "connect: mcp server \"gone\": start \"/nonexistent/mcp-server\": no such file");
  EXPECT_EQ(m.ServerCount(), 0u);
}

// The fixture points XDG_RUNTIME_DIR at a per-process temp directory, so the fake companion and
// the client resolve pipe paths there. Afterwards it restores the old value or unsets the
// variable.
class CompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = platform::GetEnv("XDG_RUNTIME_DIR");
    // The process id keeps concurrently running test processes in separate directories.
    dir_ = std::filesystem::temp_directory_path() / ("tvr-mcp-companion-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(platform::SetEnv("XDG_RUNTIME_DIR", dir_.string()).ok());
  }
  void TearDown() override {
    if (old_) {
      (void)platform::SetEnv("XDG_RUNTIME_DIR", *old_);
    } else {
      (void)platform::UnsetEnv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(dir_);
  }
  std::optional<std::string> old_;
  std::filesystem::path dir_;
};

// The companion keeps one document across calls, so the order matters: get_text fails before any
// document exists, create_document opens one, and write_markdown fills paragraphs 0 to 2.
TEST_F(CompanionTest, DocumentToolsOverThePipeWithTheRightToken) {
  testing::FakeCompanion companion("pontiq-mcp-tok1", "tok1");
  ASSERT_TRUE(companion.Start().ok());
  auto manager = std::make_shared<Manager>();
  config::MCPServer server;
  server.pipe_name = "pontiq-mcp-tok1";
  server.token = "tok1";
  ASSERT_TRUE(manager->ConnectOne(core::Background(), "pontiq", server).ok());

  std::map<std::string, tools::ToolDef> defs;
  for (const auto& t : manager->AllTools()) defs.emplace(t.ToolName, AsToolDef(t, manager));
  for (const char* name : {"get_status", "get_text", "get_structure", "create_document", "write_markdown",
                           "insert_markdown", "append_paragraph"}) {
    EXPECT_EQ(defs.count(name), 1u) << name;
  }
  auto call = [&](const std::string& tool, const Json& args) { return defs.at(tool).Call(core::Background(), args); };
  EXPECT_EQ(call("get_text", Json::object()), "Error: tool error: no document is open");
  EXPECT_EQ(call("create_document", {{"title", "보고서"}}), "created document: 보고서");
  EXPECT_EQ(call("write_markdown", {{"markdown", "# 제목\n본문입니다.\n- 항목"}}), "wrote 3 paragraphs");
  // After paragraphs 0 to 2 exist, the appended paragraph gets index 3.
  EXPECT_EQ(call("append_paragraph", {{"text", "끝"}}), "appended paragraph 3");
  // Inserting at 0 shifts everything down by one, giving five paragraphs with the heading at 1 and
  // the bullet at 3.
  EXPECT_EQ(call("insert_markdown", {{"markdown", "앞"}, {"position", 0}}), "inserted 1 paragraphs at 0");
  EXPECT_EQ(call("get_text", Json::object()), "앞\n제목\n본문입니다.\n항목\n끝");
  // A call missing its required argument comes back as a parameter-error text naming the tool, not
  // as an exception.
  EXPECT_THAT(call("append_paragraph", Json::object()),
              HasSubstr("[파라미터 오류] append_paragraph (도구 자체는 사용 가능"));
  auto paragraphs = companion.paragraphs();
  ASSERT_EQ(paragraphs.size(), 5u);
  EXPECT_EQ(paragraphs[1].style, "heading1");
  EXPECT_EQ(paragraphs[3].style, "bullet");
  EXPECT_EQ(companion.title(), "보고서");
  EXPECT_TRUE(defs.at("get_status").ReadOnly);
  EXPECT_FALSE(defs.at("write_markdown").ReadOnly);
}

// A wrong token is refused at Initialize. The step prefix "initialize: " sits in front of the
// client's own "initialize: ", the companion counts one refused handshake, and no client is
// stored.
TEST_F(CompanionTest, AWrongTokenIsRefusedAtTheHandshake) {
  testing::FakeCompanion companion("pontiq-mcp-right", "right");
  ASSERT_TRUE(companion.Start().ok());
  Manager m;
  config::MCPServer server;
  server.pipe_name = "pontiq-mcp-right";
  server.token = "wrong";
  auto st = m.ConnectOne(core::Background(), "pontiq", server);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "initialize: initialize: invalid auth token");
  EXPECT_EQ(companion.refused_handshakes(), 1);
  EXPECT_EQ(m.ServerCount(), 0u);

  // A pipe name with no listener fails at the connect step, while dialing the path derived from
  // the name.
  server.pipe_name = "pontiq-mcp-absent";
  st = m.ConnectOne(core::Background(), "pontiq", server);
  ASSERT_FALSE(st.ok());
  const std::string dial = "connect: mcp server \"pontiq\": pipe \"pontiq-mcp-absent\": dial pipe " +
                           core::Quote(platform::LocalPipePath("pontiq-mcp-absent")) + ": connect: ";
#ifdef _WIN32
  // The cause is the system's own text, worded differently from one Windows to another.
  EXPECT_EQ(st.error().message().substr(0, dial.size()), dial);
#else
  // Off Windows, LocalPipePath lands inside dir_ because the fixture set XDG_RUNTIME_DIR.
  EXPECT_EQ(platform::LocalPipePath("pontiq-mcp-absent"), (dir_ / "pontiq-mcp-absent").string());
  EXPECT_EQ(st.error().message(), dial + "no such file or directory");
#endif
}

}  // namespace
}  // namespace tavrune::mcp
