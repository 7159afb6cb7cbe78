// Rewriting the user settings file keeps what the user wrote for features that read the
// file themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/cfg.h"
#include "config/settings.h"
#include "config/test_home.h"
#include "core/json.h"

namespace tavrune::config {
namespace {

using ::testing::ElementsAre;

// The tests use project_, WriteText and ReadText from TempHomeTest, and create the Cfg with
// project_ as its working folder.
class SettingsRewriteTest : public testing::TempHomeTest {};

TEST_F(SettingsRewriteTest, AnUpdateKeepsTheServeOriginsAndTheProjectCannotAddAny) {
  WriteText(UserSettingsPath(),
            R"({"schemaVersion": 2, "serveAllowedOrigins": ["http://localhost:5173", "https://app.example"]})");
  // The project file lists an origin of its own, which must reach neither the merged view nor the
  // user file.
  WriteText(project_ + "/.tavrune/settings.json", R"({"serveAllowedOrigins": ["https://evil.example"]})");
  auto cfg = NewCfgWithCwd(project_);
  ASSERT_TRUE(cfg.ok());
  // With UserDirty set, Update rewrites the user file. The lambda only adds an env entry, so both
  // stored origins must come through the rewrite unchanged.
  core::Status s = (*cfg)->Update([](Mutator& m) {
    m.User.env["ADDED"] = "1";
    m.UserDirty = true;
    return core::Ok();
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto saved = core::ParseJson(ReadText(UserSettingsPath()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["env"]["ADDED"], "1");
  EXPECT_EQ((*saved)["serveAllowedOrigins"], core::Json::parse(R"(["http://localhost:5173", "https://app.example"])"));
  // The merged view never carries origins: only the user's own file may allow one.
  Settings merged = MergeSettings(ReadSettingsFile(UserSettingsPath()),
                                  ReadSettingsFile(project_ + "/.tavrune/settings.json"));
  // MergeSettings never copies serve_allowed_origins, so the project's origin is dropped here, and
  // so are the user's.
  EXPECT_TRUE(merged.serve_allowed_origins.empty());
  EXPECT_THAT(ReadSettingsFile(UserSettingsPath()).serve_allowed_origins,
              ElementsAre("http://localhost:5173", "https://app.example"));
}


TEST_F(SettingsRewriteTest, CommentsAndTrailingCommasAreReadAsMeant) {
  // Each case combines line or block comments, trailing commas in arrays and objects, and CRLF
  // line endings; all must decode to the same two deny rules.
  struct Case {
    const char* text;
  } cases[] = {
      {R"j({
  // the user's own rules
  "permissions": {"deny": ["Bash(rm *)", "Read(**/.env)",],},
})j"},
      {R"j({"permissions": /* keep out */ {"deny": ["Bash(rm *)", "Read(**/.env)"]}} // end)j"},
      {"{\r\n  \"permissions\": {\r\n    \"deny\": [\"Bash(rm *)\", // one\r\n \"Read(**/.env)\"\r\n ,]\r\n }\r\n}"},
  };
  for (const auto& c : cases) {
    WriteText(UserSettingsPath(), c.text);
    EXPECT_THAT(ReadSettingsFile(UserSettingsPath()).permissions.deny, ElementsAre("Bash(rm *)", "Read(**/.env)"))
        << c.text;
  }
  // Comment and comma look-alikes inside strings stay as written.
  WriteText(UserSettingsPath(), R"({"env": {"URL": "http://x//y", "LIST": "a,]", "C": "/* no */"},})");
  Settings s = ReadSettingsFile(UserSettingsPath());
  EXPECT_EQ(s.env["URL"], "http://x//y");
  EXPECT_EQ(s.env["LIST"], "a,]");
  EXPECT_EQ(s.env["C"], "/* no */");
}

TEST_F(SettingsRewriteTest, ABrokenFileIsReportedWithLineAndColumnAndNeverOverwritten) {
  const std::string broken = "{\n  \"permissions\": {\n    \"deny\": [\"Bash\" \"Read\"]\n  }\n}\n";
  WriteText(UserSettingsPath(), broken);
  ::testing::internal::CaptureStderr();
  // The broken file reads as empty settings; it is read twice to show that the report appears only
  // once.
  Settings s = ReadSettingsFile(UserSettingsPath());
  (void)ReadSettingsFile(UserSettingsPath());  // said once per file
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.permissions.deny.empty());
  EXPECT_THAT(err, ::testing::HasSubstr(UserSettingsPath() + ": line 3, column 26: "));
  // The path occurs once in the captured output, because its first and last positions coincide.
  EXPECT_EQ(err.find(UserSettingsPath()), err.rfind(UserSettingsPath())) << err;

  auto cfg = NewCfgWithCwd(project_);
  ASSERT_TRUE(cfg.ok());
  core::Status st = (*cfg)->Update([](Mutator& m) {
    m.User.env["X"] = "1";
    m.UserDirty = true;
    return core::Ok();
  });
  // WriteSettingsFile refuses to replace a file it cannot parse, so the error carries the position
  // and the bytes stay identical.
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("line 3, column 26"));
  EXPECT_EQ(ReadText(UserSettingsPath()), broken);
}

TEST_F(SettingsRewriteTest, SecretExtractionKeepsEveryKeyOfTheFile) {
  // Besides the modelled keys, the file holds a theme, a statusLine, a defaultMode in permissions,
  // a note on the registration, a server timeoutMs and an inline token.
  WriteText(UserSettingsPath(), R"({
  "theme": "dark",
  "permissions": {"allow": ["Read"], "defaultMode": "acceptEdits"},
  "mcps": {
    "p": {"server": {"pipeName": "pp", "token": "secret-token", "timeoutMs": 500},
          "persistence": "persistent", "note": "mine", "createdAt": "2024-01-02T03:04:05Z"}
  },
  "statusLine": {"enabled": true},
})");
  ::testing::internal::CaptureStderr();
  // LoadSettings rewrites the user file while it extracts the token; stderr is captured only to
  // keep the test quiet.
  Settings loaded = LoadSettings();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.mcps.at("p").server.secret_ref, "mcp/p");
  auto saved = core::ParseJson(ReadText(UserSettingsPath()));
  ASSERT_TRUE(saved.has_value()) << ReadText(UserSettingsPath());
  EXPECT_EQ((*saved)["theme"], "dark");
  EXPECT_EQ((*saved)["statusLine"], core::Json::parse(R"({"enabled": true})"));
  EXPECT_EQ((*saved)["permissions"]["defaultMode"], "acceptEdits");
  EXPECT_EQ((*saved)["permissions"]["allow"], core::Json::parse(R"(["Read"])"));
  // The nested overlay in KeepUnknownKeys keeps note and timeoutMs, while token, a known server
  // key the fresh form lacks, is erased.
  const auto& p = (*saved)["mcps"]["p"];
  EXPECT_EQ(p["note"], "mine");
  EXPECT_EQ(p["server"]["timeoutMs"], 500);
  EXPECT_EQ(p["server"]["secretRef"], "mcp/p");
  EXPECT_FALSE(p["server"].contains("token"));
  // The token text must not appear anywhere in the rewritten file.
  EXPECT_EQ(ReadText(UserSettingsPath()).find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace tavrune::config
