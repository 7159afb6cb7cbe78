/*
 * Tests the system-prompt builders in two ways: whole rendered prompts are compared with golden
 * text files beside the test, and smaller checks cover the template's placeholders and heading
 * order, the request-driven tool selection, the capability banner, the active document-session
 * block, the write suggestion, the shell block and the gathering of inputs. Registries are built
 * from a fixed list of built-in names plus MCP tools named "mcp__<server>__<tool>", so every
 * output depends only on names, read-only flags and argument lists. The golden tests pass fixed
 * PromptInputs to RenderSystemPrompt. The last test goes through GatherPromptInputs and
 * buildSystemPrompt, and it clears the shared memory provider again after use.
 */
#include "agent/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/temp_workspace.h"
#include "core/strings.h"
#include "tools/context_keys.h"

namespace tavrune::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Golden files live beside this test. TVR_UPDATE_GOLDEN=1 rewrites them from the current
// output; read the diff against the rules of the prompt before committing.
fs::path GoldenDir() { return fs::path(__FILE__).parent_path() / "testdata" / "prompt"; }

// Binary mode keeps line endings as they are, so a CRLF in a golden file counts as a difference. A
// missing file reads as an empty string, which is why ExpectGolden checks that the file exists
// first.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rewrite comes before the existence check, so a first run with the variable set creates the
// file and then passes. On a mismatch the test reports the first differing byte and up to 120
// bytes from there on each side: want "abcX" and got "abcY" give byte 3, with "X" and "Y" shown.
void ExpectGolden(const std::string& name, const std::string& got) {
  const fs::path path = GoldenDir() / (name + ".txt");
  const char* update = std::getenv("TVR_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the file; any other value just compares.
  if (update != nullptr && std::string(update) == "1") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << got;
  }
  // The test stops here when the file is missing and was not just written.
  ASSERT_TRUE(fs::exists(path)) << path;
  const std::string want = ReadFile(path);
  if (got == want) return;
  // This is the length of the common prefix. It stops at the shorter string when one is a prefix
  // of the other: want "abc" and got "abcd" give 3, with an empty want side and "d" on the got
  // side.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  FAIL() << name << ": differs at byte " << at << "\n--- want: " << core::Quote(want.substr(at, 120))
         << "\n--- got:  " << core::Quote(got.substr(at, 120));
}

// The description is derived from the name, so a tool's documentation is predictable, for example
// "Read does its one job." Tools are writable unless read_only is passed.
tools::ToolDef Tool(const std::string& name, bool read_only = false, tools::ArgsSchemaList args = {}) {
  tools::ToolDef def;
  def.Name = name;
  def.Description = name + " does its one job.";
  def.ArgsSchema = std::move(args);
  def.ReadOnly = read_only;
  return def;
}

// Built-in names with short stand-in descriptions: the tests are about which tools the
// prompt documents and how the blocks around them read, not about the tool texts.
tools::Registry BuiltinLike() {
  tools::Registry r;
  // Only Read and Write carry argument lists, so the golden files show documentation both with and
  // without arguments.
  r.Add(Tool("Read", true, {{"path", "string (required)"}, {"offset", "int"}}));
  r.Add(Tool("Write", false, {{"path", "string (required)"}, {"content", "string"}}));
  for (const char* name : {"Edit", "InsertAfter", "InsertBefore", "Glob", "Grep", "Bash", "GitStatus", "GitDiff",
                           "GitLog", "GitCommit", "WebSearch", "WebFetch", "TodoWrite", "Agent"}) {
    r.Add(Tool(name));
  }
  return r;
}

// Every tool in one call shares the read_only flag. The name form is the one the prompt code
// treats as an MCP tool of that server.
void AddMCP(tools::Registry& r, const std::string& server, const std::vector<std::string>& tools, bool read_only) {
  for (const auto& t : tools) r.Add(Tool("mcp__" + server + "__" + t, read_only));
}

// Signed in, PowerShell, a working directory, and a request with no git or web words, so only the
// base tools are documented.
TEST(PromptGoldenTest, PlainRequestOnWindows) {
  PromptInputs in;
  in.os = "windows";
  in.workdir = "C:\\Users\\dev\\project";
  in.signed_in = true;
  in.shell = PromptShell::kPowerShell;
  ExpectGolden("plain_windows", RenderSystemPrompt(in, BuiltinLike(), "README 요약해줘"));
}

