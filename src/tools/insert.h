// The anchor insertion tools: InsertAfter and InsertBefore add lines next to the line
// that holds a short piece of text (the anchor), indented like that line, and refuse
// text that is already in the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "tools/tool_def.h"

namespace tavrune::tools {

// path, anchor, content (required), occurrence (1-based). "Inserted after PATH [ANCHOR]
// (line N): +K lines\n\n" + diff, or "Skipped PATH: content already exists near anchor".
std::string insertAnchor(const core::Ctx& ctx, const Args& args, bool after);
std::string insertAfterFile(const core::Ctx& ctx, const Args& args);
std::string insertBeforeFile(const core::Ctx& ctx, const Args& args);

// Indices (from 0) of the lines that hold the anchor. Strict: the anchor's first
// occurrence in the line must not touch an identifier character (letters, digits, "_")
// on either side; loose: anywhere.
std::vector<std::size_t> anchorMatch(const std::vector<std::string>& lines, std::string_view anchor, bool strict);

// The content's lines (a final empty piece dropped), re-indented: indent + what each
// line has beyond the first non-blank line's indentation; blank lines become empty.
std::vector<std::string> applyIndentToBlock(std::string_view content, std::string_view indent);

}  // namespace tavrune::tools
