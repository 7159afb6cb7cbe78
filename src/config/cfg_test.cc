/*
 * Tests Cfg and MCPRegistry against a temporary home and project folder. It covers loading the
 * three files, which parts an Update saves, and how memory behaves when a callback or a save
 * fails. It also covers listing registrations with and without folder trust, removal across the
 * user and project files, the two stale-entry removals, and starting in the home folder. Helpers
 * build a Cfg for a folder, a persistent registration with optional issuer and subject, and a
 * snapshot of the user settings taken through Read.
 */
#include "config/cfg.h"
#include "config/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_home.h"

namespace tavrune::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CfgTest : public testing::TempHomeTest {
 protected:
  // The path the tests write to seed project settings and read to check what was saved.
  std::string ProjectFile() const { return project_ + "/.tavrune/settings.json"; }

  std::shared_ptr<Cfg> Make(const std::string& folder) {
    auto cfg = NewCfgWithCwd(folder);
    EXPECT_TRUE(cfg.ok());
    return *cfg;
  }

  static MCPRegistration Reg(const std::string& issuer = "", const std::string& subject = "") {
    MCPRegistration r;
    r.server.command = "srv";
    r.persistence = "persistent";
    r.issuer_name = issuer;
    r.subject_id = subject;
    return r;
  }

  static Settings UserOf(Cfg& cfg) {
    Settings out;
    // Copies the user settings out of the callback, since Read hands over copies that live only
    // for the call.
    cfg.Read([&](const Settings& u, const Settings&, const State&, const std::string&) { out = u; });
    return out;
  }
};

TEST_F(CfgTest, LoadsUserProjectStateAndFolder) {
  WriteText(UserSettingsPath(), R"({"schemaVersion": 1, "mcpServers": {"a": {"command": "x"}}})");
  // Schema versions 1 and 2 are both read; the version 1 user file uses the mcpServers key, which
  // the check below finds in mcps.
  WriteText(ProjectFile(), R"({"schemaVersion": 2, "env": {"P": "1"}})");
  WriteText(StatePath(), R"({"schemaVersion": 1, "lastSessionID": "s"})");
  auto cfg = Make(project_);
  cfg->Read([&](const Settings& user, const Settings& project, const State& state, const std::string& cwd) {
    EXPECT_EQ(user.mcps.at("a").server.command, "x");
    EXPECT_EQ(project.env.at("P"), "1");
    EXPECT_EQ(state.last_session_id, "s");
    EXPECT_EQ(cwd, project_);
  });
  // No folder: empty project settings, and project saves are refused.
  auto none = Make("");
  none->Read([](const Settings&, const Settings& project, const State&, const std::string& cwd) {
    EXPECT_TRUE(project.env.empty());
    EXPECT_TRUE(cwd.empty());
  });
  // With no project folder, a project save is refused even though the callback succeeded.
  core::Status s = none->Update([](Mutator& m) {
    m.ProjectDirty = true;
    return core::Ok();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot save project settings: no project cwd");
  // NewCfg uses the working folder.
  auto here = NewCfg();
  ASSERT_TRUE(here.ok());
  (*here)->Read([&](const Settings&, const Settings& project, const State&, const std::string& cwd) {
    // Canonical paths are compared so a symlinked temporary folder still matches.
    EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(project_));
    EXPECT_EQ(project.env.at("P"), "1");
  });
}

TEST_F(CfgTest, UpdateSavesOnlyFlaggedPartsAndKeepsMemoryOnFailure) {
  auto cfg = Make(project_);

  // No flag: nothing written even though values changed (memory takes them, as
  // after any update whose saves all succeeded).
  ASSERT_TRUE(cfg->Update([](Mutator& m) {
                   m.User.env["X"] = "1";
                   m.State.last_session_id = "s";
                   return core::Ok();
                 }).ok());
  EXPECT_FALSE(Exists(UserSettingsPath()));
  EXPECT_FALSE(Exists(StatePath()));
  EXPECT_FALSE(Exists(ProjectFile()));
  const std::map<std::string, std::string> before = {{"X", "1"}};
  EXPECT_EQ(UserOf(*cfg).env, before);

  // A callback error: nothing written, nothing changed.
  core::Status err = cfg->Update([](Mutator& m) {
    m.User.env["X"] = "2";
    m.UserDirty = true;
    return core::Status(core::Error("boom"));
  });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "boom");
  EXPECT_FALSE(Exists(UserSettingsPath()));
  EXPECT_EQ(UserOf(*cfg).env, before);

  // State and user saved; the project save then fails: the files already saved stay,
  // the Cfg keeps its old values.
  core::Status partial = cfg->Update([](Mutator& m) {
    m.State.last_session_id = "s2";
    m.StateDirty = true;
    m.User.env["U"] = "1";
    m.UserDirty = true;
    m.Project.mcps["r"].persistence = "runtime";
    m.ProjectDirty = true;
    return core::Ok();
  });
  ASSERT_FALSE(partial.ok());
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the runtime registration
  // put in the project map is what makes that save fail.
  EXPECT_EQ(partial.error().message().rfind("save project settings: project settings cannot hold runtime MCP", 0),
            0u);
  EXPECT_EQ(LoadState().last_session_id, "s2");
  EXPECT_EQ(ReadSettingsFile(UserSettingsPath()).env.at("U"), "1");
  // The project save failed, so no project file was created even though state and user settings
  // were written first.
  EXPECT_FALSE(Exists(ProjectFile()));
  EXPECT_EQ(UserOf(*cfg).env, before);

  // A failed state save (a non-empty folder in its place) stops before the settings.
  std::filesystem::remove(StatePath());
  // A non-empty folder at the state path cannot be replaced by a rename, which makes the state
  // save fail.
  std::filesystem::create_directories(StatePath() + "/full");
  core::Status state_fail = cfg->Update([](Mutator& m) {
    m.StateDirty = true;
    m.User.env["V"] = "2";
    m.UserDirty = true;
    return core::Ok();
  });
  ASSERT_FALSE(state_fail.ok());
  EXPECT_EQ(state_fail.error().message().rfind("save state: atomic rename after 8 retries: ", 0), 0u);
  // The user save never ran, because state is saved first and its failure returns at once.
  EXPECT_EQ(ReadSettingsFile(UserSettingsPath()).env.count("V"), 0u);
  // Clears the obstacle so the last update in this case can save.
  std::filesystem::remove_all(StatePath());

  // Success: the Cfg takes the new values.
  ASSERT_TRUE(cfg->Update([](Mutator& m) {
                   m.User.env["W"] = "3";
                   m.UserDirty = true;
                   m.Project.env["P"] = "4";
                   m.ProjectDirty = true;
                   return core::Ok();
                 }).ok());
  EXPECT_EQ(UserOf(*cfg).env.at("W"), "3");
  EXPECT_EQ(ReadSettingsFile(ProjectFile()).env.at("P"), "4");
}

