/*
 * Converts the persisted State to and from JSON and reads and writes it at StatePath under the
 * home folder. StateToJson writes keys in a fixed order and leaves out empty collections and empty
 * optional strings, so a file it wrote that is loaded and saved again comes back unchanged.
 * StateFromJson is the lenient reverse: it keeps each field whose type fits and skips the rest.
 * LoadState and SaveState add the file I/O on top. Any failure to read or parse gives a default
 * State, and saving writes the whole file atomically with private permissions.
 */
#include "config/state.h"

#include "config/config.h"
#include "config/file_io.h"
#include "config/json_fields.h"
#include "core/atomic_file.h"

namespace tavrune::config {

namespace {

using core::Json;
using core::OrderedJson;

}  // namespace

std::string StatePath() { return JoinPath(HomeDir(), "state.json"); }

OrderedJson StateToJson(const State& s) {
  OrderedJson j = OrderedJson::object();
  // Versions below 1 are written as 1, the same floor StateFromJson applies; for example, -3 in
  // memory is saved as 1.
  j["schemaVersion"] = s.schema_version < 1 ? 1 : s.schema_version;
  if (!s.connected_mcps.empty()) {
    OrderedJson m = OrderedJson::object();
    // Each map section is walked in std::map order, so its keys come out sorted whatever their
    // order in the file that was read.
    for (const auto& [name, c] : s.connected_mcps) {
      OrderedJson e = OrderedJson::object();
      e["mcpName"] = c.mcp_name;
      // sessionId is left out when empty so that an entry read without it is written back the same
      // way. since is always written, and the zero time appears as 0001-01-01T00:00:00Z.
      if (!c.session_id.empty()) e["sessionId"] = c.session_id;
      e["since"] = c.since.Format();
      m[name] = std::move(e);
    }
    j["connectedMCPs"] = std::move(m);
  }
  if (!s.recent_boxes.empty()) {
    OrderedJson list = OrderedJson::array();
    // recentBoxes keeps the vector's order rather than sorting, and a box's mcpName is written
    // only when it is set.
    for (const auto& b : s.recent_boxes) {
      OrderedJson e = OrderedJson::object();
      e["id"] = b.id;
      e["name"] = b.name;
      e["lastUsed"] = b.last_used.Format();
      if (!b.mcp_name.empty()) e["mcpName"] = b.mcp_name;
      list.push_back(std::move(e));
    }
    j["recentBoxes"] = std::move(list);
  }
  if (!s.last_active_profile.empty()) j["lastActiveProfile"] = s.last_active_profile;
  if (!s.last_session_id.empty()) j["lastSessionID"] = s.last_session_id;
  if (!s.recent_envelope_ids.empty()) j["recentEnvelopeIDs"] = StringListJson(s.recent_envelope_ids);
  if (!s.tool_snapshots.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [name, t] : s.tool_snapshots) {
      OrderedJson e = OrderedJson::object();
      e["mcpName"] = t.mcp_name;
      e["toolCount"] = t.tool_count;
      // toolNames is left out when empty, as in the test's "empty" snapshot. toolCount is always
      // written, even when it is 0.
      if (!t.tool_names.empty()) e["toolNames"] = StringListJson(t.tool_names);
      e["connectedAt"] = t.connected_at.Format();
      m[name] = std::move(e);
    }
    j["toolSnapshots"] = std::move(m);
  }
  if (!s.folder_trust.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [folder, t] : s.folder_trust) {
      OrderedJson e = OrderedJson::object();
      e["trusted"] = t.trusted;
      e["decidedAt"] = t.decided_at.Format();
      m[folder] = std::move(e);
    }
    j["folderTrust"] = std::move(m);
  }
  return j;
}

State StateFromJson(const Json& j) {
  State s;
  // Starting from 0 lets a missing field and an explicit 0 or negative value all end at 1 through
  // the single check below.
  s.schema_version = 0;
  ReadField(j, "schemaVersion", &s.schema_version);
  if (s.schema_version < 1) s.schema_version = 1;
  if (const Json* m = ObjectField(j, "connectedMCPs")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      // Entries that are not objects are dropped. Fields inside an entry are read one at a time,
      // so a field of the wrong type keeps its default while the others are still read.
      if (!it.value().is_object()) continue;
      ConnectionInfo c;
      ReadField(it.value(), "mcpName", &c.mcp_name);
      ReadField(it.value(), "sessionId", &c.session_id);
      ReadField(it.value(), "since", &c.since);
      s.connected_mcps[it.key()] = std::move(c);
    }
  }
  // recentBoxes is read only when the document is an object and the value is an array; otherwise
  // the list stays empty.
  if (j.is_object() && j.contains("recentBoxes") && j["recentBoxes"].is_array()) {
    for (const auto& e : j["recentBoxes"]) {
      if (!e.is_object()) continue;
      RecentBox b;
      ReadField(e, "id", &b.id);
      ReadField(e, "name", &b.name);
      ReadField(e, "lastUsed", &b.last_used);
      ReadField(e, "mcpName", &b.mcp_name);
      s.recent_boxes.push_back(std::move(b));
    }
  }
  ReadField(j, "lastActiveProfile", &s.last_active_profile);
  ReadField(j, "lastSessionID", &s.last_session_id);
  ReadField(j, "recentEnvelopeIDs", &s.recent_envelope_ids);
  if (const Json* m = ObjectField(j, "toolSnapshots")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_object()) continue;
      ToolSnapshot t;
      ReadField(it.value(), "mcpName", &t.mcp_name);
      ReadField(it.value(), "toolCount", &t.tool_count);
      ReadField(it.value(), "toolNames", &t.tool_names);
      ReadField(it.value(), "connectedAt", &t.connected_at);
      // The state's map key comes from the JSON key, not from mcpName, so the two can differ.
      s.tool_snapshots[it.key()] = std::move(t);
    }
  }
  if (const Json* m = ObjectField(j, "folderTrust")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_object()) continue;
      FolderTrust t;
      ReadField(it.value(), "trusted", &t.trusted);
      ReadField(it.value(), "decidedAt", &t.decided_at);
      s.folder_trust[it.key()] = t;
    }
  }
  return s;
}

State LoadState() {
  auto bytes = ReadFileBytes(StatePath());
  // Any failure, whether an unreadable file, bad JSON or a top-level value that is not an object
  // (such as an array), gives a default State. Callers therefore never see a load error, and the
  // next SaveState replaces the broken file.
  if (!bytes.ok()) return State{};
  auto j = core::ParseJson(*bytes);
  if (!j || !j->is_object()) return State{};
  return StateFromJson(*j);
}

core::Status SaveState(const State& state) {
  // The two-space indent and trailing newline produce the exact layout that the round-trip test
  // compares against.
  std::string bytes = core::Dump(StateToJson(state), 2);
  bytes += '\n';
  // RecordProjectTrust calls EnsureDir before reaching this write. On non-Windows systems, the
  // tests expect kPrivateFileMode to give permission bits 0600.
  return core::WriteFileAtomic(StatePath(), bytes, core::kPrivateFileMode);
}

}  // namespace tavrune::config
