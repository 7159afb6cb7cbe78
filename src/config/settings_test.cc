/*
 * These tests exercise the settings functions on real files in a temporary home: schema-1
 * migration, the exact bytes and mode of a saved file, merge order, loading with trust and
 * home-folder detection, refused project saves, and broken or mistyped files. Each test writes
 * text with WriteText, calls the functions under test and checks the structs or the bytes read
 * back.
 */
#include "config/settings.h"
#include "config/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_home.h"
#include "core/json.h"

namespace tavrune::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kBrokenFiles;

class SettingsTest : public testing::TempHomeTest {
 protected:
  // The same path that ProjectSettingsPath(project_) builds, spelled out literally.
  std::string ProjectFile() const { return project_ + "/.tavrune/settings.json"; }
};

// a exists only as a legacy server and is converted, b exists in both forms and the mcps entry
// wins, and c has no persistence and gets persistent.
TEST_F(SettingsTest, SchemaOneMigratesLegacyServersAndDropsThemOnSave) {
  WriteText(UserSettingsPath(), R"({
    "schemaVersion": 1,
    "mcpServers": {"a": {"command": "x"}, "b": {"url": "http://legacy"}},
    "mcps": {"b": {"server": {"url": "http://kept"}, "persistence": "runtime"},
             "c": {"server": {"command": "y"}}}
  })");
  Settings s = ReadSettingsFile(UserSettingsPath());
  EXPECT_EQ(s.schema_version, 2);
  EXPECT_TRUE(s.mcp_servers.empty());
  ASSERT_EQ(s.mcps.count("a"), 1u);
  EXPECT_EQ(s.mcps["a"].server.command, "x");
  EXPECT_EQ(s.mcps["a"].persistence, "persistent");
  EXPECT_TRUE(s.mcps["a"].auto_start);
  // Migration sets no creation time; saving writes the zero time, which the last assertion below
  // checks.
  EXPECT_TRUE(s.mcps["a"].created_at.IsZero());
  // The "mcps" entry wins over a legacy one of the same name.
  EXPECT_EQ(s.mcps["b"].server.url, "http://kept");
  EXPECT_EQ(s.mcps["b"].persistence, "runtime");
  // Registrations without a persistence get "persistent".
  EXPECT_EQ(s.mcps["c"].persistence, "persistent");
  EXPECT_FALSE(s.mcps["c"].auto_start);

  // Saving drops mcpServers because PrepareSettingsForSave clears the legacy map after converting
  // it.
  ASSERT_TRUE(SaveSettings(s).ok());
  auto j = core::ParseJson(ReadText(UserSettingsPath()));
  ASSERT_TRUE(j.has_value());
  EXPECT_FALSE(j->contains("mcpServers"));
  EXPECT_EQ((*j)["schemaVersion"], 2);
  EXPECT_EQ((*j)["mcps"]["a"]["autoStart"], true);
  EXPECT_EQ((*j)["mcps"]["a"]["createdAt"], "0001-01-01T00:00:00Z");
}

// Fields left empty are omitted: the second hook has no matcher or timeout, and the profile has no
// description or toolsDeny. The key order follows SettingsToJson, with a two-space indent and a
// final newline.
TEST_F(SettingsTest, SavedFileHasTheStoredFormExactly) {
  Settings s;
  s.permissions.allow = {"Read"};
  s.hooks["PreToolUse"] = {HookEntry{"Bash", "echo hi", 5}, HookEntry{"", "true", 0}};
  s.env["K"] = "V";
  MCPRegistration reg;
  reg.server.url = "https://doc";
  reg.server.headers["Accept"] = "x";
  reg.server.secret_ref = "mcp/doc";
  reg.persistence = "runtime";
  // The fractional seconds and the +09:00 offset must be written back exactly as parsed.
  reg.created_at = *Timestamp::Parse("2024-05-01T10:00:00.25+09:00");
  reg.issuer_name = "issuer";
  reg.subject_id = "box-1";
  s.mcps["doc"] = reg;
  s.profiles["p"] = Profile{"p", "", "be brief", {"Read"}, {}};
  s.active_profile = "p";
  s.trusted_issuers = {"issuer"};
  ASSERT_TRUE(SaveSettings(s).ok());
  EXPECT_EQ(ReadText(UserSettingsPath()), R"({
  "schemaVersion": 2,
  "permissions": {
    "allow": [
      "Read"
    ]
  },
  "hooks": {
    "PreToolUse": [
      {
        "matcher": "Bash",
        "command": "echo hi",
        "timeout": 5
      },
      {
        "command": "true"
      }
    ]
  },
  "env": {
    "K": "V"
  },
  "mcps": {
    "doc": {
      "server": {
        "url": "https://doc",
        "headers": {
          "Accept": "x"
        },
        "secretRef": "mcp/doc"
      },
      "persistence": "runtime",
      "createdAt": "2024-05-01T10:00:00.25+09:00",
      "issuerName": "issuer",
      "subjectID": "box-1"
    }
  },
  "profiles": {
    "p": {
      "name": "p",
      "systemPrompt": "be brief",
      "toolsAllow": [
        "Read"
      ]
    }
  },
  "activeProfile": "p",
  "trustedIssuers": [
    "issuer"
  ]
}
)");
  // SaveSettings stamps schema 2 on its own copy, so the expected value is set to match before the
  // round-trip comparison.
  s.schema_version = 2;
  EXPECT_EQ(ReadSettingsFile(UserSettingsPath()), s);
  EXPECT_MODE(UserSettingsPath(), 0600u);

  // An empty settings value still writes its permissions object.
  ASSERT_TRUE(SaveSettings(Settings{}).ok());
  // Only schemaVersion and the always-written permissions object remain.
  EXPECT_EQ(ReadText(UserSettingsPath()), "{\n  \"schemaVersion\": 2,\n  \"permissions\": {}\n}\n");
}