TEST_F(CfgTest, RegistryListsAddsAndRemovesAcrossFiles) {
  auto cfg = Make(project_);
  MCPRegistry reg(*cfg);
  core::Status empty = reg.Add("", Reg());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "MCPRegistry.Add: empty name");

  ASSERT_TRUE(reg.Add("shared", Reg()).ok());
  ASSERT_TRUE(reg.Add("mine", Reg()).ok());
  ASSERT_TRUE(cfg->Update([](Mutator& m) {
                   MCPRegistration p;
                   p.server.url = "http://project";
                   p.persistence = "persistent";
                   m.Project.mcps["shared"] = p;
                   m.Project.mcps["theirs"] = p;
                   m.ProjectDirty = true;
                   return core::Ok();
                 }).ok());
  // A project's servers are listed only once the user trusts the folder.
  EXPECT_EQ(reg.List().size(), 2u);
  // Without trust, the user's "shared" entry, a command server, is the one listed.
  EXPECT_EQ(reg.List()["shared"].server.command, "srv");
  ASSERT_TRUE(RecordProjectTrust(project_, true).ok());
  auto list = reg.List();
  EXPECT_EQ(list.size(), 3u);
  // Once the folder is trusted, the project's URL entry overrides the user's entry of the same
  // name.
  EXPECT_EQ(list["shared"].server.url, "http://project");
  EXPECT_EQ(list["mine"].server.command, "srv");

  ASSERT_TRUE(reg.Remove("shared").ok());
  EXPECT_EQ(ReadSettingsFile(UserSettingsPath()).mcps.count("shared"), 0u);
  EXPECT_EQ(ReadSettingsFile(ProjectFile()).mcps.count("shared"), 0u);
  // Remove touches only the named entry; the project's other entries are saved back.
  EXPECT_EQ(ReadSettingsFile(ProjectFile()).mcps.count("theirs"), 1u);
  EXPECT_EQ(reg.List().count("shared"), 0u);
  // Removing an unknown name writes nothing and succeeds.
  std::filesystem::remove(ProjectFile());
  ASSERT_TRUE(reg.Remove("nothing").ok());
  EXPECT_FALSE(Exists(ProjectFile()));

  // A second Cfg sees what the first one saved.
  EXPECT_EQ(MCPRegistry(*Make(project_)).List().count("mine"), 1u);
}

