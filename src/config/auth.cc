/*
 * Loads, saves and looks up per-provider credentials kept as JSON under the home folder's secrets
 * folder, with an older file directly under the home folder as fallback. LoadAuth first copies the
 * older file into place when the new one is missing, and tightens and reports either file when
 * others can read it. It then parses whichever file reads first into a map seeded with the gateway
 * default. Each Get function calls LoadAuth afresh, so every lookup rereads the file, and
 * environment variables checked first take precedence.
 */
#include "config/auth.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "config/config.h"
#include "config/file_io.h"
#include "config/json_fields.h"
#include "core/atomic_file.h"
#include "core/json.h"

namespace tavrune::config {

namespace {

struct ProviderDefaults {
  const char* provider;
  const char* key_env;
  const char* url;
};

// Gives each listed provider the variable that overrides its key and its built-in base URL;
// providers not listed get neither.
constexpr ProviderDefaults kProviders[] = {
    {"marlox", "MARLOX_API_KEY", kDefaultGatewayURL},
    {"openai", "OPENAI_API_KEY", kDefaultOpenAIURL},
    {"anthropic", "ANTHROPIC_API_KEY", kDefaultAnthropicURL},
};

const ProviderDefaults* FindProvider(const std::string& provider) {
  for (const auto& p : kProviders) {
    if (provider == p.provider) return &p;
  }
  return nullptr;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Copies the legacy file into the secrets folder once, unchanged.
void MigrateLegacyAuth() {
  // Once the new file exists the legacy file is never copied again, even if it changes later.
  if (PathExists(AuthPath())) return;
  auto legacy = ReadFileBytes(LegacyAuthPath());
  // A failed write of the copy is ignored; LoadAuth then reads the legacy file directly.
  if (!legacy.ok()) return;
  (void)core::WriteFileAtomic(AuthPath(), *legacy, core::kPrivateFileMode);
}

// A credentials file others can read (written by hand, copied in with the wrong mask) is
// tightened, and the user told, once per file and process.
void WarnIfShared(const std::string& path) {
  const std::string notice = TightenPrivateFile(path);
  if (notice.empty()) return;
  static std::mutex mu;
  // The set is heap-allocated and never freed, so it outlives static destruction; insert's second
  // is false when the path was already reported.
  static std::set<std::string>* told = new std::set<std::string>();
  {
    std::lock_guard lock(mu);
    if (!told->insert(path).second) return;
  }
  // stdout is flushed first so any buffered output appears before the notice.
  std::fflush(stdout);
  std::fwrite(notice.data(), 1, notice.size(), stderr);
}

}  // namespace

std::string AuthPath() { return JoinPath(JoinPath(HomeDir(), "secrets"), "auth.json"); }
std::string LegacyAuthPath() { return JoinPath(HomeDir(), "auth.json"); }

std::map<std::string, AuthEntry> LoadAuth() {
  std::map<std::string, AuthEntry> entries;
  entries["marlox"].api_url = kDefaultGatewayURL;
  MigrateLegacyAuth();
  // The legacy file stays where it was after the copy: it holds the key as well.
  WarnIfShared(AuthPath());
  WarnIfShared(LegacyAuthPath());
  auto bytes = ReadFileBytes(AuthPath());
  // Falls back to the legacy file only when the new one cannot be read, for example after the
  // migration write failed.
  if (!bytes.ok()) bytes = ReadFileBytes(LegacyAuthPath());
  if (!bytes.ok()) return entries;
  auto j = core::ParseJson(*bytes);
  if (!j || !j->is_object()) return entries;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_object()) continue;
    AuthEntry e;
    ReadField(it.value(), "api_url", &e.api_url);
    ReadField(it.value(), "api_key", &e.api_key);
    ReadField(it.value(), "email", &e.email);
    ReadField(it.value(), "drive_path", &e.drive_path);
    // An entry from the file replaces the seeded default whole. A stored gateway entry without
    // api_url therefore leaves the URL empty here, and GetAPIURL then falls back to the built-in
    // one.
    entries[it.key()] = std::move(e);
  }
  return entries;
}

core::Status SaveAuth(const std::map<std::string, AuthEntry>& entries) {
  if (core::Status s = EnsureDir(); !s.ok()) return s;
  core::OrderedJson j = core::OrderedJson::object();
  for (const auto& [provider, e] : entries) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["api_url"] = e.api_url;
    entry["api_key"] = e.api_key;
    if (!e.email.empty()) entry["email"] = e.email;
    if (!e.drive_path.empty()) entry["drive_path"] = e.drive_path;
    j[provider] = std::move(entry);
  }
  std::string bytes = core::Dump(j, 2);
  bytes += '\n';
  return core::WriteFileAtomic(AuthPath(), bytes, core::kPrivateFileMode);
}

std::string GetAPIKey(const std::string& provider) {
  if (const ProviderDefaults* p = FindProvider(provider)) {
    if (std::string v = Env(p->key_env); !v.empty()) return v;
  }
  auto entries = LoadAuth();
  auto it = entries.find(provider);
  return it != entries.end() ? it->second.api_key : std::string();
}

std::string GetAPIURL(const std::string& provider) {
  auto entries = LoadAuth();
  if (auto it = entries.find(provider); it != entries.end() && !it->second.api_url.empty()) {
    return it->second.api_url;
  }
  const ProviderDefaults* p = FindProvider(provider);
  return p != nullptr ? std::string(p->url) : std::string();
}

std::string GetDrivePath(const std::string& provider) {
  if (std::string v = Env("STOWBIN_DRIVE_PATH"); !v.empty()) return v;
  auto entries = LoadAuth();
  auto it = entries.find(provider);
  return it != entries.end() ? it->second.drive_path : std::string();
}

}  // namespace tavrune::config