// With no workdir there is no working-directory line. The request names both git and web
// searching, so both categories are documented.
TEST(PromptGoldenTest, GitAndWebSignedOutOnPosix) {
  PromptInputs in;
  in.os = "linux";
  in.signed_in = false;
  in.shell = PromptShell::kPosix;
  ExpectGolden("git_web_posix", RenderSystemPrompt(in, BuiltinLike(), "git diff 보고 최신 뉴스도 검색해줘"));
}

// One document box with eight read-only and four writable tools, and a second server whose issuer
// is not the document service. The golden file therefore pins the banner, the session row and the
// memory block together.
TEST(PromptGoldenTest, ConnectedServicesAndMemory) {
  tools::Registry r = BuiltinLike();
  AddMCP(r, "quillpad-box-7f3a",
         {"describe_document", "read_context_window", "read_document_outline", "query_blocks", "get_blocks",
          "read_table", "find_in_document", "box_get_as_markdown"},
         true);
  AddMCP(r, "quillpad-box-7f3a", {"batch_update", "update_paragraph", "update_table_cells", "focus_block"}, false);
  AddMCP(r, "pontiq", {"get_text"}, true);
  AddMCP(r, "pontiq", {"write_markdown", "insert_markdown"}, false);

  PromptInputs in;
  in.os = "windows";
  in.workdir = "D:\\work\\보고서";
  in.signed_in = true;
  in.shell = PromptShell::kPowerShell;
  config::MCPRegistration box;
  box.issuer_name = kQuillpadIssuer;
  box.subject_id = "box-7f3a";
  // The quotes and Hangul in the title pin in the golden file how a title is written inside the
  // quoted Document field.
  box.display_title = "3분기 \"실적\" 보고서";
  in.mcps["quillpad-box-7f3a"] = box;
  config::MCPRegistration pontiq;  // not from the document service: no active row
  pontiq.issuer_name = "local";
  in.mcps["pontiq"] = pontiq;
  in.memory = "\n[프로젝트 메모리]\n## Build\n- make test\n";
  ExpectGolden("services_memory", RenderSystemPrompt(in, r, "문서 3장을 다듬어줘"));
}

// Every '%' is counted, and so is every '%' followed by 's'. Both counts must be 3: a stray "100%"
// or "%d" raises the first count without raising the second.
TEST(PromptTest, TemplateHasExactlyThreePlaceholders) {
  const std::string tmpl = kSystemPromptTemplate;
  std::size_t percents = 0;
  std::size_t placeholders = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%') continue;
    ++percents;
    placeholders += i + 1 < tmpl.size() && tmpl[i + 1] == 's';
  }
  EXPECT_EQ(percents, 3u);
  EXPECT_EQ(placeholders, 3u);
  // The first line embeds kGatewayWebAddress, so changing that constant without changing the
  // template fails here.
  EXPECT_THAT(tmpl, StartsWith("You are Tavrune, a coding agent that runs in the terminal, backed by Marlox (" +
                               std::string(kGatewayWebAddress) + ").\nOS: %s\n"));
  // The headings, in order.
  std::size_t at = 0;
  // The headings must appear in this order. at = found + 1 makes each search start after the
  // previous match. The two entries that contain "%s" fix which section the login line fills and
  // which the tool documentation fills.
  for (const char* heading :
       {"\n# Identity\n", "\n# Adjacent services\n", "\n## Quillpad box_session scope (important)\n",
        "\n## ⚠ NEVER silently pivot when a task cannot be completed\n", "\n# Current State\n%s\n",
        "\n# Capability Rules\n", "\nYou are an AGENT.", "\n# Tools\n%s# Rules\n",
        "\n## ABSOLUTE — read before every response\n", "\n## Context\n", "\n## Search / List Results\n",
        "\n## File Creation\n", "\n# 원인 분석 및 변경 안전성 규칙\n", "\n# 원인 분석 및 변경 안전성\n",
        "\n# Project Memory (CLAUDE.md)\n", "\n# List Format (strictly follow)\n"}) {
    std::size_t found = tmpl.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + 1;
  }
  // Placeholder values are not scanned again: a "%s" in the tool docs stays as it is.
  tools::Registry r;
  tools::ToolDef odd = Tool("Read");
  odd.Description = "prints %s and 100%";
  r.Add(odd);
  PromptInputs in;
  in.os = "windows";
  EXPECT_THAT(RenderSystemPrompt(in, r, ""), HasSubstr("## Read\nprints %s and 100%\n"));
}

