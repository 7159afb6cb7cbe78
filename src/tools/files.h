// The file tools: Read, Write and Edit, built to forgive the usual faults of model-made
// calls (doubly quoted content, typographic quotes, Windows line endings, wrong
// indentation) and to answer every failure with a text that says what to do next.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// Read: path (required), offset (1-based first line), limit (lines). The whole text, or
// "[Lines A-B of N]" and the range; source files get "[Suggested anchors for InsertAfter]".
std::string readFile(const core::Ctx& ctx, const Args& args);
// Write: path (required), content or content_base64. "Created PATH (N lines)".
std::string writeFile(const core::Ctx& ctx, const Args& args);
// Edit: path, old_string (required), new_string, replace_all.
// "Edited PATH: 1 replacement(s), -R +A lines\n\n" + diff.
std::string editFile(const core::Ctx& ctx, const Args& args);

// The anchor suggestions of Read for a path with a source-code extension, or "".
std::string AnchorSuggestions(std::string_view path, std::string_view text);

// Decodes content that is one double-quoted literal with JSON escapes, quote to quote;
// nothing when it is not exactly that.
std::optional<std::string> UnquoteWhole(std::string_view content);

// Binds the handlers of Read, Write, Edit, InsertAfter, InsertBefore, Glob and Grep.
void BindFileTools();

}  // namespace tavrune::tools
