#include "tools/git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/context.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/u8path.h"
#include "platform/home.h"
#include "platform/process.h"
#include "platform/test_env.h"
#include "tools/context_keys.h"

namespace tavrune::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    path_ = testsupport::MakeTempDir("tvr-git");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(core::U8Path(path_), ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(core::U8Path(path), std::ios::binary | std::ios::trunc);
  out << data;
}

// Git runs with a temporary HOME holding its identity, and without the system's config.
class GitToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    for (const char* name : {testsupport::kHomeVar, "GIT_CONFIG_NOSYSTEM", "GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES"}) {
      saved_.emplace_back(name, platform::GetEnv(name));
    }
    WriteFile(home_->Sub(".gitconfig"),
              "[user]\n\tname = Tester\n\temail = tester@example.com\n[init]\n\tdefaultBranch = main\n"
              "[commit]\n\tgpgsign = false\n");
    (void)platform::SetEnv(testsupport::kHomeVar, home_->path());
    (void)platform::SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    (void)platform::SetEnv("GIT_CEILING_DIRECTORIES", core::PathText(fs::temp_directory_path()));
    (void)platform::UnsetEnv("GIT_DIR");
    (void)platform::UnsetEnv("GIT_WORK_TREE");
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)platform::SetEnv(name, *value);
      } else {
        (void)platform::UnsetEnv(name);
      }
    }
    saved_.clear();
    delete home_;
    home_ = nullptr;
  }

  // Runs a set-up step with the shell in `dir`; fails the test when it fails.
  static std::string Sh(const std::string& dir, const std::string& script) {
    platform::ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", script};
    spec.dir = dir;
    auto r = platform::Run(core::Background(), spec);
    EXPECT_TRUE(r.ok() && r->status.ok()) << script << ": " << (r.ok() ? r->err : r.error().message());
    return r.ok() ? std::string(core::TrimSpace(r->out)) : "";
  }

  // The set-up steps need git and a POSIX shell (neither comes with wine).
  void SetUp() override {
    for (const char* program : {"git", "sh"}) {
      platform::ProcessSpec spec;
      spec.program = program;
      spec.args = {"--version"};
      auto r = platform::Run(core::Background(), spec);
      if (!r.ok() && r.error().Is(core::ErrorKind::kNotFound)) GTEST_SKIP() << program << " is not installed";
    }
  }

  static core::Ctx In(const std::string& dir) { return core::WithValue(core::Background(), workdirKey, dir); }

  // A repository with one committed file.
  std::string NewRepo(const std::string& name) {
    std::string dir = tmp_.Sub(name);
    fs::create_directories(dir);
    Sh(dir, "git init -q && echo one > a.txt && git add a.txt && git commit -q -m first");
    return dir;
  }

  static TempDir* home_;
  static std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  TempDir tmp_;
};

TempDir* GitToolsTest::home_ = nullptr;
std::vector<std::pair<std::string, std::optional<std::string>>> GitToolsTest::saved_;

TEST_F(GitToolsTest, StatusDiffAndCommit) {
  std::string repo = NewRepo("w");
  auto ctx = In(repo);
  EXPECT_EQ(gitStatus(ctx, {}), "(no output)");
  EXPECT_EQ(gitDiff(ctx, {}), "(no output)");

  WriteFile(repo + "/a.txt", "one\nnew line\n");
  WriteFile(repo + "/b.txt", "untracked\n");
  // The leading space of an unstaged change survives.
  EXPECT_EQ(gitStatus(ctx, {}), " M a.txt\n?? b.txt");
  EXPECT_THAT(gitDiff(ctx, {}), HasSubstr("+new line"));
  EXPECT_THAT(gitDiff(ctx, {{"path", "a.txt"}}), HasSubstr("+new line"));
  EXPECT_EQ(gitDiff(ctx, {{"path", "b.txt"}}), "(no output)");
  // A path is only ever a path: no option of git diff can be slipped in through it.
  EXPECT_EQ(gitDiff(ctx, {{"path", "--output=" + repo + "/leak"}}), "(no output)");
  EXPECT_FALSE(fs::exists(repo + "/leak"));

  EXPECT_EQ(gitCommit(ctx, {{"paths", {"a.txt"}}}), "Error: message is required");
  // Only the string elements of paths are staged.
  std::string committed = gitCommit(ctx, {{"message", "second"}, {"paths", {1, "a.txt"}}});
  EXPECT_THAT(committed, HasSubstr("second"));
  EXPECT_THAT(committed, HasSubstr("1 file changed"));
  EXPECT_EQ(gitStatus(ctx, {}), "?? b.txt");
  // Without paths everything is staged.
  EXPECT_THAT(gitCommit(ctx, {{"message", "-m looks like a flag"}}), HasSubstr("-m looks like a flag"));
  EXPECT_EQ(gitStatus(ctx, {}), "(no output)");
  EXPECT_EQ(Sh(repo, "git log -1 --format=%s"), "-m looks like a flag");

  // Nothing to commit: git's own words come back, without an exit code.
  std::string nothing = gitCommit(ctx, {{"message", "empty"}});
  EXPECT_THAT(nothing, HasSubstr("nothing to commit"));
  EXPECT_THAT(nothing, ::testing::Not(StartsWith("Exit code")));
}