TEST(PromptTest, DocumentedToolsFollowTheRequest) {
  // Each call builds a fresh registry, so calls cannot affect each other through shared state.
  auto names = [](const std::string& request) {
    tools::Registry base = BuiltinLike();
    AddMCP(base, "srv", {"do"}, false);
    return PromptRegistry(base, request).Names();
  };
  // An empty request documents only the file and shell tools, and MCP tools always. Registry order
  // is kept.
  EXPECT_EQ(names(""), (std::vector<std::string>{"Read", "Write", "Edit", "InsertAfter", "InsertBefore", "Glob",
                                                 "Grep", "Bash", "mcp__srv__do"}));
  EXPECT_EQ(names("git log 보고 웹 검색"),
            (std::vector<std::string>{"Read", "Write", "Edit", "InsertAfter", "InsertBefore", "Glob", "Grep", "Bash",
                                      "GitStatus", "GitDiff", "GitLog", "GitCommit", "WebSearch", "WebFetch",
                                      "mcp__srv__do"}));
}

TEST(PromptTest, CapabilityBanner) {
  // The registry still holds writable built-ins like Edit, yet the banner is empty, so only
  // writable MCP tools produce it.
  tools::Registry none = BuiltinLike();
  AddMCP(none, "srv", {"read_only"}, true);
  EXPECT_EQ(buildCapabilityBanner(none), "");

  tools::Registry five;
  // The registry holds no built-ins, yet the built-in line still lists Edit, Write, InsertAfter.
  // The MCP line shows four short names and counts the fifth as "and 1 more".
  AddMCP(five, "jira", {"create", "update", "close", "assign", "comment"}, false);
  EXPECT_EQ(buildCapabilityBanner(five),
            "\n[Session Write Capabilities]\nThis session supports external service modification.\n"
            "The following write-capable tools are available and permitted:\n"
            "  Built-in : Edit, Write, InsertAfter\n"
            "  MCP      : create, update, close, assign, and 1 more\n"
            "Do NOT assume this environment is read-only.\n"
            "Only treat a tool as unavailable if it returns an explicit permission error.\n");

  struct Case {
    std::vector<std::string> servers;
    const char* kind;
  };
  // The kind phrase depends on which servers have writable tools: both kinds, only a document box,
  // or only the word-processor server.
  const Case cases[] = {
      {{"quillpad-box-1", "pontiq"}, "document editing (Quillpad & HWP)"},
      {{"quillpad-box-1"}, "Quillpad document editing"},
      {{"pontiq"}, "HWP document editing"},
  };
  for (const auto& c : cases) {
    tools::Registry r;
    for (const auto& s : c.servers) AddMCP(r, s, {"write"}, false);
    EXPECT_THAT(buildCapabilityBanner(r), HasSubstr(std::string("This session supports ") + c.kind + ".\n"));
  }
}

TEST(PromptTest, ActiveCapabilityContext) {
  tools::Registry r;
  // Eight read-only tools: the row lists six and counts "(+2 more)". Without a display_title the
  // row shows "(untitled)", and with no writable tools there is no write line. The block ends with
  // the last line of kActiveSessionGuidance.
  AddMCP(r, "quillpad-box-1", {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}, true);
  config::MCPRegistration reg;
  reg.issuer_name = kQuillpadIssuer;
  reg.subject_id = "b-1";
  std::map<std::string, config::MCPRegistration> mcps = {{"quillpad-box-1", reg}};
  const std::string ctx = buildActiveCapabilityContext(r, mcps);
  EXPECT_THAT(ctx, StartsWith("\n[Active Quillpad box sessions]\n- Document: \"(untitled)\"  box_id: b-1\n"
                              "  Read  tools : r1, r2, r3, r4, r5, r6 (+2 more)\n\nIMPORTANT: The document above is "
                              "ALREADY ACTIVE — do NOT ask the user which\n"));
  EXPECT_THAT(ctx, Not(HasSubstr("Write tools")));
  EXPECT_THAT(ctx, EndsWith("\nRULE B 없이 batch_update를 호출하면 사용자가 무슨 작업인지 알 수 없습니다.\n"));

  // Another issuer, or no registration at all: nothing.
  mcps["quillpad-box-1"].issuer_name = "someone.else";
  EXPECT_EQ(buildActiveCapabilityContext(r, mcps), "");
  EXPECT_EQ(buildActiveCapabilityContext(r, {}), "");
}

