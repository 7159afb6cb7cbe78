/*
 * Wraps one server tool as a registry tool. The description gets a "[MCP: server]" prefix, the
 * argument schema is copied entry by entry, and the read-only flag comes from the tool's
 * readOnlyHint when it has one, otherwise from a fixed list of reader names. Every wrapped tool is
 * marked concurrency-safe and not destructive. Its handler calls the shared manager by full name
 * and always returns text: a failure becomes "Error: ..." and empty output becomes "(no output)".
 * Failures and non-empty outputs pass through EnrichResult, which appends a hint when a failure
 * text mentions 401, 403 or 405.
 */
#include "mcp/adapter.h"

#include <array>

#include "core/strings.h"

namespace tavrune::mcp {

namespace {

// Matching is exact and case-sensitive. The array's size must change with the list, and more than
// 18 names will not compile.
constexpr std::array<std::string_view, 18> kReadOnlyTools = {
    "get_document",      "get_selection",         "get_status",       "list_styles",
    "get_paragraph",     "find_text",             "read_context_window", "read_document_outline",
    "read_table",        "find_in_document",      "list_documents",   "describe_document",
    "get_document_title", "box_get_as_markdown",  "open_box",         "get_info",
    "describe",          "status",
};

}  // namespace

bool IsBuiltinReadOnlyTool(std::string_view tool_name) {
  for (auto name : kReadOnlyTools) {
    if (name == tool_name) return true;
  }
  return false;
}

// The checks run in order and the first match wins. 401 comes first, and the two specific 403
// cases come before the generic 403. For example, "Error: 403 READONLY" gets the read-only hint,
// not the generic access hint. Codes are found as plain substrings, so any "401" inside a text
// that also holds an error marker gets the token hint.
std::string EnrichResult(const std::string& text) {
  if (text.empty() || text == "(no output)") return text;
  if (!core::Contains(text, "⛔") && !core::Contains(text, "Error:") && !core::Contains(text, "error:")) return text;
  if (core::Contains(text, "401")) {
    return text + "\n\n💡 토큰이 만료됐거나 유효하지 않습니다.\n   사용자에게 새 box_session 토큰 발급을 요청하세요.";
  }
  if (core::Contains(text, "403") && core::Contains(text, "box-scoped token")) {
    return text +
           "\n\n💡 이 box_session 토큰으로 불가한 작업입니다.\n   선택지:\n   1. copy_box — 현재 박스를 복제 (현재 토큰 그대로 "
           "사용 가능)\n   2. 사용자에게 전체계정 토큰 요청";
  }
  if (core::Contains(text, "403") && (core::Contains(text, "READONLY") || core::Contains(text, "readonly"))) {
    return text +
           "\n\n💡 읽기 전용 블록(template_ref, field_table 등)은 수정 불가합니다.\n   read_document_outline로 블록 타입을 "
           "확인하세요.";
  }
  if (core::Contains(text, "403")) return text + "\n\n💡 접근 권한이 없습니다. 토큰 범위를 확인하세요.";
  if (core::Contains(text, "405")) return text + "\n\n💡 API 메서드 불일치입니다. tavrune 업데이트가 필요할 수 있습니다.";
  return text;
}

tools::ToolDef AsToolDef(const MCPToolDef& tool, std::shared_ptr<Manager> manager) {
  tools::ToolDef def;
  def.Name = tool.FullName;
  def.Description = core::Sprintf("[MCP: %s] %s", tool.ServerName.c_str(), tool.Description.c_str());
  for (const auto& [arg, schema] : tool.ArgsSchema) def.ArgsSchema.emplace_back(arg, schema);
  // A hint that is present wins even when it is false. The built-in list is consulted only when
  // the server sends no hint at all.
  if (tool.Annotations && tool.Annotations->readOnlyHint) {
    def.ReadOnly = *tool.Annotations->readOnlyHint;
  } else {
    def.ReadOnly = IsBuiltinReadOnlyTool(tool.ToolName);
  }
  def.ConcurrencySafe = true;
  def.Destructive = false;
  const std::string full_name = tool.FullName;
  // The handler owns a share of the manager, so the manager lives at least as long as any copy of
  // this tool definition.
  def.handler = [manager = std::move(manager), full_name](const core::Ctx& ctx, const tools::Args& args) {
    auto out = manager->CallTool(ctx, full_name, args);
    if (!out) return EnrichResult("Error: " + out.error().message());
    if (out->empty()) return std::string("(no output)");
    return EnrichResult(*out);
  };
  return def;
}

}  // namespace tavrune::mcp
