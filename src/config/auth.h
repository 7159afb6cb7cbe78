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

std::map<std::string, AuthEntry> LoadAuth();
core::Status SaveAuth(const std::map<std::string, AuthEntry>& entries);
std::string GetAPIKey(const std::string& provider);
std::string GetAPIURL(const std::string& provider);

}  // namespace tavrune::config
