/*
 * Stores secret records as JSON files under the secrets folder and resolves the references that
 * settings hold. SaveSecret, LoadSecret and DeleteSecret all go through CheckedSecretPath. It
 * validates the reference text with SecretPath and then refuses a type folder that is not a plain
 * folder. SecretToJson and SecretFromJson convert records for those reads and writes. ResolveAuth
 * merges a record into a copy of a server entry. ExtractEagerSecrets plans every entry first,
 * backs the settings file up, saves each record, and rewrites settings only for entries whose
 * record was saved.
 */
#include "config/secrets.h"

#include <cstdio>
#include <vector>

#include "config/config.h"
#include "config/file_io.h"
#include "config/json_fields.h"
#include "core/atomic_file.h"
#include "core/strings.h"
#include "diag/log.h"

namespace tavrune::config {

namespace {

using core::Error;
using core::Json;
using core::OrderedJson;
using core::Quote;
using core::Sprintf;

Error InvalidRef(const std::string& ref, const char* why) {
  // The message has the form: invalid secret ref "<ref>": <why>. Tests compare it exactly, so
  // wording changes break them.
  return Error(Sprintf("invalid secret ref %s: %s", Quote(ref).c_str(), why),
               core::ErrorKind::kInvalidArgument);
}

bool IsAbsolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return true;
#ifdef _WIN32
  // On Windows a drive prefix such as "C:x" also counts as absolute.
  if (p.size() >= 2 && p[1] == ':') return true;
#endif
  return false;
}

// The checked path of a reference whose type folder, when it exists, is a real
// folder inside the secrets folder (not a link that could lead elsewhere).
core::Result<std::string> CheckedSecretPath(const std::string& ref) {
  auto path = SecretPath(ref);
  if (!path.ok()) return path;
  // SecretPath has accepted ref, so it holds exactly one '/', and the type is the text before it.
  const std::string type = ref.substr(0, ref.find('/'));
  const std::string type_dir = JoinPath(SecretsDir(), type);
  // A link standing in for the type folder is refused even though the path text lies inside the
  // secrets folder.
  if (!IsFolderOrMissing(type_dir)) return InvalidRef(ref, "resolved outside secrets dir");
  return path;
}

}  // namespace

bool Secret::HasExpired() const { return HasExpired(Timestamp::Now()); }

bool Secret::HasExpired(const Timestamp& now) const {
  // Strictly after: an expiry equal to now has not expired.
  return expires_at.has_value() && now.After(*expires_at);
}

std::string SecretsDir() { return JoinPath(HomeDir(), "secrets"); }

bool IsSensitiveHeader(std::string_view name) {
  const std::string lower = core::ToLower(name);
  return lower == "authorization" || lower == "x-api-key";
}

core::Result<std::string> SecretPath(const std::string& ref) {
  if (ref.empty()) return Error("secret ref is empty", core::ErrorKind::kInvalidArgument);
  // This is checked before splitting, so "/mcp" is reported as absolute rather than as having an
  // empty type.
  if (ref.find('\\') != std::string::npos || IsAbsolute(ref)) {
    return InvalidRef(ref, "must not contain backslash or be absolute");
  }
  const std::vector<std::string> parts = core::Split(ref, "/");
  // "mcp/../x" and "mcp//a" split into three parts and fail here, before the traversal checks run.
  if (parts.size() != 2) return InvalidRef(ref, "expected \"<type>/<name>\"");
  if (parts[0].empty() || parts[1].empty()) return InvalidRef(ref, "type or name empty");
  for (const auto& part : parts) {
    if (part == "." || part == "..") return InvalidRef(ref, "path traversal");
  }
  for (const auto& part : parts) {
    // Catches parts such as "..x" and "..mcp" that are not exactly ".."; a ".." inside a part, as
    // in "a..b", is allowed.
    if (core::StartsWith(part, "..")) return InvalidRef(ref, "leading .. forbidden");
  }
  const std::string dir = CleanPath(SecretsDir());
  const std::string path = CleanPath(JoinPath(JoinPath(dir, parts[0]), parts[1] + ".json"));
  // A final check on the cleaned result: "mcp/a" gives <secrets>/mcp/a.json, which starts with
  // "<secrets>/".
  if (!core::StartsWith(path, dir + "/")) return InvalidRef(ref, "resolved outside secrets dir");
  return path;
}