TEST_F(SettingsTest, MergePutsProjectFirstAndLetsItWin) {
  Settings user, project;
  // User and project both allow A; the merge keeps both copies, project first.
  user.permissions.allow = {"A", "B"};
  project.permissions.allow = {"A"};
  user.permissions.deny = {"U"};
  user.hooks["Stop"] = {HookEntry{"", "user", 0}};
  project.hooks["Stop"] = {HookEntry{"", "project", 0}};
  user.env = {{"SAME", "user"}, {"ONLY_USER", "u"}};
  project.env = {{"SAME", "project"}};
  user.mcps["x"].persistence = "runtime";
  project.mcps["x"].persistence = "persistent";
  user.active_profile = "mine";
  user.trusted_issuers = {"issuer"};
  user.mcp_servers["legacy"].command = "c";

  Settings m = MergeSettings(user, project);
  EXPECT_EQ(m.schema_version, 2);
  EXPECT_THAT(m.permissions.allow, ElementsAre("A", "A", "B"));
  EXPECT_THAT(m.permissions.deny, ElementsAre("U"));
  ASSERT_EQ(m.hooks["Stop"].size(), 2u);
  EXPECT_EQ(m.hooks["Stop"][0].command, "project");
  EXPECT_EQ(m.hooks["Stop"][1].command, "user");
  EXPECT_EQ(m.env["SAME"], "project");
  EXPECT_EQ(m.env["ONLY_USER"], "u");
  EXPECT_EQ(m.mcps["x"].persistence, "persistent");
  // The project's empty active_profile falls back to the user's.
  EXPECT_EQ(m.active_profile, "mine");
  // Trusted issuers, legacy servers and profiles are never taken from the user, so all three stay
  // empty.
  EXPECT_TRUE(m.trusted_issuers.empty());
  EXPECT_TRUE(m.mcp_servers.empty());
  EXPECT_TRUE(m.profiles.empty());

  project.active_profile = "theirs";
  EXPECT_EQ(MergeSettings(user, project).active_profile, "theirs");
  // Two empty inputs give empty maps and schema 2.
  Settings empty = MergeSettings(Settings{}, Settings{});
  EXPECT_TRUE(empty.hooks.empty() && empty.env.empty() && empty.mcps.empty());
}

TEST_F(SettingsTest, LoadSettingsMergesUserAndWorkingFolderProject) {
  WriteText(UserSettingsPath(), R"({"schemaVersion": 2, "permissions": {"allow": ["U"]}})");
  WriteText(ProjectFile(), R"({"schemaVersion": 2, "permissions": {"allow": ["P"]}, "env": {"E": "1"}})");
  // A project's allow rules count only in a trusted folder (trust_test.cc).
  ASSERT_TRUE(RecordProjectTrust(project_, true).ok());
  // With trust recorded, the project's rules come before the user's.
  Settings m = LoadSettings();
  EXPECT_THAT(m.permissions.allow, ElementsAre("P", "U"));
  EXPECT_EQ(m.env["E"], "1");

  // Started in the home folder the project file is the user file; it counts once.
  std::filesystem::current_path(home_);
  // After changing to home_, its .tavrune folder is the home folder, so LoadSettings reads the
  // file only once and U appears once.
  EXPECT_TRUE(ProjectIsHome(home_));
  EXPECT_FALSE(ProjectIsHome(project_));
  EXPECT_THAT(LoadSettings().permissions.allow, ElementsAre("U"));
}

