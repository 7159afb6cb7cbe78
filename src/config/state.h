// The state file ~/.tavrune/state.json: connected servers, recent document boxes,
// recent envelopes and the tool snapshot of each MCP server after it connected.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/timestamp.h"
#include "core/error.h"
#include "core/json.h"

namespace tavrune::config {

struct ConnectionInfo {
  std::string mcp_name;
  std::string session_id;
  Timestamp since;
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

struct RecentBox {
  std::string id;
  std::string name;
  Timestamp last_used;
  std::string mcp_name;
  friend bool operator==(const RecentBox&, const RecentBox&) = default;
};

struct ToolSnapshot {
  std::string mcp_name;
  std::int64_t tool_count = 0;
  std::vector<std::string> tool_names;  // sorted by the writer
  Timestamp connected_at;               // UTC
  friend bool operator==(const ToolSnapshot&, const ToolSnapshot&) = default;
};

// The user's answer for one project folder: may its settings add hooks, MCP servers and
// allow rules.
struct FolderTrust {
  bool trusted = false;
  Timestamp decided_at;
  friend bool operator==(const FolderTrust&, const FolderTrust&) = default;
};

struct State {
  std::int64_t schema_version = 1;
  std::map<std::string, ConnectionInfo> connected_mcps;
  std::vector<RecentBox> recent_boxes;
  std::string last_active_profile;
  std::string last_session_id;
  std::vector<std::string> recent_envelope_ids;
  std::map<std::string, ToolSnapshot> tool_snapshots;
  std::map<std::string, FolderTrust> folder_trust;  // "folderTrust": real path of the folder -> answer
  friend bool operator==(const State&, const State&) = default;
};

// ~/.tavrune/state.json.
std::string StatePath();

core::OrderedJson StateToJson(const State& state);
// Lenient decoding: values of the wrong type are skipped; the version is at least 1.
State StateFromJson(const core::Json& j);

// A missing or undecodable file gives an empty state of version 1.
State LoadState();
// Writes the state file (a version of 0 or less is written as 1).
core::Status SaveState(const State& state);

}  // namespace tavrune::config
