// The built-in tools: their definitions (descriptions and argument tables as the model
// sees them), the class table that fixes their flags, and the registry of a run.
//
// Handlers live with their tool families and are bound with BindBuiltin before the first
// registry is built: at start-up, or on first use through the binder the program sets. A
// tool whose handler is not bound answers "Error: <Name> is not available in this build".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/registry.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// One row of the class table.
struct toolClass {
  bool readOnly = false;
  bool destructive = false;
  bool concurrencySafe = false;
  std::int64_t maxResultChars = 0;
};

// The class table: built-in tools plus the document-service tools (49 rows).
const std::map<std::string, toolClass>& ClassTable();

// The built-in list, in registry-building order (38 names).
const std::vector<std::string>& BuiltinToolNames();

// The handler side of a built-in tool, supplied by its family.
struct BuiltinBinding {
  Handler handler;
  StreamHandler streamHandler;  // optional
  ConfirmFunc NeedsConfirm;     // optional
};
// Binds (or rebinds) the handler of the built-in or document-service tool `name`.
// Returns false for a name that has no definition. Call at start-up, or from the binder.
bool BindBuiltin(const std::string& name, BuiltinBinding binding);
// The function that binds every family (it must bind once however often it is called); it
// runs before any definition is handed out, so a run that uses no tool never builds them.
void SetFamilyBinder(void (*bind)());

// Copies the class row of tool.Name onto its flags (MaxResultChars only when the row's
// limit is above 0). A tool without a row keeps its flags.
void ApplyClass(ToolDef& tool);

// The 38 built-in definitions in list order, with bound handlers and classes applied.
std::vector<ToolDef> BuiltinToolDefs();
// The document-service tools (drive and box): defined, classed, but in no registry.
std::vector<ToolDef> DocumentServiceToolDefs();
// The definition of one built-in or document-service tool.
std::optional<ToolDef> FindToolDef(const std::string& name);

// The confirmation question of a destructive shell command (the shell tool decides
// when a command is destructive).
AskRequest BashDestructiveQuestion(const std::string& command);
// The confirmation question of opening a drive file that must be downloaded first.
AskRequest DriveOpenDownloadQuestion(const std::string& file_name);

// The text every placeholder tool answers.
inline constexpr const char* kNotImplemented = "not implemented";

}  // namespace tavrune::tools
