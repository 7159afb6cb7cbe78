#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/strings.h"
#include "memory/memory.h"
#include "memory/test_helpers.h"
#include "platform/process.h"

namespace tavrune::memory {
namespace {

namespace fs = std::filesystem;

// git behind a wrapper on PATH that counts its runs.
class GitRunsTest : public testing::MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    const char* path = std::getenv("PATH");
    std::string real;
    for (const auto& dir : core::Split(path ? path : "", ":")) {
      if (!dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0) {
        real = dir + "/git";
        break;
      }
    }
    if (real.empty()) GTEST_SKIP() << "no git";
    WriteText(home_ + "/.gitconfig",
              "[user]\n\tname = Tester\n\temail = tester@example.com\n[init]\n\tdefaultBranch = main\n"
              "[commit]\n\tgpgsign = false\n");
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_CEILING_DIRECTORIES", root_);
    env_.Unset("GIT_DIR");
    env_.Unset("GIT_WORK_TREE");
    env_.Unset("GIT_COMMON_DIR");
    WriteText(root_ + "/bin/git", "#!/bin/sh\necho run >> '" + root_ + "/git-runs'\nexec '" + real + "' \"$@\"\n");
    ::chmod((root_ + "/bin/git").c_str(), 0755);
    env_.Set("PATH", root_ + "/bin:" + std::string(path));
  }
  int Runs() {
    std::string text = ReadText(root_ + "/git-runs");
    int n = 0;
    for (char c : text) n += c == '\n';
    fs::remove(root_ + "/git-runs");
    return n;
  }
  void RunGit(const std::string& dir, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.dir = dir;
    auto r = platform::Run(core::Background(), spec);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->status.ok()) << r->err;
  }
};

TEST_F(GitRunsTest, OutsideARepositoryNoGitRunsAndInsideEveryFormIsFound) {
  // Nothing that could be a repository from here up: the context is empty and git never ran.
  EXPECT_EQ(LoadGitContext(), "");
  EXPECT_EQ(BuildContext(), "");
  EXPECT_EQ(Runs(), 0);

  const std::string repo = root_ + "/repo";
  fs::create_directories(repo + "/deep/er");
  RunGit(repo, {"init", "-q"});
  WriteText(repo + "/a.txt", "a");
  RunGit(repo, {"add", "a.txt"});
  RunGit(repo, {"commit", "-q", "-m", "first"});
  RunGit(repo, {"worktree", "add", "-q", "-b", "side", root_ + "/linked"});
  Runs();

  // A folder deep inside, a linked worktree (".git" is a file there), the repository folder of
  // a bare clone, and a repository named by GIT_DIR from a folder outside it.
  EXPECT_NE(LoadGitContext(core::Background(), repo + "/deep/er").find("Branch: main"), std::string::npos);
  EXPECT_GT(Runs(), 0);
  EXPECT_NE(LoadGitContext(core::Background(), root_ + "/linked").find("Branch: side"), std::string::npos);
  RunGit(root_, {"clone", "-q", "--bare", repo, root_ + "/bare.git"});
  EXPECT_NE(LoadGitContext(core::Background(), root_ + "/bare.git").find("first"), std::string::npos);
  env_.Set("GIT_DIR", repo + "/.git");
  EXPECT_NE(LoadGitContext(core::Background(), project_).find("first"), std::string::npos);
}

}  // namespace
}  // namespace tavrune::memory
