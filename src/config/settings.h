// User settings (~/.tavrune/settings.json) and project settings
// (<project>/.tavrune/settings.json): permission rules, hooks, environment, MCP
// registrations, profiles and trusted envelope issuers; their schema migration,
// their merge, and the checks made before either file is saved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/timestamp.h"
#include "core/error.h"
#include "core/json.h"

namespace tavrune::config {

inline constexpr std::int64_t kSettingsSchemaVersion = 2;
inline constexpr const char* kPersistencePersistent = "persistent";
inline constexpr const char* kPersistenceRuntime = "runtime";

struct PermissionSettings {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  friend bool operator==(const PermissionSettings&, const PermissionSettings&) = default;
};

struct HookEntry {
  std::string matcher;
  std::string command;
  std::int64_t timeout = 0;  // seconds; 0 means the hook runner's default
  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

// How to reach one MCP server. Every field is optional; the manager picks the
// transport from which ones are set.
struct MCPServer {
  std::string command;                         // stdio transport
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string pipe_name;                       // local pipe transport
  std::string token;                           // pipe token
  std::string url;                             // HTTP transport
  std::string transport;
  std::map<std::string, std::string> headers;
  bool tls_skip_verify = false;
  std::string secret_ref;                      // "<type>/<name>" secret record
  friend bool operator==(const MCPServer&, const MCPServer&) = default;
};

struct MCPRegistration {
  MCPServer server;
  std::string persistence;  // "persistent" or "runtime"
  bool auto_start = false;
  Timestamp created_at;
  std::string issuer_name;
  std::string subject_id;
  std::string display_title;
  friend bool operator==(const MCPRegistration&, const MCPRegistration&) = default;
};

struct Profile {
  std::string name;
  std::string description;
  std::string system_prompt;
  std::vector<std::string> tools_allow;
  std::vector<std::string> tools_deny;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Settings {
  std::int64_t schema_version = 0;
  PermissionSettings permissions;
  std::map<std::string, std::vector<HookEntry>> hooks;  // hook event -> entries
  std::map<std::string, std::string> env;
  std::map<std::string, MCPRegistration> mcps;
  std::map<std::string, MCPServer> mcp_servers;  // schema-1 form, read for migration only
  std::map<std::string, Profile> profiles;
  std::string active_profile;
  std::vector<std::string> trusted_issuers;
  // Web origins that may call the local serve mode (user file only; never merged).
  std::vector<std::string> serve_allowed_origins;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// ~/.tavrune/settings.json.
std::string UserSettingsPath();
// <project_dir>/.tavrune/settings.json.
std::string ProjectSettingsPath(const std::string& project_dir);

// The JSON forms as stored (keys in the file's order, empty values omitted).
core::OrderedJson MCPServerToJson(const MCPServer& server);
core::OrderedJson MCPRegistrationToJson(const MCPRegistration& reg);
core::OrderedJson SettingsToJson(const Settings& settings);
// Lenient decoding: values of the wrong type are skipped, the rest kept.
MCPServer MCPServerFromJson(const core::Json& j);
MCPRegistration MCPRegistrationFromJson(const core::Json& j);
Settings SettingsFromJson(const core::Json& j);

// Schema 1 -> 2: legacy "mcpServers" become persistent auto-start registrations
// (an existing registration of the same name wins); then every registration
// without a persistence gets "persistent".
void MigrateSettings(Settings& settings);

// One settings file: missing or unreadable gives empty settings (schema 0) without
// migration; anything else is decoded leniently (not JSON: empty) and migrated.
Settings ReadSettingsFile(const std::string& path);

// Project over user: rule lists and hooks are the project's followed by the user's;
// env, mcps and profiles are unions where the project wins; trusted issuers are
// never part of the merged view.
Settings MergeSettings(const Settings& user, const Settings& project);

// The merged settings of the user file (after secret extraction) and the project
// file of the current working folder. What the project file adds (hooks, MCP servers,
// allow rules) is left out unless the folder is trusted (config/trust.h).
Settings LoadSettings();
// The same for the project folder project_dir (empty: no project settings).
Settings LoadSettingsFor(const std::string& project_dir);

// The settings as they will be written: schema 2, legacy entries converted, each
// persistence checked; the project form also refuses runtime registrations and
// secret references.
core::Result<Settings> PrepareSettingsForSave(const Settings& settings, bool project);

// Writes the user file.
core::Status SaveSettings(const Settings& settings);
// Writes the project file of project_dir.
core::Status SaveProjectSettings(const std::string& project_dir, const Settings& settings);

// True when the ".tavrune" folder of project_dir is the home folder itself, so the
// project settings file would be the user settings file.
bool ProjectIsHome(const std::string& project_dir);

}  // namespace tavrune::config
