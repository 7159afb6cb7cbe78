/*
 * Converts settings between the Settings structs and their stored JSON form, reads and migrates
 * one settings file, merges user and project settings, and checks and writes them back. Reading
 * runs ReadSettingsFile, then SettingsFromJson, then MigrateSettings; LoadSettingsFor passes the
 * user file through ExtractEagerSecrets and the project file through ApplyProjectTrust before
 * MergeSettings joins them. Saving runs PrepareSettingsForSave, then SettingsToJson, then
 * KeepUnknownKeys against the file already on disk, so keys the structs do not model survive a
 * rewrite. Each ToJson and FromJson pair uses the same key names, so prepared settings read back
 * after saving compare equal.
 */
#include "config/settings.h"

#include "config/config.h"
#include "config/file_io.h"
#include "config/json_fields.h"
#include "config/jsonc.h"
#include "config/secrets.h"
#include "config/trust.h"
#include "core/atomic_file.h"
#include "core/strings.h"

namespace tavrune::config {

namespace {

using core::Json;
using core::OrderedJson;

// command is always written, but matcher only when non-empty and timeout only when non-zero;
// reading back gives the same empty and zero defaults, so the round trip is exact.
OrderedJson HookEntryToJson(const HookEntry& h) {
  OrderedJson j = OrderedJson::object();
  if (!h.matcher.empty()) j["matcher"] = h.matcher;
  j["command"] = h.command;
  if (h.timeout != 0) j["timeout"] = h.timeout;
  return j;
}

HookEntry HookEntryFromJson(const Json& j) {
  HookEntry h;
  ReadField(j, "matcher", &h.matcher);
  ReadField(j, "command", &h.command);
  ReadField(j, "timeout", &h.timeout);
  return h;
}

// name is always written, even when empty; the other four fields only when set.
OrderedJson ProfileToJson(const Profile& p) {
  OrderedJson j = OrderedJson::object();
  j["name"] = p.name;
  if (!p.description.empty()) j["description"] = p.description;
  if (!p.system_prompt.empty()) j["systemPrompt"] = p.system_prompt;
  if (!p.tools_allow.empty()) j["toolsAllow"] = StringListJson(p.tools_allow);
  if (!p.tools_deny.empty()) j["toolsDeny"] = StringListJson(p.tools_deny);
  return j;
}

Profile ProfileFromJson(const Json& j) {
  Profile p;
  ReadField(j, "name", &p.name);
  ReadField(j, "description", &p.description);
  ReadField(j, "systemPrompt", &p.system_prompt);
  ReadField(j, "toolsAllow", &p.tools_allow);
  ReadField(j, "toolsDeny", &p.tools_deny);
  return p;
}

// Decodes every object member of obj[key] with from_json; members that are not
// objects are skipped.
template <class T, class F>
void ReadObjectMap(const Json& obj, const char* key, std::map<std::string, T>* out, F from_json) {
  // A null from ObjectField leaves out untouched; otherwise each object member is decoded under
  // its own key, so {"bad": 1, "ok": {...}} yields only "ok".
  const Json* m = ObjectField(obj, key);
  if (m == nullptr) return;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it.value().is_object()) (*out)[it.key()] = from_json(it.value());
  }
}