TEST_F(GitToolsTest, LogCount) {
  std::string repo = NewRepo("log");
  Sh(repo, "i=2; while [ $i -le 12 ]; do git commit -q --allow-empty -m c$i; i=$((i+1)); done");
  auto ctx = In(repo);
  auto lines = [](const std::string& s) { return core::Split(s, "\n").size(); };
  std::string three = gitLog(ctx, {{"count", "3"}});
  EXPECT_EQ(lines(three), 3u);
  EXPECT_THAT(three, StartsWith(Sh(repo, "git rev-parse --short HEAD") + " c12"));
  // A JSON number is not a string: the default of 10 applies.
  EXPECT_EQ(lines(gitLog(ctx, {{"count", 3}})), 10u);
  EXPECT_EQ(lines(gitLog(ctx, {})), 10u);
  EXPECT_EQ(gitLog(ctx, {{"count", "-output=" + repo + "/leak"}}), "Error: count must be a whole number");
  EXPECT_FALSE(fs::exists(repo + "/leak"));
}

TEST_F(GitToolsTest, StateAndPushAgainstALocalBareRemote) {
  std::string repo = NewRepo("work");
  auto ctx = In(repo);
  std::string head = Sh(repo, "git rev-parse HEAD");

  // No remote yet, clean tree.
  EXPECT_EQ(gitState(ctx, {}), "{\"HEAD\":\"" + head +
                                   "\",\"branch\":\"main\",\"remote\":\"origin/main\",\"remote_hash\":\"(no remote)\","
                                   "\"ahead_by\":0,\"behind_by\":0,\"dirty\":false}");

  std::string bare = tmp_.Sub("remote.git");
  Sh(tmp_.path(), "git init -q --bare remote.git");
  Sh(repo, "git remote add origin " + bare);
  // Remote and branch never become options of git push.
  std::string marker = tmp_.Sub("pwned");
  std::string refused = gitPush(ctx, {{"remote", "--receive-pack=touch " + marker}});
  EXPECT_FALSE(fs::exists(marker)) << refused;

  EXPECT_THAT(gitPush(ctx, {{"branch", "main"}}), HasSubstr("main -> main"));
  EXPECT_EQ(Sh(bare, "git rev-parse main"), head);

  // Two commits ahead; another clone pushes one commit, fetched here: one behind.
  Sh(repo, "git commit -q --allow-empty -m ahead1 && git commit -q --allow-empty -m ahead2");
  Sh(tmp_.path(), "git clone -q " + bare + " other && cd other && git commit -q --allow-empty -m theirs && git push -q origin main");
  Sh(repo, "git fetch -q origin");
  WriteFile(repo + "/a.txt", "changed\n");

  auto state = core::ParseJson(gitState(ctx, {}));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["HEAD"], Sh(repo, "git rev-parse HEAD"));
  EXPECT_EQ((*state)["remote_hash"], Sh(repo, "git rev-parse origin/main"));
  EXPECT_EQ((*state)["ahead_by"], 2);
  EXPECT_EQ((*state)["behind_by"], 1);
  EXPECT_EQ((*state)["dirty"], true);
  EXPECT_EQ((*state)["status"], " M a.txt");

  // Only origin counts, whatever other remotes exist.
  Sh(repo, "git remote rename origin upstream");
  state = core::ParseJson(gitState(ctx, {}));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["remote_hash"], "(no remote)");
  EXPECT_EQ((*state)["ahead_by"], 0);
  EXPECT_EQ((*state)["behind_by"], 0);
}

TEST_F(GitToolsTest, OutsideARepositoryGitSpeaksForItself) {
  auto ctx = In(tmp_.path());
  EXPECT_THAT(gitStatus(ctx, {}), StartsWith("fatal: not a git repository"));
  auto state = core::ParseJson(gitState(ctx, {}));
  ASSERT_TRUE(state.has_value());
  EXPECT_THAT((*state)["HEAD"].get<std::string>(), StartsWith("fatal: not a git repository"));
  EXPECT_EQ((*state)["remote_hash"], "(no remote)");
  // A working folder that does not exist: git never starts.
  EXPECT_EQ(gitStatus(In(tmp_.Sub("missing")), {}), "Exit code -1");
}

}  // namespace
}  // namespace tavrune::tools
