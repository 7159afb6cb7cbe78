// The console's "/mcp" command: register a remote MCP server by hand (credential headers
// to a secret record, the rest to the user settings, connected at once), list the
// registrations with their live state, and remove one. Everything is reported on the
// console; nothing is returned to the command framework.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "connect/console.h"
#include "core/error.h"

namespace tavrune::connect {

inline constexpr std::chrono::seconds kAddConnectTimeout{15};

// words: the words after "/mcp".
void cmdMCP(const std::vector<std::string>& words, ConsoleState& state);
void cmdMCPAdd(const std::vector<std::string>& words, ConsoleState& state);
void cmdMCPList(const std::vector<std::string>& words, ConsoleState& state);
void cmdMCPRemove(const std::vector<std::string>& words, ConsoleState& state);

struct MCPAddFlags {
  std::map<std::string, std::string> headers;
  std::string transport;
};
// The words after name and URL: --header/-H "K: V" (or K=V), --transport T.
core::Result<MCPAddFlags> parseMCPAddFlags(const std::vector<std::string>& words);
// "K: V" split at the first ":" (not first), else at the first "=" (not first); trimmed.
bool parseHeaderKV(const std::string& text, std::string& name, std::string& value);
// Trimmed, then one pair of matching outer quotes (double or single) removed.
std::string stripOuterQuotes(const std::string& text);

}  // namespace tavrune::connect