// Duplicates are kept and order is preserved, so appending ["A", "B"] to ["A"] gives A, A, B.
template <class T>
void Append(std::vector<T>* to, const std::vector<T>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

// Union of two mappings; on the same key the overlay's value wins.
template <class T>
std::map<std::string, T> Overlay(const std::map<std::string, T>& base,
                                 const std::map<std::string, T>& over) {
  // For example, base {SAME: user, ONLY_USER: u} with over {SAME: project} gives {ONLY_USER: u,
  // SAME: project}.
  std::map<std::string, T> out = base;
  for (const auto& [k, v] : over) out[k] = v;
  return out;
}

// old with the known keys taken from fresh (or removed where fresh has none); every other
// key of old stays where it was.
OrderedJson OverlayKnown(const OrderedJson& old, const OrderedJson& fresh, std::initializer_list<const char*> known) {
  // A non-object old has nothing worth keeping, so fresh replaces it whole.
  if (!old.is_object()) return fresh;
  OrderedJson out = old;
  for (const char* key : known) {
    // Erasing comes first so that a known key fresh no longer has disappears, such as a token
    // moved out to secretRef.
    if (!fresh.contains(key)) out.erase(key);
  }
  // Every key of fresh is assigned, listed or not; a key already in old keeps its position in the
  // ordered object, and a new one is appended at the end.
  for (const auto& [key, value] : fresh.items()) out[key] = value;
  return out;
}

// The keys MCPServerToJson can write, in its order; any other server key in the old file is kept
// on rewrite.
constexpr std::initializer_list<const char*> kServerKeys = {"command", "args",      "env",           "pipeName", "token",
                                                            "url",     "transport", "headers",       "tlsSkipVerify",
                                                            "secretRef"};
// The keys MCPRegistrationToJson can write; any other key on a stored registration stays as the
// user wrote it.
constexpr std::initializer_list<const char*> kRegistrationKeys = {
    "server", "persistence", "autoStart", "createdAt", "issuerName", "subjectID", "displayTitle"};

// The file as it will be written: what the program knows from the settings, and whatever
// else the user wrote kept as it was (keys of other tools and later versions).
OrderedJson KeepUnknownKeys(const OrderedJson& old, const OrderedJson& fresh) {
  // The top-level keys SettingsToJson can write; every other top-level key of old keeps its value
  // and place.
  OrderedJson out = OverlayKnown(old, fresh,
                                 {"schemaVersion", "permissions", "hooks", "env", "mcps", "mcpServers", "profiles",
                                  "activeProfile", "trustedIssuers", "serveAllowedOrigins"});
  if (!old.is_object()) return out;
  // fresh always has permissions, because SettingsToJson always writes it, so this step keeps
  // extra keys beside allow, deny and ask.
  if (old.contains("permissions") && fresh.contains("permissions")) {
    out["permissions"] = OverlayKnown(old["permissions"], fresh["permissions"], {"allow", "deny", "ask"});
  }
  // Only names found in both old and fresh are merged more deeply. A name only in fresh was
  // already copied whole by the first overlay, and a name only in old is gone, because the whole
  // mcps value came from fresh.
  if (old.contains("mcps") && old["mcps"].is_object() && fresh.contains("mcps")) {
    for (const auto& [name, reg] : fresh["mcps"].items()) {
      if (!old["mcps"].contains(name)) continue;
      const OrderedJson& was = old["mcps"][name];
      OrderedJson merged = OverlayKnown(was, reg, kRegistrationKeys);
      // The server object gets its own overlay, so an unknown server key survives while a known
      // one that fresh omits is removed.
      if (was.is_object() && was.contains("server") && reg.contains("server")) {
        merged["server"] = OverlayKnown(was["server"], reg["server"], kServerKeys);
      }
      // out["mcps"] exists here because fresh had mcps and the first overlay copied it.
      out["mcps"][name] = std::move(merged);
    }
  }
  return out;
}

// A missing, unreadable or blank file gets the fresh form as it stands. A non-blank file that
// fails the lenient parse stops the save with its position, so the file is left as it was.
core::Status WriteSettingsFile(const std::string& path, const Settings& prepared) {
  OrderedJson doc = SettingsToJson(prepared);
  if (auto existing = ReadFileBytes(path); existing.ok() && !core::TrimSpace(*existing).empty()) {
    JsonTextError where;
    auto old = ParseLenientOrderedJson(*existing, &where);
    // Replacing a file that does not parse would lose what the user wrote in it.
    if (!old) {
      return core::Error(core::Sprintf("settings file %s does not parse (%s); fix it first — nothing was written",
                                       path.c_str(), where.Text().c_str()));
    }
    doc = KeepUnknownKeys(*old, doc);
  }
  // Two-space indent plus a final newline; the saved-form test compares these bytes exactly and
  // expects mode 0600 on the file.
  std::string bytes = core::Dump(doc, 2);
  bytes += '\n';
  return core::WriteFileAtomic(path, bytes, core::kPrivateFileMode);
}

}  // namespace

std::string UserSettingsPath() { return JoinPath(HomeDir(), "settings.json"); }

// ProjectIsHome detects when this .tavrune folder is HomeDir() itself, so that one file is not
// read twice.
std::string ProjectSettingsPath(const std::string& project_dir) {
  return JoinPath(JoinPath(project_dir, ".tavrune"), "settings.json");
}

OrderedJson MCPServerToJson(const MCPServer& s) {
  // Each field is written only when non-empty (tlsSkipVerify only when true), in the order of
  // kServerKeys, so a default server serializes to {}.
  OrderedJson j = OrderedJson::object();
  if (!s.command.empty()) j["command"] = s.command;
  if (!s.args.empty()) j["args"] = StringListJson(s.args);
  if (!s.env.empty()) j["env"] = StringMapJson(s.env);
  if (!s.pipe_name.empty()) j["pipeName"] = s.pipe_name;
  if (!s.token.empty()) j["token"] = s.token;
  if (!s.url.empty()) j["url"] = s.url;
  if (!s.transport.empty()) j["transport"] = s.transport;
  if (!s.headers.empty()) j["headers"] = StringMapJson(s.headers);
  if (s.tls_skip_verify) j["tlsSkipVerify"] = true;
  if (!s.secret_ref.empty()) j["secretRef"] = s.secret_ref;
  return j;
}

