// Secret records: one owner-only JSON file per secret under ~/.tavrune/secrets,
// addressed by a reference "<type>/<name>". Settings only point at them; the
// secret material is merged into a server entry just before connecting, and
// plain tokens and credential headers found in the user settings are moved here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "config/timestamp.h"
#include "core/error.h"
#include "core/json.h"

namespace tavrune::config {

inline constexpr const char* kSecretTypeMCP = "mcp";

struct Secret {
  std::int64_t schema_version = 1;
  std::string type;
  std::map<std::string, std::string> headers;  // credential headers
  std::map<std::string, std::string> env;      // environment of a stdio server
  std::map<std::string, std::string> tokens;   // "pipe": the local pipe token
  Timestamp created_at;
  std::optional<Timestamp> expires_at;

  // True exactly when expires_at is set and now is after it.
  bool HasExpired() const;
  bool HasExpired(const Timestamp& now) const;
  friend bool operator==(const Secret&, const Secret&) = default;
};

// ~/.tavrune/secrets.
std::string SecretsDir();
// "Authorization" and "X-API-Key", without regard to case.
bool IsSensitiveHeader(std::string_view name);

// The file of a reference, checked without touching the disk: empty, backslashes,
// absolute paths, anything but two non-empty parts, "." and ".." parts, parts
// starting with "..", and anything resolving outside the secrets folder are refused.
core::Result<std::string> SecretPath(const std::string& ref);

// A missing record is an error of kind kNotFound. Reads, writes and removals also
// refuse a type folder that is a symbolic link and never follow a link at the
// record itself, so nothing outside the secrets folder is ever touched.
core::Result<Secret> LoadSecret(const std::string& ref);
// Writes the record owner-only (its folders 0700); version 0 becomes 1 and an
// unset creation time becomes now.
core::Status SaveSecret(const std::string& ref, const Secret& secret);
// Removing a record that does not exist succeeds.
core::Status DeleteSecret(const std::string& ref);

core::OrderedJson SecretToJson(const Secret& secret);
// Strict decoding: a value of the wrong type is an error.
core::Result<Secret> SecretFromJson(const core::Json& j);

// The server entry to connect with: the registration's own entry with the secret
// record's headers, environment and pipe token merged in and the reference cleared.
// A missing record fails with "secret %q referenced but missing: ...".
core::Result<MCPServer> ResolveAuth(const MCPRegistration& reg);

// ~/.tavrune/settings.json.backup.v1.json, taken once before the first extraction.
std::string SettingsBackupPath();

// Moves pipe tokens and sensitive headers written in plain into the user settings
// into secret records "mcp/<name>", backs the settings file up once, rewrites it and
// returns the changed settings. Failures are logged and leave that entry as it was.
Settings ExtractEagerSecrets(Settings user);

}  // namespace tavrune::config
