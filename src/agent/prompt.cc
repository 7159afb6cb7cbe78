/*
 * Builds the model's system prompt in two stages: GatherPromptInputs reads the OS, working folder,
 * sign-in state, shell, MCP registrations and memory text, and RenderSystemPrompt turns those
 * inputs and the tool registry into text. The registry is first cut down to the tools the
 * request's routed categories document, plus every MCP tool. That narrowed registry fills the
 * template's three %s slots and decides which capability and document-editing blocks are appended.
 * Helpers split MCP tool names of the form "mcp__server__tool". buildWriteSuggestion produces a
 * standalone hint that names the available write tools.
 */
#include "agent/prompt.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "agent/prepare.h"
#include "config/auth.h"
#include "config/config.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "policy/router.h"
#include "tools/context_keys.h"

namespace tavrune::agent {

namespace {

// Guards g_memory_provider, which SetMemoryContextProvider may replace while prompts are being
// gathered.
std::mutex g_memory_mu;
MemoryContextFunc g_memory_provider;

// The tools each request category documents.
const std::map<std::string, std::vector<std::string>>& CategoryTools() {
  // Built once on first use; a routed category missing from this table documents no tools, and
  // names must equal registry names exactly to be kept.
  static const std::map<std::string, std::vector<std::string>> kTable = {
      {"file", {"Edit", "InsertAfter", "InsertBefore", "Read", "Write", "Glob", "Grep"}},
      {"exec", {"Bash"}},
      {"git", {"GitStatus", "GitDiff", "GitLog", "GitCommit"}},
      {"web", {"WebSearch", "WebFetch"}},
      {"stowbin",
       {"BoxList", "BoxGet", "BoxGetOutline", "BoxCreate", "BoxWriteMarkdown", "BoxUpdateText", "DriveSearch",
        "DriveList", "DriveRecent", "DriveGet", "DriveReadText", "DriveListByPath", "Search"}},
  };
  return kTable;
}

bool IsMCPTool(const std::string& name) { return core::StartsWith(name, "mcp__"); }

// The short name of an MCP tool: the third part of "mcp__server__tool" (which keeps any
// further "__"), else the whole name.
std::string ShortName(const std::string& name) {
  // "mcp__box__get__all" gives "get__all"; "mcp__box", with one separator, is returned whole.
  std::size_t first = name.find("__");
  if (first == std::string::npos) return name;
  std::size_t second = name.find("__", first + 2);
  if (second == std::string::npos) return name;
  return name.substr(second + 2);
}

// True when the name has at least two "__" separators, whatever its prefix.
bool HasThreeParts(const std::string& name) {
  std::size_t first = name.find("__");
  return first != std::string::npos && name.find("__", first + 2) != std::string::npos;
}

// The server of "mcp__" + server + "__" + tool, or "" for other names.
std::string ServerOf(const std::string& name) {
  if (!IsMCPTool(name)) return "";
  // Searching from 5 skips the "__" inside "mcp__": "mcp__box__get" gives "box", "mcp__box" gives
  // "".
  std::size_t end = name.find("__", 5);
  if (end == std::string::npos) return "";
  return name.substr(5, end - 5);
}

std::vector<std::shared_ptr<const tools::ToolDef>> WritableMCPTools(const tools::Registry& registry) {
  std::vector<std::shared_ptr<const tools::ToolDef>> out;
  for (const auto& tool : registry.All()) {
    if (IsMCPTool(tool->Name) && !tool->ReadOnly) out.push_back(tool);
  }
  return out;
}

// Replaces the template's %s placeholders in order, in one pass.
std::string Fill(const std::string& tmpl, const std::vector<std::string>& values) {
  // The 4096 extra bytes are headroom for the substituted values.
  std::string out;
  out.reserve(tmpl.size() + 4096);
  std::size_t next = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = tmpl.find("%s", pos);
    // Stops when either placeholders or values run out, so Fill("a%sb%s", {"1"}) gives "a1b%s" and
    // surplus values are dropped; inserted values are never rescanned for "%s".
    if (at == std::string::npos || next >= values.size()) break;
    out.append(tmpl, pos, at - pos);
    out += values[next++];
    pos = at + 2;
  }
  out.append(tmpl, pos, std::string::npos);
  return out;
}

const char* OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

// Swapped under the lock so a concurrent GatherPromptInputs copies either the old or the new
// provider.
void SetMemoryContextProvider(MemoryContextFunc provider) {
  std::lock_guard lock(g_memory_mu);
  g_memory_provider = std::move(provider);
}

PromptInputs GatherPromptInputs(const core::Ctx& ctx) {
  PromptInputs in;
  in.os = OSName();
  // The cwd key is tried first, then the workdir key, then the process's current folder; if all
  // fail the field stays "" and RenderSystemPrompt omits the working-directory line.
  in.workdir = ctx->ValueOr(tools::cwdKeyType, std::string());
  if (in.workdir.empty()) in.workdir = ctx->ValueOr(tools::workdirKey, std::string());
  if (in.workdir.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) in.workdir = core::PathText(cwd);
  }
  config::Config cfg = config::LoadConfig();
  // With no provider configured, "marlox" is the one whose key is checked; signed in just means
  // that key is non-empty.
  in.signed_in = !config::GetAPIKey(cfg.provider.empty() ? "marlox" : cfg.provider).empty();
#ifdef _WIN32
  in.shell = PromptShell::kPowerShell;
#else
  in.shell = PromptShell::kPosix;
#endif
  in.mcps = config::LoadSettings().mcps;
  // The provider is copied under the lock and called after it is released, so its work does not
  // hold g_memory_mu; with none set, memory stays "".
  MemoryContextFunc provider;
  {
    std::lock_guard lock(g_memory_mu);
    provider = g_memory_provider;
  }
  if (provider) in.memory = provider(ctx);
  return in;
}

