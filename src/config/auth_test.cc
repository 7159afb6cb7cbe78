/*
 * Runs the credential functions against a temporary home folder. It covers the defaults with
 * nothing stored, owner-only saving and reloading, environment overrides, the one-time copy of the
 * legacy file, and the fallback to defaults for unreadable or malformed files.
 */
#include "config/auth.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/test_home.h"

namespace tavrune::config {
namespace {

using testing::kBrokenFiles;

class AuthTest : public testing::TempHomeTest {};

TEST_F(AuthTest, DefaultsWhenNothingIsStored) {
  auto entries = LoadAuth();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["marlox"].api_url, kDefaultGatewayURL);
  EXPECT_EQ(GetAPIKey("marlox"), "");
  EXPECT_EQ(GetAPIURL("marlox"), kDefaultGatewayURL);
  EXPECT_EQ(GetAPIURL("openai"), kDefaultOpenAIURL);
  EXPECT_EQ(GetAPIURL("anthropic"), kDefaultAnthropicURL);
  EXPECT_EQ(GetAPIURL("stowbin"), "");
  EXPECT_EQ(GetDrivePath("stowbin"), "");
  EXPECT_FALSE(Exists(AuthPath()));  // reading never creates the file
}

TEST_F(AuthTest, SaveWritesOwnerOnlyAndLoadsBack) {
  // A zero umask makes the 0600 and 0700 checks below show the modes the code sets itself rather
  // than the effect of the process mask.
  mode_t old = ::umask(0);
  std::map<std::string, AuthEntry> in;
  in["marlox"] = AuthEntry{"https://gw.example", "key-1", "me@example.com", ""};
  in["stowbin"] = AuthEntry{"", "drive-key", "", "D:/drive"};
  core::Status s = SaveAuth(in);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_MODE(AuthPath(), 0600u);
  EXPECT_MODE(tavrune() + "/secrets", 0700u);
  EXPECT_MODE(tavrune(), 0700u);
  // Providers come out in map order. Each entry always has api_url and api_key, empty email and
  // drive_path are dropped, and the file ends with a newline.
  EXPECT_EQ(ReadText(AuthPath()), R"({
  "marlox": {
    "api_url": "https://gw.example",
    "api_key": "key-1",
    "email": "me@example.com"
  },
  "stowbin": {
    "api_url": "",
    "api_key": "drive-key",
    "drive_path": "D:/drive"
  }
}
)");
  auto back = LoadAuth();
  EXPECT_EQ(back["marlox"].email, "me@example.com");
  EXPECT_EQ(GetAPIKey("stowbin"), "drive-key");
  EXPECT_EQ(GetDrivePath("stowbin"), "D:/drive");
  EXPECT_EQ(GetAPIURL("marlox"), "https://gw.example");
}

TEST_F(AuthTest, EnvironmentOverridesOnlyItsOwnProvider) {
  WriteText(AuthPath(), R"({"marlox": {"api_key": "stored"}, "stowbin": {"api_key": "s", "drive_path": "P"}})");
  EXPECT_EQ(GetAPIKey("marlox"), "stored");
  // The file's entry replaced the default entry whole; its empty URL is not used.
  EXPECT_EQ(LoadAuth()["marlox"].api_url, "");
  // GetAPIURL skips the empty stored URL and falls back to the built-in gateway URL.
  EXPECT_EQ(GetAPIURL("marlox"), kDefaultGatewayURL);

  SetEnv("MARLOX_API_KEY", "from-env");
  SetEnv("STOWBIN_DRIVE_PATH", "/env/drive");
  EXPECT_EQ(GetAPIKey("marlox"), "from-env");
  // The gateway's variable does not affect other providers; the stowbin entry keeps its stored
  // key.
  EXPECT_EQ(GetAPIKey("stowbin"), "s");
  EXPECT_EQ(GetDrivePath("stowbin"), "/env/drive");
  // The drive-path variable applies to every provider, even one with no stored entry.
  EXPECT_EQ(GetDrivePath("other"), "/env/drive");
  SetEnv("MARLOX_API_KEY", "");
  // An empty variable counts as unset, so the stored key is used again.
  EXPECT_EQ(GetAPIKey("marlox"), "stored");
  SetEnv("OPENAI_API_KEY", "oa");
  EXPECT_EQ(GetAPIKey("openai"), "oa");
}

TEST_F(AuthTest, LegacyFileIsCopiedOnceAndLeftInPlace) {
  const std::string legacy = R"({"marlox": {"api_url": "https://old", "api_key": "legacy-key"}})";
  WriteText(LegacyAuthPath(), legacy);
  auto entries = LoadAuth();
  EXPECT_EQ(entries["marlox"].api_key, "legacy-key");
  EXPECT_EQ(ReadText(AuthPath()), legacy);  // bytes unchanged
  EXPECT_MODE(AuthPath(), 0600u);
  EXPECT_EQ(ReadText(LegacyAuthPath()), legacy);

  // Once the new file exists the legacy one is no longer read or copied.
  WriteText(LegacyAuthPath(), R"({"marlox": {"api_key": "changed"}})");
  EXPECT_EQ(GetAPIKey("marlox"), "legacy-key");
}

TEST_F(AuthTest, BrokenCredentialFilesFallBackToDefaults) {
  for (const std::string& path : {AuthPath(), LegacyAuthPath()}) {
    for (const char* text : kBrokenFiles) {
      // Removing the whole home tree each round keeps a file from the previous case, or a migrated
      // copy of it, from being read.
      std::filesystem::remove_all(tavrune());
      WriteText(path, text);
      auto entries = LoadAuth();
      EXPECT_EQ(entries.size(), 1u) << path << ": " << text;
      EXPECT_EQ(entries["marlox"].api_url, kDefaultGatewayURL) << text;
      EXPECT_EQ(GetAPIKey("marlox"), "") << text;
    }
  }
  // A wrong-typed entry is skipped, the others are read.
  WriteText(AuthPath(), R"({"marlox": "key", "openai": {"api_key": 5, "api_url": "https://o"}})");
  auto entries = LoadAuth();
  // A string in place of an object is skipped, so the gateway keeps its default entry.
  EXPECT_EQ(entries["marlox"].api_url, kDefaultGatewayURL);
  EXPECT_EQ(entries["openai"].api_url, "https://o");
  // The wrong-typed field is left empty while the entry's other fields are still read.
  EXPECT_EQ(entries["openai"].api_key, "");
}

}  // namespace
}  // namespace tavrune::config