MCPServer MCPServerFromJson(const Json& j) {
  MCPServer s;
  ReadField(j, "command", &s.command);
  ReadField(j, "args", &s.args);
  ReadField(j, "env", &s.env);
  ReadField(j, "pipeName", &s.pipe_name);
  ReadField(j, "token", &s.token);
  ReadField(j, "url", &s.url);
  ReadField(j, "transport", &s.transport);
  ReadField(j, "headers", &s.headers);
  ReadField(j, "tlsSkipVerify", &s.tls_skip_verify);
  ReadField(j, "secretRef", &s.secret_ref);
  return s;
}

OrderedJson MCPRegistrationToJson(const MCPRegistration& r) {
  OrderedJson j = OrderedJson::object();
  j["server"] = MCPServerToJson(r.server);
  j["persistence"] = r.persistence;
  if (r.auto_start) j["autoStart"] = true;
  // server, persistence and createdAt are always written; the migration test expects a zero
  // created_at to show as 0001-01-01T00:00:00Z.
  j["createdAt"] = r.created_at.Format();
  if (!r.issuer_name.empty()) j["issuerName"] = r.issuer_name;
  if (!r.subject_id.empty()) j["subjectID"] = r.subject_id;
  if (!r.display_title.empty()) j["displayTitle"] = r.display_title;
  return j;
}

MCPRegistration MCPRegistrationFromJson(const Json& j) {
  MCPRegistration r;
  // Without a server object r.server stays default; the broken-file test expects an unparsable
  // createdAt to leave the zero timestamp.
  if (const Json* server = ObjectField(j, "server")) r.server = MCPServerFromJson(*server);
  ReadField(j, "persistence", &r.persistence);
  ReadField(j, "autoStart", &r.auto_start);
  ReadField(j, "createdAt", &r.created_at);
  ReadField(j, "issuerName", &r.issuer_name);
  ReadField(j, "subjectID", &r.subject_id);
  ReadField(j, "displayTitle", &r.display_title);
  return r;
}

OrderedJson SettingsToJson(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  // schemaVersion 0 is left out; prepared settings always carry kSettingsSchemaVersion, so saved
  // files have it.
  if (s.schema_version != 0) j["schemaVersion"] = s.schema_version;
  OrderedJson perms = OrderedJson::object();
  if (!s.permissions.allow.empty()) perms["allow"] = StringListJson(s.permissions.allow);
  if (!s.permissions.deny.empty()) perms["deny"] = StringListJson(s.permissions.deny);
  if (!s.permissions.ask.empty()) perms["ask"] = StringListJson(s.permissions.ask);
  // permissions is written even when empty, so saving Settings{} yields schemaVersion plus an
  // empty permissions object.
  j["permissions"] = std::move(perms);
  if (!s.hooks.empty()) {
    OrderedJson hooks = OrderedJson::object();
    // An event whose entry list is empty is still written, as an empty array.
    for (const auto& [event, entries] : s.hooks) {
      OrderedJson list = OrderedJson::array();
      for (const auto& h : entries) list.push_back(HookEntryToJson(h));
      hooks[event] = std::move(list);
    }
    j["hooks"] = std::move(hooks);
  }
  if (!s.env.empty()) j["env"] = StringMapJson(s.env);
  if (!s.mcps.empty()) {
    OrderedJson mcps = OrderedJson::object();
    for (const auto& [name, reg] : s.mcps) mcps[name] = MCPRegistrationToJson(reg);
    j["mcps"] = std::move(mcps);
  }
  if (!s.mcp_servers.empty()) {
    // Legacy servers can still be serialized, though PrepareSettingsForSave clears them before any
    // save.
    OrderedJson legacy = OrderedJson::object();
    for (const auto& [name, server] : s.mcp_servers) legacy[name] = MCPServerToJson(server);
    j["mcpServers"] = std::move(legacy);
  }
  if (!s.profiles.empty()) {
    OrderedJson profiles = OrderedJson::object();
    for (const auto& [name, p] : s.profiles) profiles[name] = ProfileToJson(p);
    j["profiles"] = std::move(profiles);
  }
  if (!s.active_profile.empty()) j["activeProfile"] = s.active_profile;
  if (!s.trusted_issuers.empty()) j["trustedIssuers"] = StringListJson(s.trusted_issuers);
  if (!s.serve_allowed_origins.empty()) j["serveAllowedOrigins"] = StringListJson(s.serve_allowed_origins);
  return j;
}