tools::Registry PromptRegistry(const tools::Registry& registry, const std::string& request) {
  // A set, so a tool listed by several routed categories is added once; a request routed to no
  // known category keeps only the MCP tools.
  std::set<std::string> documented;
  for (const auto& category : policy::Route(request)) {
    auto it = CategoryTools().find(category);
    if (it != CategoryTools().end()) documented.insert(it->second.begin(), it->second.end());
  }
  tools::Registry out;
  for (const auto& tool : registry.All()) {
    if (documented.count(tool->Name) != 0 || IsMCPTool(tool->Name)) out.Add(*tool);
  }
  return out;
}

std::string RenderSystemPrompt(const PromptInputs& inputs, const tools::Registry& registry,
                               const std::string& request) {
  const tools::Registry prompt_registry = PromptRegistry(registry, request);
  std::string os_line = inputs.os;
  if (!inputs.workdir.empty()) os_line += "\nWorking directory: " + inputs.workdir;

  // The three values go, in order, into the template's three %s placeholders; RenderSystemPrompt
  // then appends the remaining blocks in a fixed order, ending with memory.
  std::string prompt = Fill(kSystemPromptTemplate, {os_line, inputs.signed_in ? kSignedInLine : kSignedOutLine,
                                                    prompt_registry.BuildDocs()});
  prompt += buildActiveCapabilityContext(prompt_registry, inputs.mcps);
  prompt += buildCapabilityBanner(prompt_registry);
  if (HasQuillpadSession(prompt_registry)) prompt += kQuillpadRules;
  prompt += ExecutionEnvironmentBlock(inputs.shell);
  // The block is added once however many pontiq tools exist.
  for (const auto& tool : prompt_registry.All()) {
    if (core::StartsWith(tool->Name, "mcp__pontiq__")) {
      prompt += kPontiqBlock;
      break;
    }
  }
  prompt += inputs.memory;
  return prompt;
}

std::vector<std::string> RouteCategories(const std::string& request) { return policy::Route(request); }

std::string buildSystemPrompt(const core::Ctx& ctx, const tools::Registry& registry, const std::string& request) {
  return RenderSystemPrompt(GatherPromptInputs(ctx), registry, request);
}

std::string buildActiveCapabilityContext(const tools::Registry& registry) {
  for (const auto& tool : registry.All()) {
    // Settings are loaded only when some tool name yields a server, so registries without MCP
    // tools never read them.
    if (!ServerOf(tool->Name).empty()) return buildActiveCapabilityContext(registry, config::LoadSettings().mcps);
  }
  return "";
}

std::string buildActiveCapabilityContext(const tools::Registry& registry,
                                         const std::map<std::string, config::MCPRegistration>& mcps) {
  std::set<std::string> servers;  // sorted, so the rows come in a stable order
  for (const auto& tool : registry.All()) {
    std::string server = ServerOf(tool->Name);
    if (!server.empty()) servers.insert(server);
  }
  std::string rows;
  for (const auto& server : servers) {
    auto it = mcps.find(server);
    // Only servers registered under kQuillpadIssuer get a row; with no rows the function returns
    // "" and no header is printed.
    if (it == mcps.end() || it->second.issuer_name != kQuillpadIssuer) continue;
    const config::MCPRegistration& reg = it->second;
    const std::string title = reg.display_title.empty() ? "(untitled)" : reg.display_title;
    rows += "- Document: " + core::Quote(title) + "  box_id: " + reg.subject_id + "\n";
    const std::string prefix = "mcp__" + server + "__";
    std::vector<std::string> writable;
    std::vector<std::string> read_only;
    for (const auto& tool : registry.All()) {
      if (!core::StartsWith(tool->Name, prefix)) continue;
      (tool->ReadOnly ? read_only : writable).push_back(tool->Name.substr(prefix.size()));
    }
    if (!writable.empty()) rows += "  Write tools : " + core::Join(writable, ", ") + "\n";
    if (!read_only.empty()) {
      std::string list;
      // Read-only names are capped at six, so nine become six names plus " (+3 more)"; write names
      // are always listed in full.
      if (read_only.size() > 6) {
        list = core::Join(std::vector<std::string>(read_only.begin(), read_only.begin() + 6), ", ") +
               core::Sprintf(" (+%zu more)", read_only.size() - 6);
      } else {
        list = core::Join(read_only, ", ");
      }
      rows += "  Read  tools : " + list + "\n";
    }
  }
  if (rows.empty()) return "";
  return "\n[Active Quillpad box sessions]\n" + rows + "\n" + kActiveSessionGuidance;
}

