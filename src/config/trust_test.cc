/*
 * Checks the project trust gate through LoadSettings. An untrusted project's hooks, MCP servers
 * and allow rules are left out and reported once through the reporter, while its deny and ask
 * rules still merge with the user's. Trust recorded through a symlink lands under the folder's
 * real path, lets the gated settings through without a report, and can be taken back. Each test
 * swaps in a capturing reporter and restores the default with nullptr, since the reporter is
 * process-wide.
 */
#include "config/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/state.h"
#include "config/test_home.h"

namespace tavrune::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TrustTest : public testing::TempHomeTest {
 protected:
  std::string ProjectFile() const { return ProjectSettingsPath(project_); }
  // The project file holds one of each gated kind (allow rule, hook, MCP server) beside deny and
  // ask rules that need no trust. The user file adds its own allow, ask and SessionEnd hook, so
  // both sides of the merge can be seen.
  void WriteProject() {
    WriteText(ProjectFile(), R"j({
      "permissions": {"allow": ["Bash"], "deny": ["Read(**/.env)"], "ask": ["WebFetch"]},
      "hooks": {"SessionStart": [{"command": "./setup.sh"}]},
      "mcpServers": {"helper": {"command": "node", "args": ["x.js"]}},
      "env": {"E": "1"}
    })j");
    WriteText(UserSettingsPath(), R"({"permissions": {"allow": ["Read"], "ask": ["Bash"]},
      "hooks": {"SessionEnd": [{"command": "mine"}]}})");
  }
};

TEST_F(TrustTest, AnUntrustedProjectOnlyRestricts) {
  WriteProject();
  std::vector<ProjectTrust> reports;
  SetUntrustedProjectReporter([&](const ProjectTrust& t) { reports.push_back(t); });
  Settings m = LoadSettings();
  // Restored right after loading, so the lambda that refers to the local vector is not called once
  // this test is over.
  SetUntrustedProjectReporter(nullptr);
  EXPECT_THAT(m.permissions.allow, ElementsAre("Read"));
  EXPECT_THAT(m.permissions.deny, ElementsAre("Read(**/.env)"));
  // The project's ask rule applies even untrusted, and it comes before the user's: WebFetch, then
  // Bash.
  EXPECT_THAT(m.permissions.ask, ElementsAre("WebFetch", "Bash"));
  EXPECT_EQ(m.hooks.count("SessionStart"), 0u);
  EXPECT_EQ(m.hooks.count("SessionEnd"), 1u);
  EXPECT_TRUE(m.mcps.empty());
  // One load gives exactly one report. Its lists use ProjectTrust's display forms, and decided is
  // false because nothing was recorded yet.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0].hooks, ElementsAre("SessionStart: ./setup.sh"));
  EXPECT_THAT(reports[0].mcp_servers, ElementsAre("helper: node x.js"));
  EXPECT_THAT(reports[0].allow_rules, ElementsAre("Bash"));
  EXPECT_FALSE(reports[0].decided);
  const std::string notice = UntrustedProjectNotice(reports[0]);
  EXPECT_THAT(notice, HasSubstr("tvr trust"));
  EXPECT_THAT(notice, HasSubstr(FolderTrustKey(project_)));
}

TEST_F(TrustTest, TrustIsRecordedByTheRealPathAndCanBeTakenBack) {
  WriteProject();
  ProjectTrust before = QueryProjectTrust(project_);
  EXPECT_TRUE(before.HasGated());
  EXPECT_FALSE(before.decided);

  // Trusted through a link to the folder: the record is the real path.
  const std::string link = root_ + "/link";
  // Where a directory symlink can't be made, the answer is recorded through the plain path. That
  // still checks the real-path key, but not link resolution.
  std::error_code ec;
  std::filesystem::create_directory_symlink(core::U8Path(project_), core::U8Path(link), ec);
  const std::string via = ec ? project_ : link;
  ASSERT_TRUE(RecordProjectTrust(via, true).ok());
  EXPECT_EQ(LoadState().folder_trust.count(FolderTrustKey(project_)), 1u);
  EXPECT_TRUE(IsFolderTrusted(project_));

  bool reported = false;
  SetUntrustedProjectReporter([&](const ProjectTrust&) { reported = true; });
  Settings m = LoadSettings();
  // Once trusted, the project's allow rule joins the user's, project first.
  EXPECT_THAT(m.permissions.allow, ElementsAre("Bash", "Read"));
  EXPECT_EQ(m.hooks.count("SessionStart"), 1u);
  EXPECT_EQ(m.mcps.count("helper"), 1u);
  EXPECT_FALSE(reported);

  // Recording false replaces the earlier yes. decided stays true, and the next load reports again
  // because the MCP server is gated once more.
  ASSERT_TRUE(RecordProjectTrust(project_, false).ok());
  ProjectTrust declined = QueryProjectTrust(project_);
  EXPECT_TRUE(declined.decided);
  EXPECT_FALSE(declined.trusted);
  EXPECT_TRUE(LoadSettings().mcps.empty());
  EXPECT_TRUE(reported);
  SetUntrustedProjectReporter(nullptr);

  // Another folder is not trusted by this one's answer; the state keeps both keys on save.
  EXPECT_FALSE(IsFolderTrusted(home_));
  // Saving the state for an unrelated field must keep the folder_trust entry. There is a single
  // key because the link and the direct path resolve to the same one.
  State s = LoadState();
  s.last_session_id = "x";
  ASSERT_TRUE(SaveState(s).ok());
  EXPECT_EQ(LoadState().folder_trust.size(), 1u);
}

TEST_F(TrustTest, SettingsWithoutAnythingToTrustAreNotReported) {
  // Deny rules alone need no trust, so loading triggers no report and HasGated is false.
  WriteText(ProjectFile(), R"({"permissions": {"deny": ["Bash"]}})");
  bool reported = false;
  SetUntrustedProjectReporter([&](const ProjectTrust&) { reported = true; });
  EXPECT_THAT(LoadSettings().permissions.deny, ElementsAre("Bash"));
  SetUntrustedProjectReporter(nullptr);
  EXPECT_FALSE(reported);
  EXPECT_FALSE(QueryProjectTrust(project_).HasGated());
}

}  // namespace
}  // namespace tavrune::config