Settings SettingsFromJson(const Json& j) {
  Settings s;
  // A non-object document gives default settings at schema 0, which ReadSettingsFile then
  // migrates.
  if (!j.is_object()) return s;
  ReadField(j, "schemaVersion", &s.schema_version);
  if (const Json* perms = ObjectField(j, "permissions")) {
    ReadField(*perms, "allow", &s.permissions.allow);
    ReadField(*perms, "deny", &s.permissions.deny);
    ReadField(*perms, "ask", &s.permissions.ask);
  }
  if (const Json* hooks = ObjectField(j, "hooks")) {
    for (auto it = hooks->begin(); it != hooks->end(); ++it) {
      // An event whose value is not an array is skipped. Inside an array only object entries are
      // decoded, so an array with none still records the event with an empty list.
      if (!it.value().is_array()) continue;
      std::vector<HookEntry> entries;
      for (const auto& e : it.value()) {
        if (e.is_object()) entries.push_back(HookEntryFromJson(e));
      }
      s.hooks[it.key()] = std::move(entries);
    }
  }
  ReadField(j, "env", &s.env);
  ReadObjectMap(j, "mcps", &s.mcps, MCPRegistrationFromJson);
  ReadObjectMap(j, "mcpServers", &s.mcp_servers, MCPServerFromJson);
  ReadObjectMap(j, "profiles", &s.profiles, ProfileFromJson);
  ReadField(j, "activeProfile", &s.active_profile);
  ReadField(j, "trustedIssuers", &s.trusted_issuers);
  ReadField(j, "serveAllowedOrigins", &s.serve_allowed_origins);
  return s;
}

void MigrateSettings(Settings& s) {
  // This also covers schema 0: a file without schemaVersion, or the empty settings of a broken
  // file, comes out as schema 2.
  if (s.schema_version < kSettingsSchemaVersion) {
    for (const auto& [name, server] : s.mcp_servers) {
      if (s.mcps.count(name) != 0) continue;
      MCPRegistration reg;
      reg.server = server;
      reg.persistence = kPersistencePersistent;
      // Converted entries start automatically and keep a zero created_at.
      reg.auto_start = true;
      s.mcps[name] = std::move(reg);
    }
    s.mcp_servers.clear();
    s.schema_version = kSettingsSchemaVersion;
  }
  // This fill runs at every schema, so a schema-2 registration with no persistence also reads back
  // as persistent.
  for (auto& [name, reg] : s.mcps) {
    if (reg.persistence.empty()) reg.persistence = kPersistencePersistent;
  }
}

Settings ReadSettingsFile(const std::string& path) {
  auto bytes = ReadFileBytes(path);
  // Returned before MigrateSettings, so a missing file reads as schema 0 while a broken one reads
  // as schema 2.
  if (!bytes.ok()) return Settings{};
  Settings s;
  JsonTextError where;
  if (auto j = ParseLenientJson(*bytes, &where)) {
    s = SettingsFromJson(*j);
  } else if (!core::TrimSpace(*bytes).empty()) {
    ReportBrokenSettingsFile(path, where);
  }
  MigrateSettings(s);
  return s;
}

Settings MergeSettings(const Settings& user, const Settings& project) {
  Settings m;
  // The merged view is always schema 2. trusted_issuers, serve_allowed_origins and mcp_servers are
  // never copied, so they stay empty whatever either input holds.
  m.schema_version = kSettingsSchemaVersion;
  // The project's rules come first, then the user's; project allow [A] and user allow [A, B] give
  // [A, A, B].
  m.permissions = project.permissions;
  Append(&m.permissions.allow, user.permissions.allow);
  Append(&m.permissions.deny, user.permissions.deny);
  Append(&m.permissions.ask, user.permissions.ask);
  m.hooks = project.hooks;
  // For each event the project's hooks come first. For an event only the user has, operator[]
  // creates the empty list that is then filled.
  for (const auto& [event, entries] : user.hooks) Append(&m.hooks[event], entries);
  m.env = Overlay(user.env, project.env);
  m.mcps = Overlay(user.mcps, project.mcps);
  m.profiles = Overlay(user.profiles, project.profiles);
  // An empty project value falls back to the user's choice.
  m.active_profile = project.active_profile.empty() ? user.active_profile : project.active_profile;
  return m;
}

