// The tool adapter: one server tool becomes an ordinary registry tool named
// "mcp__" + server + "__" + tool, whose handler calls through the manager and turns every
// failure into a result text (with a hint for the model where one helps).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcp/manager.h"
#include "tools/tool_def.h"

namespace tavrune::mcp {

// The tools known to change nothing when a server sends no "readOnlyHint" (the
// companion word processor's and the document service's readers).
bool IsBuiltinReadOnlyTool(std::string_view tool_name);

// Appends a hint to a failure text: expired or invalid tokens (401), box-scoped tokens,
// read-only blocks and missing access (403), a method mismatch (405). Texts that hold no
// "⛔", "Error:" or "error:" come back unchanged.
std::string EnrichResult(const std::string& text);

tools::ToolDef AsToolDef(const MCPToolDef& tool, std::shared_ptr<Manager> manager);

}  // namespace tavrune::mcp