OrderedJson SecretToJson(const Secret& s) {
  OrderedJson j = OrderedJson::object();
  // Version 0 is written as 1, matching what SecretFromJson does when reading.
  j["schemaVersion"] = s.schema_version == 0 ? 1 : s.schema_version;
  j["type"] = s.type;
  // Empty maps are omitted, so a record with no environment has no "env" key.
  if (!s.headers.empty()) j["headers"] = StringMapJson(s.headers);
  if (!s.env.empty()) j["env"] = StringMapJson(s.env);
  if (!s.tokens.empty()) j["tokens"] = StringMapJson(s.tokens);
  j["createdAt"] = s.created_at.Format();
  if (s.expires_at) j["expiresAt"] = s.expires_at->Format();
  return j;
}

core::Result<Secret> SecretFromJson(const Json& j) {
  if (!j.is_object()) return Error("not a JSON object", core::ErrorKind::kDecode);
  Secret s;
  // Starting at 0 tells a missing schemaVersion apart from a present one; the missing case becomes
  // 1 below.
  s.schema_version = 0;
  Timestamp expires;
  // ReadField leaves its target unchanged for a missing or null key, so the expiry's presence is
  // decided here and the value is read into a local.
  const bool has_expiry = j.contains("expiresAt") && !j["expiresAt"].is_null();
  // Every read runs before any check, and the first failing key in this order names the error.
  // Keys not listed are ignored.
  const std::pair<const char*, bool> checks[] = {
      {"schemaVersion", ReadField(j, "schemaVersion", &s.schema_version)},
      {"type", ReadField(j, "type", &s.type)},
      {"headers", ReadField(j, "headers", &s.headers)},
      {"env", ReadField(j, "env", &s.env)},
      {"tokens", ReadField(j, "tokens", &s.tokens)},
      {"createdAt", ReadField(j, "createdAt", &s.created_at)},
      {"expiresAt", ReadField(j, "expiresAt", &expires)},
  };
  for (const auto& [key, ok] : checks) {
    if (!ok) return Error(Sprintf("bad value for %s", Quote(key).c_str()), core::ErrorKind::kDecode);
  }
  if (has_expiry) s.expires_at = expires;
  if (s.schema_version == 0) s.schema_version = 1;
  return s;
}

core::Result<Secret> LoadSecret(const std::string& ref) {
  auto path = CheckedSecretPath(ref);
  if (!path.ok()) return path.error();
  // no_follow makes a record that is itself a link fail to load.
  auto bytes = ReadFileBytes(*path, ReadOptions{.no_follow = true});
  if (!bytes.ok()) return bytes.error();
  auto j = core::ParseJson(*bytes);
  if (!j) {
    // Decode errors carry the prefix "unmarshal secret <ref>: ", which tests check.
    return core::WrapAs(Sprintf("unmarshal secret %s: invalid JSON", ref.c_str()),
                        Error("invalid JSON", core::ErrorKind::kDecode));
  }
  auto secret = SecretFromJson(*j);
  if (!secret.ok()) {
    return core::WrapAs(Sprintf("unmarshal secret %s: %s", ref.c_str(), secret.error().message().c_str()),
                        secret.error());
  }
  return secret;
}

core::Status SaveSecret(const std::string& ref, const Secret& secret) {
  auto path = CheckedSecretPath(ref);
  if (!path.ok()) return path.error();
  // The record is copied so the defaults applied here never change the caller's record.
  Secret s = secret;
  if (s.schema_version == 0) s.schema_version = 1;
  if (s.created_at.IsZero()) s.created_at = Timestamp::Now();
  std::string bytes = core::Dump(SecretToJson(s), 2);
  bytes += '\n';
  // The secrets and type folders are created owner-only by the write itself.
  return core::WriteFileAtomic(*path, bytes, core::kPrivateFileMode);
}

core::Status DeleteSecret(const std::string& ref) {
  auto path = CheckedSecretPath(ref);
  if (!path.ok()) return path.error();
  // Never follows a link: at worst the link itself goes.
  return RemoveFile(*path);
}

core::Result<MCPServer> ResolveAuth(const MCPRegistration& reg) {
  MCPServer server = reg.server;
  // With no reference, the entry is returned as it is, plain token included.
  if (server.secret_ref.empty()) return server;
  auto secret = LoadSecret(server.secret_ref);
  if (!secret.ok()) {
    // The wrap keeps kind kNotFound, so callers can still test for it.
    if (secret.error().Is(core::ErrorKind::kNotFound)) {
      return core::WrapAs(Sprintf("secret %s referenced but missing: %s", Quote(server.secret_ref).c_str(),
                                  secret.error().message().c_str()),
                          secret.error());
    }
    return secret.error();
  }
  // Record values replace same-named keys, and the entry's other headers and environment stay.
  for (const auto& [k, v] : secret->headers) server.headers[k] = v;
  for (const auto& [k, v] : secret->env) server.env[k] = v;
  // Only a non-empty pipe token replaces the entry's own token.
  if (auto it = secret->tokens.find("pipe"); it != secret->tokens.end() && !it->second.empty()) {
    server.token = it->second;
  }
  server.secret_ref.clear();
  return server;
}