TEST_F(SettingsTest, ProjectSaveRefusesMachineLocalEntriesAndWritesNothing) {
  const std::string before = R"({"schemaVersion": 2})";
  WriteText(ProjectFile(), before);
  struct Case {
    const char* name;
    std::function<void(Settings&)> setup;
    const char* message;
  };
  // Each case must fail with its exact message and leave the project file byte for byte as before,
  // since the refusal comes before any write.
  const Case cases[] = {
      {"runtime", [](Settings& s) { s.mcps["doc"].persistence = "runtime"; },
       "project settings cannot hold runtime MCP \"doc\" — register at user level "
       "(~/.tavrune/settings.json) instead"},
      {"secret ref",
       [](Settings& s) {
         s.mcps["doc"].persistence = "persistent";
         s.mcps["doc"].server.secret_ref = "mcp/doc";
       },
       "project settings cannot hold MCP \"doc\" with SecretRef \"mcp/doc\" — secrets are machine-local "
       "while project settings are shareable; move the entry to user settings instead"},
      {"legacy secret ref", [](Settings& s) { s.mcp_servers["old"].secret_ref = "mcp/old"; },
       "project settings cannot hold MCP \"old\" (legacy) with SecretRef \"mcp/old\""},
      {"bad persistence", [](Settings& s) { s.mcps["doc"].persistence = "temporary"; },
       "invalid persistence \"temporary\" for MCP \"doc\" (must be \"persistent\" or \"runtime\")"},
  };
  // A fresh Settings per case keeps one case's entries from triggering another case's error.
  for (const auto& c : cases) {
    Settings s;
    c.setup(s);
    core::Status st = SaveProjectSettings(project_, s);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_EQ(ReadText(ProjectFile()), before) << c.name;
  }
  // The user file takes runtime entries and references but not a bad persistence.
  Settings user;
  user.mcps["doc"].persistence = "runtime";
  user.mcps["doc"].server.secret_ref = "mcp/doc";
  user.mcp_servers["old"].secret_ref = "mcp/old";
  // The user file accepts a runtime entry and secret references, including a legacy one, which is
  // converted to an auto-start registration.
  EXPECT_TRUE(SaveSettings(user).ok());
  Settings saved = ReadSettingsFile(UserSettingsPath());
  EXPECT_EQ(saved.mcps["old"].server.secret_ref, "mcp/old");
  EXPECT_TRUE(saved.mcps["old"].auto_start);
  // An unknown persistence is refused even for the user file.
  user.mcps["doc"].persistence = "temporary";
  core::Status bad = SaveSettings(user);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid persistence \"temporary\""));

  // A legacy entry without a reference is converted in the project file too.
  Settings project;
  // A legacy entry without a secretRef is accepted and converted to a persistent registration.
  project.mcp_servers["tool"].command = "run";
  ASSERT_TRUE(SaveProjectSettings(project_, project).ok());
  Settings back = ReadSettingsFile(ProjectFile());
  EXPECT_EQ(back.mcps["tool"].server.command, "run");
  EXPECT_EQ(back.mcps["tool"].persistence, "persistent");
}

TEST_F(SettingsTest, BrokenOrMissingFilesNeverStopLoading) {
  // The missing file returns before migration, while each entry of kBrokenFiles reads as empty
  // settings migrated to schema 2.
  EXPECT_EQ(ReadSettingsFile(UserSettingsPath()).schema_version, 0);  // missing: no migration
  for (const std::string& path : {UserSettingsPath(), ProjectFile()}) {
    for (const char* text : kBrokenFiles) {
      WriteText(path, text);
      Settings s = ReadSettingsFile(path);
      EXPECT_EQ(s.schema_version, 2) << path << ": " << text;
      EXPECT_TRUE(s.permissions.allow.empty() && s.mcps.empty()) << text;
    }
  }
  // A truncated user file and a non-JSON project file still load, with no allow rules.
  WriteText(UserSettingsPath(), "{\"permissions\": {\"allow\": [\"A\"]");
  WriteText(ProjectFile(), "nope");
  EXPECT_TRUE(LoadSettings().permissions.allow.empty());

  // Values of the wrong type are skipped, the rest kept.
  WriteText(UserSettingsPath(), R"({
    "schemaVersion": "two", "permissions": {"allow": ["A"], "deny": "B"}, "env": 5,
    "mcps": {"bad": 1, "ok": {"server": {"command": "c", "args": "notalist"}, "autoStart": "yes",
                               "createdAt": "yesterday"}},
    "activeProfile": ["x"], "trustedIssuers": ["i"]})");
  // The string schemaVersion, the string deny, the numeric env, the non-object "bad", the string
  // args, the string autoStart, the unparsable createdAt and the array activeProfile are all
  // skipped.
  Settings s = ReadSettingsFile(UserSettingsPath());
  EXPECT_THAT(s.permissions.allow, ElementsAre("A"));
  EXPECT_TRUE(s.permissions.deny.empty());
  EXPECT_TRUE(s.env.empty());
  EXPECT_EQ(s.mcps.count("bad"), 0u);
  EXPECT_EQ(s.mcps["ok"].server.command, "c");
  EXPECT_TRUE(s.mcps["ok"].server.args.empty());
  EXPECT_FALSE(s.mcps["ok"].auto_start);
  EXPECT_TRUE(s.mcps["ok"].created_at.IsZero());
  // Well-typed values beside the skipped ones are kept.
  EXPECT_THAT(s.trusted_issuers, ElementsAre("i"));
}

}  // namespace
}  // namespace tavrune::config
