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

class SettingsRewriteTest : public testing::TempHomeTest {};

TEST_F(SettingsRewriteTest, AnUpdateKeepsTheServeOriginsAndTheProjectCannotAddAny) {
  WriteText(UserSettingsPath(),
            R"({"schemaVersion": 2, "serveAllowedOrigins": ["http://localhost:5173", "https://app.example"]})");
  WriteText(project_ + "/.tavrune/settings.json", R"({"serveAllowedOrigins": ["https://evil.example"]})");
  auto cfg = NewCfgWithCwd(project_);
  ASSERT_TRUE(cfg.ok());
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
  EXPECT_TRUE(merged.serve_allowed_origins.empty());
  EXPECT_THAT(ReadSettingsFile(UserSettingsPath()).serve_allowed_origins,
              ElementsAre("http://localhost:5173", "https://app.example"));
}

}  // namespace
}  // namespace tavrune::config
