// Account credentials per provider: secrets/auth.json (legacy auth.json) with
// environment-variable overrides for keys.
#pragma once

#include <map>
#include <string>

#include "core/error.h"

namespace tavrune::config {

struct AuthEntry {
  std::string api_url;
  std::string api_key;
  std::string email;
  std::string drive_path;
};

// The model gateway's built-in base URL.
inline constexpr const char* kDefaultGatewayURL = "https://api.marlox.ai";
inline constexpr const char* kDefaultOpenAIURL = "https://api.openai.com/v1";
inline constexpr const char* kDefaultAnthropicURL = "https://api.anthropic.com";

// secrets/auth.json and the legacy auth.json under the home folder.
std::string AuthPath();
std::string LegacyAuthPath();

// The stored entries over the built-in default ("marlox" with the gateway URL); an
// entry in the file replaces the default of its provider whole. Never fails: a
// missing or malformed file gives the defaults. When only the legacy file exists its
// bytes are first copied to secrets/auth.json (the legacy file stays).
std::map<std::string, AuthEntry> LoadAuth();
// Writes secrets/auth.json owner-only.
core::Status SaveAuth(const std::map<std::string, AuthEntry>& entries);
// The provider's key variable (MARLOX_API_KEY, OPENAI_API_KEY, ANTHROPIC_API_KEY) when
// set and non-empty, else the stored key; "" means not configured.
std::string GetAPIKey(const std::string& provider);
// The stored URL when non-empty, else the provider's built-in URL, else "".
std::string GetAPIURL(const std::string& provider);
// STOWBIN_DRIVE_PATH when set and non-empty (for every provider), else the stored path.
std::string GetDrivePath(const std::string& provider);

}  // namespace tavrune::config