std::string SettingsBackupPath() { return UserSettingsPath() + ".backup.v1.json"; }

Settings ExtractEagerSecrets(Settings user) {
  struct Plan {
    std::string name;
    std::string ref;
    Secret secret;
    MCPRegistration reg;
  };
  std::vector<Plan> plans;
  // This loop only plans; nothing is written until every entry has been examined.
  for (const auto& [name, reg] : user.mcps) {
    std::map<std::string, std::string> sensitive, rest;
    // Headers are split by name without regard to case; the original spelling goes into whichever
    // map receives them.
    for (const auto& [k, v] : reg.server.headers) (IsSensitiveHeader(k) ? sensitive : rest)[k] = v;
    // An entry with neither a plain token nor a credential header is left untouched.
    if (reg.server.token.empty() && sensitive.empty()) continue;

    Plan plan;
    plan.name = name;
    // The reference is built from the entry name. If SecretPath refuses that name, SaveSecret
    // fails below and the entry keeps its plain values.
    plan.ref = std::string(kSecretTypeMCP) + "/" + name;
    // A record the entry already points at keeps what it holds; the plain values
    // are added over it rather than replacing it.
    if (!reg.server.secret_ref.empty()) {
      // The record is loaded from the entry's current reference, which can differ from plan.ref. A
      // failed load starts from an empty record.
      if (auto existing = LoadSecret(reg.server.secret_ref); existing.ok()) plan.secret = *existing;
    }
    plan.secret.schema_version = 1;
    plan.secret.type = kSecretTypeMCP;
    // The creation time is reset on every extraction.
    plan.secret.created_at = Timestamp::Now();
    if (!reg.server.token.empty()) plan.secret.tokens["pipe"] = reg.server.token;
    for (const auto& [k, v] : sensitive) plan.secret.headers[k] = v;

    plan.reg = reg;
    plan.reg.server.token.clear();
    plan.reg.server.secret_ref = plan.ref;
    // Headers are replaced only when some were moved; otherwise they stay whole.
    if (!sensitive.empty()) plan.reg.server.headers = rest;
    plans.push_back(std::move(plan));
  }
  if (plans.empty()) return user;

  const std::string backup = SettingsBackupPath();
  const std::string settings_path = UserSettingsPath();
  // The backup is taken once: only when none exists yet and the settings file does. A failed
  // backup is logged and extraction still goes on.
  if (!PathExists(backup) && PathExists(settings_path)) {
    core::Status s = core::Ok();
    auto bytes = ReadFileBytes(settings_path);
    if (!bytes.ok()) {
      s = bytes.error();
    } else {
      s = core::WriteFileAtomic(backup, *bytes, core::kPrivateFileMode);
    }
    if (!s.ok()) {
      diag::Printf("[tavrune/config] backup before secret extraction failed: %s", s.error().message().c_str());
    }
  }

  int saved = 0;
  for (const Plan& plan : plans) {
    // The record is saved before the entry changes, so a failure leaves the plain values both in
    // the entry and in the file.
    if (core::Status s = SaveSecret(plan.ref, plan.secret); !s.ok()) {
      diag::Printf("[tavrune/config] extract secret %s: %s", plan.name.c_str(), s.error().message().c_str());
      continue;
    }
    user.mcps[plan.name] = plan.reg;
    ++saved;
  }
  // When nothing was saved, the settings file is not rewritten.
  if (saved == 0) return user;
  // The whole user settings are written, and the migration notice is printed only if that
  // succeeds.
  if (core::Status s = SaveSettings(user); !s.ok()) {
    diag::Printf("[tavrune/config] rewrite settings after extraction: %s", s.error().message().c_str());
  } else {
    std::fprintf(stderr, "[tavrune/config] migrated %d secret(s) to %s\n  backup: %s (remove manually after verifying)\n",
                 saved, SecretsDir().c_str(), backup.c_str());
  }
  return user;
}

}  // namespace tavrune::config