TEST_F(CfgTest, StaleGrantsAreRemovedBySubjectAndNamePrefix) {
  auto cfg = Make(project_);
  MCPRegistry reg(*cfg);
  // quillpadx lacks the dash after the prefix and must survive the prefix removal.
  for (const char* name : {"quillpad-a", "quillpad-b", "quillpadx", "quillpad-c"}) {
    ASSERT_TRUE(reg.Add(name, Reg()).ok());
  }
  ASSERT_TRUE(reg.Add("doc-2", Reg("Issuer", "box")).ok());
  ASSERT_TRUE(reg.Add("doc-1", Reg("Issuer", "box")).ok());
  // doc-3 and doc-4 differ from the target only in letter case, showing that issuer and subject
  // are matched case-sensitively.
  ASSERT_TRUE(reg.Add("doc-3", Reg("Issuer", "Box")).ok());
  ASSERT_TRUE(reg.Add("doc-4", Reg("issuer", "box")).ok());

  // An empty subject short-circuits to an empty result with nothing removed.
  auto none = reg.RemoveStaleBySubject("Issuer", "", "x");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
  auto by_subject = reg.RemoveStaleBySubject("Issuer", "box", "doc-new");
  ASSERT_TRUE(by_subject.ok());
  // doc-new is protected only by name and does not exist, so both real matches go, returned
  // sorted.
  EXPECT_THAT(*by_subject, ElementsAre("doc-1", "doc-2"));

  auto by_prefix = reg.RemoveByNamePrefix("quillpad", "quillpad-b");
  ASSERT_TRUE(by_prefix.ok());
  // quillpad-b is the keep name and quillpadx lacks the dash, so only two entries are removed.
  EXPECT_THAT(*by_prefix, ElementsAre("quillpad-a", "quillpad-c"));
  auto no_prefix = reg.RemoveByNamePrefix("", "x");
  ASSERT_TRUE(no_prefix.ok());
  EXPECT_THAT(*no_prefix, IsEmpty());

  Settings saved = ReadSettingsFile(UserSettingsPath());
  std::vector<std::string> names;
  for (const auto& [name, r] : saved.mcps) names.push_back(name);
  // The saved file holds just the entries no removal matched, in map order.
  EXPECT_THAT(names, ElementsAre("doc-3", "doc-4", "quillpad-b", "quillpadx"));
}

TEST_F(CfgTest, HomeFolderAsProjectHasNoSeparateProjectFile) {
  WriteText(UserSettingsPath(),
            R"({"schemaVersion": 2, "permissions": {"allow": ["U"]},
                "mcps": {"r": {"server": {"url": "http://x"}, "persistence": "runtime"}}})");
  // With the home folder as the project, the user file is read once, as user settings only.
  auto cfg = Make(home_);
  cfg->Read([](const Settings& user, const Settings& project, const State&, const std::string& cwd) {
    EXPECT_EQ(user.permissions.allow.size(), 1u);
    EXPECT_TRUE(project.permissions.allow.empty());
    EXPECT_TRUE(cwd.empty());
  });
  // Removing the runtime entry saves the user file once and nothing else.
  ASSERT_TRUE(MCPRegistry(*cfg).Remove("r").ok());
  EXPECT_EQ(ReadSettingsFile(UserSettingsPath()).mcps.count("r"), 0u);
  // The permission rule survives the rewrite and is not doubled.
  EXPECT_EQ(ReadSettingsFile(UserSettingsPath()).permissions.allow.size(), 1u);
}

}  // namespace
}  // namespace tavrune::config
