// Tab completion on real folders and a real git repository with a local bare remote; git
// runs through a wrapper on PATH that counts its calls.
#include "tui/completer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/strings.h"
#include "platform/process.h"
#include "tui/test_place.h"

namespace tavrune::tui {
namespace {

using Strings = std::vector<std::string>;

// Identity and default-branch settings are passed with -c, so commits succeed without any user git
// configuration and the first branch is "main". Returns true only when git ran and exited
// successfully.
bool RunGit(const std::string& dir, const Strings& args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir;
  auto res = platform::Run(core::Background(), spec);
  return res.ok() && res->status.ok();
}

class CompleterTest : public testing::TempPlaceTest {};

TEST_F(CompleterTest, PathsAndFileNamesAfterAFileWord) {
  const auto work = root_ / "work";
  std::filesystem::create_directories(work / "src");
  std::filesystem::create_directories(work / "srv.d");
  std::ofstream(work / "main.go") << "package main";
  std::ofstream(work / "main.exe") << "MZ";
  std::ofstream(work / "README.md") << "#";
  SmartCompleter c(core::PathText(work));
  struct Case {
    std::string line;
    std::string head;
    Strings candidates;
  };
  // Each case runs with the cursor at the end of the line. "look at ./src" completes as a path
  // because the word has a slash, and "./nothing" matches no entry with that prefix.
  const Case cases[] = {
      {"./sr", "", {"./src/", "./srv.d/"}},
      {"look at ./src", "look at ", {"./src/"}},
      {"파일 열어 mai", "파일 열어 ", {"main.go"}},        // main.exe has no listed extension
      {"open READ", "open ", {"README.md"}},
      {"./nothing", "", {}},
  };
  for (const auto& k : cases) {
    const Completion got = c.Complete(k.line, k.line.size());
    EXPECT_EQ(got.head, k.head) << k.line;
    EXPECT_EQ(got.candidates, k.candidates) << k.line;
  }
  // The text after the cursor stays as the tail.
  const Completion mid = c.Complete("./sr and more", 4);
  EXPECT_EQ(mid.tail, " and more");
  EXPECT_EQ(mid.candidates, (Strings{"./src/", "./srv.d/"}));
}

TEST_F(CompleterTest, GitBranchesAreCachedForThirtySeconds) {
  const auto work = root_ / "work";
  const auto bare = root_ / "remote.git";
  // Builds a local bare remote and a repository with main, feature-local and fix-other. It then
  // pushes main as feature-remote and fetches, so origin/feature-remote exists as a
  // remote-tracking branch.
  ASSERT_TRUE(RunGit(core::PathText(root_), {"init", "--bare", "-q", core::PathText(bare)}));
  ASSERT_TRUE(RunGit(core::PathText(work), {"init", "-q"}));
  std::ofstream(work / "a.txt") << "a";
  ASSERT_TRUE(RunGit(core::PathText(work), {"add", "a.txt"}));
  ASSERT_TRUE(RunGit(core::PathText(work), {"commit", "-qm", "first"}));
  ASSERT_TRUE(RunGit(core::PathText(work), {"branch", "feature-local"}));
  ASSERT_TRUE(RunGit(core::PathText(work), {"branch", "fix-other"}));
  ASSERT_TRUE(RunGit(core::PathText(work), {"remote", "add", "origin", core::PathText(bare)}));
  ASSERT_TRUE(RunGit(core::PathText(work), {"push", "-q", "origin", "main:feature-remote"}));
  ASSERT_TRUE(RunGit(core::PathText(work), {"fetch", "-q", "origin"}));

  // A git on PATH that counts its calls and hands them to the real one.
  const char* real_path = std::getenv("PATH");
  const auto bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  const auto count = root_ / "git-calls";
  {
    std::ofstream w(bin / "git");
    // The wrapper appends one line per call to the count file, then runs git with PATH set back to
    // the original, so exec reaches the real git rather than the wrapper itself.
    w << "#!/bin/sh\necho x >> '" << core::PathText(count) << "'\nPATH='" << (real_path ? real_path : "/usr/bin:/bin")
      << "' exec git \"$@\"\n";
  }
  ::chmod((bin / "git").c_str(), 0755);
  env_.Set("PATH", core::PathText(bin) + ":" + (real_path ? real_path : "/usr/bin:/bin"));
  // Counts calls as the lines in the count file.
  auto calls = [&] { return core::Split(std::string(core::TrimSpace(ReadAll(count))), "\n").size(); };

  SmartCompleter c(core::PathText(work));
  const Completion first = c.Complete("git checkout fe", 15);
  EXPECT_EQ(first.head, "git checkout ");
  // "fe" matches feature-local directly and origin/feature-remote through the part after its
  // slash; main and fix-other do not start with "fe".
  EXPECT_EQ(first.candidates, (Strings{"feature-local", "origin/feature-remote"}));
  ASSERT_TRUE(std::filesystem::exists(count));
  EXPECT_EQ(calls(), 1u);
  // The previous word "바꿔" is not a git word, but "브랜치" is, so this line completes from the cached
  // refs.
  const Completion second = c.Complete("브랜치 바꿔 fi", std::string("브랜치 바꿔 fi").size());
  EXPECT_EQ(second.candidates, (Strings{"fix-other"}));
  EXPECT_EQ(calls(), 1u);  // the second Tab within 30 seconds runs no git
}

TEST_F(CompleterTest, HistoryOffersTheEightNewestDistinctMatches) {
  SmartCompleter c;
  // Twelve entries are added, and re-adding "fix bug 3" makes it the newest. "other" does not
  // match "fix", and the empty entry is ignored.
  for (int i = 0; i < 12; ++i) c.AddHistory("fix bug " + std::to_string(i));
  c.AddHistory("fix bug 3");  // again: moves to the newest
  c.AddHistory("other");
  c.AddHistory("");
  EXPECT_TRUE(c.Complete("f", 1).candidates.empty());  // one character: nothing
  const Completion got = c.Complete("fix", 3);
  // Results are newest first and capped at eight: 3, then 11 down to 5, so 4 and below are cut.
  EXPECT_EQ(got.candidates,
            (Strings{"fix bug 3", "fix bug 11", "fix bug 10", "fix bug 9", "fix bug 8", "fix bug 7", "fix bug 6", "fix bug 5"}));
  // Slash words complete command names.
  const Completion slash = c.Complete("/ㅊㄱ", std::string("/ㅊㄱ").size());
  // Each matched command contributes its Korean name, then its English name.
  EXPECT_EQ(slash.candidates, (Strings{"/초기화", "/clear", "/계속", "/resume", "/초기설정", "/init", "/기억", "/memory"}));
}

TEST_F(CompleterTest, HistoryKeepsFiveHundredEntries) {
  SmartCompleter c;
  for (int i = 0; i < 600; ++i) c.AddHistory("entry-" + std::to_string(i));
  // Entries 0 to 99 were dropped. No kept entry starts with "entry-99", since the numbers only
  // reach 599.
  EXPECT_TRUE(c.Complete("entry-99", 8).candidates.empty());  // among the oldest hundred, dropped
  EXPECT_EQ(c.Complete("entry-100", 9).candidates, (Strings{"entry-100"}));
  EXPECT_EQ(c.Complete("entry-599", 9).candidates, (Strings{"entry-599"}));
}

}  // namespace
}  // namespace tavrune::tui
