// The banner's git summary from a real repository.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/process.h"
#include "tui/banner.h"
#include "tui/test_place.h"

namespace tavrune::tui {
namespace {

// Runs git in dir with a fixed committer and default branch, so a commit works without any user
// settings and the branch is always "main". Returns true only when the process both started and
// exited with success.
bool BannerGit(const std::string& dir, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir;
  auto res = platform::Run(core::Background(), spec);
  return res.ok() && res->status.ok();
}

class BannerGitTest : public testing::TempPlaceTest {};

// Before init the summary is empty. After one commit on a clean tree it is "· main". One modified
// and two untracked files give "+3", so both kinds are counted.
TEST_F(BannerGitTest, BranchWithThreeChangesAndNoRepository) {
  const std::string work = core::PathText(root_ / "work");
  EXPECT_EQ(gitSummary(work), "");
  ASSERT_TRUE(BannerGit(work, {"init", "-q"}));
  std::ofstream(root_ / "work" / "a.txt") << "a";
  ASSERT_TRUE(BannerGit(work, {"add", "a.txt"}));
  ASSERT_TRUE(BannerGit(work, {"commit", "-qm", "first"}));
  EXPECT_EQ(gitSummary(work), "· main");
  std::ofstream(root_ / "work" / "a.txt") << "changed";
  std::ofstream(root_ / "work" / "b.txt") << "new";
  std::ofstream(root_ / "work" / "c.txt") << "new";
  EXPECT_EQ(gitSummary(work), "· main  +3");
}

}  // namespace
}  // namespace tavrune::tui