bool ProjectIsHome(const std::string& project_dir) {
  if (project_dir.empty()) return false;
  const std::string project_home = JoinPath(project_dir, ".tavrune");
  // Either equal absolute paths or a SameFile match counts as the home folder.
  return AbsolutePath(project_home) == AbsolutePath(HomeDir()) || SameFile(project_home, HomeDir());
}

Settings LoadSettingsFor(const std::string& project_dir) {
  // The rewrite test expects this step to move an inline token into a secretRef and rewrite the
  // user file.
  Settings user = ExtractEagerSecrets(ReadSettingsFile(UserSettingsPath()));
  Settings project;
  // Started in the home folder, the "project" file is the user file: read it once.
  if (!project_dir.empty() && !ProjectIsHome(project_dir)) {
    // The load test records trust for the folder before it expects the project's allow rules to
    // appear.
    project = ApplyProjectTrust(project_dir, ReadSettingsFile(ProjectSettingsPath(project_dir)));
  }
  // With no project file read, project is default and the result is the user settings without
  // trusted issuers, serve origins or legacy servers.
  return MergeSettings(user, project);
}

Settings LoadSettings() { return LoadSettingsFor(CurrentDir()); }

core::Result<Settings> PrepareSettingsForSave(const Settings& settings, bool project) {
  // Works on a copy, so a refused save leaves the caller's value untouched and never reaches
  // WriteSettingsFile.
  Settings s = settings;
  s.schema_version = kSettingsSchemaVersion;
  // Registrations are checked in map order, so the error names the alphabetically first failing
  // entry.
  for (auto& [name, reg] : s.mcps) {
    if (reg.persistence.empty()) reg.persistence = kPersistencePersistent;
    // Only persistent and runtime are accepted, for both files; temporary, for example, is
    // refused.
    if (reg.persistence != kPersistencePersistent && reg.persistence != kPersistenceRuntime) {
      return core::Error(core::Sprintf("invalid persistence %s for MCP %s (must be %s or %s)",
                                       core::Quote(reg.persistence).c_str(), core::Quote(name).c_str(),
                                       core::Quote(kPersistencePersistent).c_str(),
                                       core::Quote(kPersistenceRuntime).c_str()),
                         core::ErrorKind::kInvalidArgument);
    }
    // The two checks below apply only to the project file.
    if (!project) continue;
    if (reg.persistence == kPersistenceRuntime) {
      return core::Error(
          core::Sprintf("project settings cannot hold runtime MCP %s — register at user level "
                        "(~/.tavrune/settings.json) instead",
                        core::Quote(name).c_str()),
          core::ErrorKind::kInvalidArgument);
    }
    if (!reg.server.secret_ref.empty()) {
      return core::Error(
          core::Sprintf("project settings cannot hold MCP %s with SecretRef %s — secrets are "
                        "machine-local while project settings are shareable; move the entry to "
                        "user settings instead",
                        core::Quote(name).c_str(), core::Quote(reg.server.secret_ref).c_str()),
          core::ErrorKind::kInvalidArgument);
    }
  }
  // Legacy servers are converted as MigrateSettings converts them. A name already in mcps is
  // dropped, and its secretRef goes unchecked.
  for (const auto& [name, server] : s.mcp_servers) {
    if (s.mcps.count(name) != 0) continue;
    // Converted entries miss the loop above but are always persistent, so only their secretRef
    // needs refusing here.
    if (project && !server.secret_ref.empty()) {
      return core::Error(core::Sprintf("project settings cannot hold MCP %s (legacy) with SecretRef %s",
                                       core::Quote(name).c_str(), core::Quote(server.secret_ref).c_str()),
                         core::ErrorKind::kInvalidArgument);
    }
    MCPRegistration reg;
    reg.server = server;
    reg.persistence = kPersistencePersistent;
    reg.auto_start = true;
    s.mcps[name] = std::move(reg);
  }
  // Clearing the legacy map keeps mcpServers out of every saved file.
  s.mcp_servers.clear();
  return s;
}

core::Status SaveSettings(const Settings& settings) {
  auto prepared = PrepareSettingsForSave(settings, /*project=*/false);
  // A refusal returns before any file is touched.
  if (!prepared.ok()) return prepared.error();
  return WriteSettingsFile(UserSettingsPath(), *prepared);
}

core::Status SaveProjectSettings(const std::string& project_dir, const Settings& settings) {
  auto prepared = PrepareSettingsForSave(settings, /*project=*/true);
  if (!prepared.ok()) return prepared.error();
  return WriteSettingsFile(ProjectSettingsPath(project_dir), *prepared);
}

}  // namespace tavrune::config