std::string buildCapabilityBanner(const tools::Registry& registry) {
  auto writable = WritableMCPTools(registry);
  if (writable.empty()) return "";
  bool quillpad = false;
  bool pontiq = false;
  std::vector<std::string> names;
  for (const auto& tool : writable) {
    quillpad = quillpad || core::Contains(tool->Name, "quillpad");
    pontiq = pontiq || core::Contains(tool->Name, "pontiq");
    names.push_back(ShortName(tool->Name));
  }
  const char* kind = "external service modification";
  // Name matching picks the label; with neither name found it stays the generic external-service
  // text.
  if (quillpad && pontiq) {
    kind = "document editing (Quillpad & HWP)";
  } else if (quillpad) {
    kind = "Quillpad document editing";
  } else if (pontiq) {
    kind = "HWP document editing";
  }
  std::string list;
  // Five or more names show the first four: seven names become four plus ", and 3 more", while
  // exactly four are listed in full.
  if (names.size() >= 5) {
    list = core::Join(std::vector<std::string>(names.begin(), names.begin() + 4), ", ") +
           core::Sprintf(", and %zu more", names.size() - 4);
  } else {
    list = core::Join(names, ", ");
  }
  return core::Sprintf("\n[Session Write Capabilities]\nThis session supports %s.\n"
                       "The following write-capable tools are available and permitted:\n"
                       "  Built-in : Edit, Write, InsertAfter\n  MCP      : ",
                       kind) +
         list +
         "\nDo NOT assume this environment is read-only.\n"
         "Only treat a tool as unavailable if it returns an explicit permission error.\n";
}

std::string buildWriteSuggestion(const tools::Registry& registry) {
  std::vector<std::string> names;
  bool quillpad = false;
  for (const auto& tool : WritableMCPTools(registry)) {
    // Only names with two "__" separators are used, so ShortName yields a real tool part.
    if (!HasThreeParts(tool->Name)) continue;
    names.push_back(ShortName(tool->Name));
    quillpad = quillpad || core::Contains(tool->Name, "quillpad");
  }
  // With no such MCP tool, a fixed hint about the built-in editors is returned.
  if (names.empty()) {
    return "반드시 Edit, InsertAfter, 또는 Write로 코드를 수정하세요.\nCLAUDE.md에 파일 경로가 있으면 그것을 사용하세요.";
  }
  // At most three MCP names, then Edit and Write are always appended.
  if (names.size() > 3) names.resize(3);
  const std::string list = core::Join(names, ", ") + ", Edit, Write";
  if (quillpad) {
    return "접근법을 바꾸세요:\n· 문서 편집 작업이라면: 지금까지 파악한 블록들을 batch_update로 처리하고 다음 섹션으로 "
           "진행하세요.\n· 탐색·읽기 작업이라면: 지금까지 수집한 정보만으로 답변하세요.\n  정보가 부족하면 "
           "box_get_as_markdown()으로 전체를 한 번에 가져와 분석하세요.\n쓰기 도구(필요 시): " +
           list;
  }
  return "이 세션은 외부 서비스 수정 기능을 지원합니다.\n다음 쓰기 도구를 사용하세요: " + list;
}

std::string ExecutionEnvironmentBlock(PromptShell shell) {
  // Each shell gets its own command separator, path separator and environment-variable syntax.
  if (shell == PromptShell::kPowerShell) {
    return "\n[실행 환경]\n"
           "현재 셸: PowerShell\n명령 구분자: ; (&&는 구 버전 PowerShell에서 동작하지 않음)\n경로 구분자: \\\n"
           "환경변수: $env:VAR_NAME\n";
  }
  return "\n[실행 환경]\n"
         "현재 셸: bash\n명령 구분자: ; 또는 &&\n경로 구분자: /\n"
         "환경변수: $VAR_NAME\n";
}

}  // namespace tavrune::agent
