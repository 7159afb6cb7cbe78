// The prompt's history file (~/.tavrune/repl_history): one entry a line, a multi-line entry
// kept on one line with "↵" for its line breaks. Entries that carry credentials (capability
// envelopes, connection URIs, "/connect", "/mcp add" with headers) are never kept.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrune::tui {

std::string encodeHistoryEntry(std::string_view s);
std::string decodeHistoryEntry(std::string_view s);

// True when the entry holds something that must not be written down: a capability envelope
// (valid or not), a connection URI, "/connect", or "/mcp add" with headers.
bool HoldsCredentials(std::string_view entry);

// The entries of the file, oldest first, at most max of the newest (lines up to 1 MiB;
// longer ones are skipped). A missing or unreadable file gives none. Entries that hold
// credentials (an older version may have written them) are left out.
std::deque<std::string> ReadHistoryFile(const std::string& path, std::size_t max);
// Writes the entries (encoded already) whole and atomically, mode 0600, making the folder
// (mode 0700) when needed.
core::Status WriteHistoryFile(const std::string& path, const std::deque<std::string>& entries);

}  // namespace tavrune::tui