TEST(PromptTest, WriteSuggestion) {
  // With no writable MCP tools the suggestion is the fixed sentence naming the built-in editors.
  EXPECT_EQ(buildWriteSuggestion(BuiltinLike()),
            "반드시 Edit, InsertAfter, 또는 Write로 코드를 수정하세요.\nCLAUDE.md에 파일 경로가 있으면 그것을 사용하세요.");
  tools::Registry ext;
  // Four writable tools are given but only the first three short names appear, followed by Edit
  // and Write.
  AddMCP(ext, "jira", {"create", "update", "close", "assign"}, false);
  EXPECT_EQ(buildWriteSuggestion(ext),
            "이 세션은 외부 서비스 수정 기능을 지원합니다.\n다음 쓰기 도구를 사용하세요: create, update, close, Edit, Write");
  tools::Registry doc;
  AddMCP(doc, "quillpad-box-1", {"batch__update"}, false);  // the short name keeps further "__"
  // A writable document-box tool switches to the change-your-approach text. The write tools line
  // still ends with Edit and Write.
  EXPECT_EQ(buildWriteSuggestion(doc),
            "접근법을 바꾸세요:\n· 문서 편집 작업이라면: 지금까지 파악한 블록들을 batch_update로 처리하고 다음 섹션으로 "
            "진행하세요.\n· 탐색·읽기 작업이라면: 지금까지 수집한 정보만으로 답변하세요.\n  정보가 부족하면 "
            "box_get_as_markdown()으로 전체를 한 번에 가져와 분석하세요.\n쓰기 도구(필요 시): batch__update, Edit, Write");
}

TEST(PromptTest, ExecutionEnvironment) {
  // The PowerShell block is pinned byte for byte, including the escaped backslash path separator.
  EXPECT_EQ(ExecutionEnvironmentBlock(PromptShell::kPowerShell),
            "\n[실행 환경]\n현재 셸: PowerShell\n명령 구분자: ; (&&는 구 버전 PowerShell에서 동작하지 않음)\n"
            "경로 구분자: \\\n환경변수: $env:VAR_NAME\n");
}

TEST(PromptInputsTest, LoginStateWorkingFolderAndMemory) {
  // Before signing in, the inputs show signed out, the current folder as workdir and no memory,
  // because no provider is installed.
  TempWorkspace ws;
  auto ctx = core::Background();
  PromptInputs in = GatherPromptInputs(ctx);
  EXPECT_FALSE(in.signed_in);
  EXPECT_EQ(fs::path(in.workdir), fs::current_path());
  EXPECT_EQ(in.memory, "");
  EXPECT_THAT(buildSystemPrompt(ctx, BuiltinLike(), ""), HasSubstr("\n# Current State\n" + std::string(kSignedOutLine)));

  ws.SignIn("http://127.0.0.1:1", "sk-test");
  ws.WriteUserSettings({{"mcps",
                         {{"quillpad-box-9",
                           {{"server", {{"url", "http://127.0.0.1:1/mcp"}}},
                            {"persistence", "persistent"},
                            {"issuerName", kQuillpadIssuer},
                            {"subjectID", "box-9"},
                            {"displayTitle", "회의록"}}}}}});
  // The provider is set just before gathering and reset to null right after, so it does not stay
  // installed for other tests.
  SetMemoryContextProvider([](const core::Ctx&) { return std::string("\n[memory]\n"); });
  // A workspace root stored under cwdKeyType wins over the current folder as workdir.
  auto with_root = core::WithValue(ctx, tools::cwdKeyType, std::string("/srv/project"));
  in = GatherPromptInputs(with_root);
  SetMemoryContextProvider(nullptr);
  EXPECT_TRUE(in.signed_in);
  EXPECT_EQ(in.workdir, "/srv/project");
  EXPECT_EQ(in.memory, "\n[memory]\n");
  ASSERT_EQ(in.mcps.count("quillpad-box-9"), 1u);

  tools::Registry r = BuiltinLike();
  AddMCP(r, "quillpad-box-9", {"describe_document"}, true);
  // buildSystemPrompt gathers the inputs itself, so the registration written to the user settings
  // appears as the document row with its title and subject.
  const std::string prompt = buildSystemPrompt(with_root, r, "");
  EXPECT_THAT(prompt, HasSubstr("OS: " + in.os + "\nWorking directory: /srv/project\n"));
  EXPECT_THAT(prompt, HasSubstr("\n# Current State\n" + std::string(kSignedInLine) + "\n"));
  EXPECT_THAT(prompt, HasSubstr("- Document: \"회의록\"  box_id: box-9\n"));
  // The one-argument overload reads the merged settings, so it finds the same registration.
  EXPECT_THAT(buildActiveCapabilityContext(r), HasSubstr("box_id: box-9"));
}

}  // namespace
}  // namespace tavrune::agent
