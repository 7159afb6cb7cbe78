#include "memory/memory.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/auth.h"
#include "core/strings.h"
#include "memory/test_helpers.h"
#include "testing/regex_matchers.h"
#include "platform/process.h"

namespace tavrune::memory {
namespace {

namespace fs = std::filesystem;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

#ifndef _WIN32
unsigned ModeBits(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
#endif

class MemoryFilesTest : public testing::MemoryTest {
 protected:
  void SetAccountURL(const std::string& url) {
    ASSERT_TRUE(config::SaveAuth({{"stowbin", config::AuthEntry{url, "key", "", ""}}}).ok());
  }
};

TEST(AccountSlugTest, HostOfTheDriveURL) {
  struct Case {
    const char* url;
    const char* slug;
  } cases[] = {
      {"https://drive.example.com:8443/api/v1", "drive_example_com"},
      {"https://drive.example.com", "drive_example_com"},
      {"http://user:secret@box-1.local:80/x?y=1#z", "box-1_local"},
      {"https://my_host.Example.COM/", "my_host_Example_COM"},
      {"https://드라이브.example.com/", "_____example_com"},
      {"https://%EB%93%9C.kr/", "__kr"},
      {"http://[::1]:9000/", "__1"},
      {"//files.example.org/path", "files_example_org"},
      {"", "default"},
      {"drive.example.com", "default"},     // no scheme: a path, no host
      {"https:///path", "default"},         // empty host
      {"https://:8080/", "default"},
      {"https://host:port/", "default"},    // does not parse
      {"https://bad host/", "default"},
      {"https://[::1/", "default"},
      {"://x", "default"},
      {"https://a\nb/", "default"},
      {"mailto:someone@example.com", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountSlug(c.url), c.slug) << c.url;
}

TEST_F(MemoryFilesTest, GlobalMemoryPerAccountWithLegacyFallback) {
  EXPECT_EQ(GlobalMemPath(), tavrune() + "/memory/default/memory.md");
  EXPECT_EQ(LoadGlobal(), "");

  // Older versions kept one file for every account.
  WriteText(tavrune() + "/memory/memory.md", "\n  legacy prefs  \n");
  EXPECT_EQ(LoadGlobal(), "legacy prefs");

  SetAccountURL("https://drive.example.com:9443/");
  EXPECT_EQ(GlobalMemPath(), tavrune() + "/memory/drive_example_com/memory.md");
  ASSERT_TRUE(AppendGlobal("  한국어로 답해 줘 \n").ok());
  ASSERT_TRUE(AppendGlobal("tabs, not spaces").ok());
  EXPECT_EQ(ReadText(GlobalMemPath()), "- 한국어로 답해 줘\n- tabs, not spaces\n");
  EXPECT_EQ(LoadGlobal(), "- 한국어로 답해 줘\n- tabs, not spaces");
#ifndef _WIN32
  EXPECT_EQ(ModeBits(tavrune() + "/memory/drive_example_com"), 0700u);
  EXPECT_EQ(ModeBits(GlobalMemPath()), 0600u);
#endif

  // A blank account file falls back to the legacy one; a long one is cut at 800 bytes on a
  // character boundary.
  WriteText(GlobalMemPath(), " \n\t\n");
  EXPECT_EQ(LoadGlobal(), "legacy prefs");
  WriteText(GlobalMemPath(), "x" + Repeat("가", 400));
  EXPECT_EQ(LoadGlobal(), "x" + Repeat("가", 266) + "\n... (truncated)");
  WriteText(GlobalMemPath(), std::string(800, 'a'));
  EXPECT_EQ(LoadGlobal(), std::string(800, 'a'));
}

TEST_F(MemoryFilesTest, ProjectMemoryFiles) {
  const std::string sep = "\n\n---\n\n";
  // Whether this file system tells "CLAUDE.md" from "claude.md".
  WriteText(project_ + "/CASE.tmp", "x");
  const bool case_sensitive = !fs::exists(project_ + "/case.tmp");
  fs::remove(project_ + "/CASE.tmp");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::string want;
    bool needs_case_sensitive = false;
  } cases[] = {
      {"none", {}, ""},
      {"both joined", {{"CLAUDE.md", "\n# Rules\nuse tabs\n"}, {".tavrune.md", "  notes  "}}, "# Rules\nuse tabs" + sep + "notes"},
      {"blank skipped", {{"CLAUDE.md", " \n "}, {".tavrune.md", "only"}}, "only"},
      {"lower-case name", {{"claude.md", "lower"}}, "lower"},
      {"two distinct files", {{"CLAUDE.md", "upper"}, {"claude.md", "lower"}}, "upper" + sep + "lower", true},
      {"5000 bytes", {{"CLAUDE.md", std::string(5000, 'x')}}, std::string(4000, 'x') + "\n... (truncated)"},
      // 4000 is not a multiple of 3: the cut steps back to the end of the 1333rd syllable.
      {"Hangul", {{"CLAUDE.md", Repeat("한", 2000)}}, Repeat("한", 1333) + "\n... (truncated)"},
      {"joined then cut", {{"CLAUDE.md", std::string(3995, 'a')}, {".tavrune.md", "bbbb"}},
       std::string(3995, 'a') + "\n\n---" + "\n... (truncated)"},
  };
  for (const auto& c : cases) {
    if (c.needs_case_sensitive && !case_sensitive) continue;
    const std::string dir = root_ + "/p-" + core::ToLower(c.name).substr(0, 4) + std::to_string(&c - cases);
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) WriteText(dir + "/" + name, content);
    EXPECT_EQ(LoadProject(dir), c.want) << c.name;
  }

  // Two names of one file, as on a case-insensitive file system: read once.
  const std::string linked = root_ + "/linked";
  fs::create_directories(linked);
  WriteText(linked + "/CLAUDE.md", "shared");
  fs::create_hard_link(linked + "/CLAUDE.md", linked + "/claude.md");
  WriteText(linked + "/.tavrune.md", "own");
  EXPECT_EQ(LoadProject(linked), "shared" + sep + "own");

  // An entry that cannot be read as a file is left out; the working folder is the default.
  fs::create_directories(project_ + "/CLAUDE.md");
  WriteText(project_ + "/.tavrune.md", "here");
  EXPECT_EQ(LoadProject(), "here");
  EXPECT_EQ(LoadProject(""), "here");
}

TEST_F(MemoryFilesTest, DetectCodebase) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"go.mod"}, "Go (go.mod)"},
      {{"Makefile", "requirements.txt", "pyproject.toml", "package.json"},
       "Node.js (package.json), Python (pyproject.toml), Python (requirements.txt), Make (Makefile)"},
      {{"pubspec.yaml", "mix.exs", "composer.json", "CMakeLists.txt", "build.gradle", "pom.xml", "Cargo.toml"},
       "Rust (Cargo.toml), Java (Maven) (pom.xml), Java/Kotlin (Gradle) (build.gradle), C/C++ (CMake) (CMakeLists.txt), "
       "PHP (composer.json), Elixir (mix.exs), Dart/Flutter (pubspec.yaml)"},
      {{"README.md", "go.sum", "makefile.bak"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = root_ + "/stack" + std::to_string(n++);
    fs::create_directories(dir);
    for (const auto& e : c.entries) WriteText(dir + "/" + e, "");
    EXPECT_EQ(DetectCodebase(dir), c.want) << dir;
  }
  // Any kind of entry counts: a folder named like a marker.
  fs::create_directories(project_ + "/Cargo.toml");
  EXPECT_EQ(DetectCodebase(), "Rust (Cargo.toml)");
}

TEST_F(MemoryFilesTest, ProjectTemplateIsCreatedOnce) {
  const std::string dir = root_ + "/my-app";
  fs::create_directories(dir);
  auto path = CreateProjectTemplate(dir);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, dir + "/.tavrune.md");
  EXPECT_EQ(ReadText(*path),
            "# Project: my-app\n\n"
            "## Overview\n<!-- Briefly describe this project -->\n\n"
            "## Architecture\n<!-- Key directories and their roles -->\n\n"
            "## Rules\n<!-- Coding conventions, constraints -->\n\n"
            "## Tech Stack\n<!-- Languages, frameworks, tools -->\n\n"
            "## Notes\n<!-- Anything Tavrune should know about this project -->\n\n");
#ifndef _WIN32
  EXPECT_EQ(ModeBits(*path) & 0133u, 0u) << "not executable, not writable by others";
#endif

  WriteText(*path, "# mine\n");
  auto again = CreateProjectTemplate(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(ReadText(*path), "# mine\n");

  // A link under that name is not written through, even when its target is missing.
  const std::string linked = root_ + "/linked";
  fs::create_directories(linked);
  const std::string target = root_ + "/elsewhere.md";
  if (auto why = testsupport::MakeLinkOrWhyNot(target, linked + "/.tavrune.md")) GTEST_SKIP() << *why;
  auto through = CreateProjectTemplate(linked);
  ASSERT_TRUE(through.ok());
  EXPECT_FALSE(fs::exists(target));

  // The working folder by default, named after itself.
  auto here = CreateProjectTemplate();
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(ReadText(project_ + "/.tavrune.md").rfind("# Project: project\n", 0), 0u);
}

// Git runs with the temporary HOME's identity, without the system's settings, and never
// finds a repository above the test's folder.
class GitContextTest : public testing::MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    WriteText(home_ + "/.gitconfig",
              "[user]\n\tname = Tester\n\temail = tester@example.com\n[init]\n\tdefaultBranch = main\n"
              "[commit]\n\tgpgsign = false\n");
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    env_.Set("GIT_CEILING_DIRECTORIES", root_);
    env_.Unset("GIT_DIR");
    env_.Unset("GIT_WORK_TREE");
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
  void Commit(const std::string& dir, const std::string& file, const std::string& message) {
    WriteText(dir + "/" + file, message);
    RunGit(dir, {"add", file});
    RunGit(dir, {"commit", "-q", "-m", message});
  }
};

TEST_F(GitContextTest, StatusBranchAndCommits) {
  struct Case {
    int changed;
    std::vector<std::string> status_lines;  // what follows the branch line
  };
  RunGit(project_, {"init", "-q"});
  // A repository without commits: no branch yet, but the changed files.
  WriteText(project_ + "/new.txt", "x");
  EXPECT_EQ(LoadGitContext(), "[Git status]\n?? new.txt\n");
  fs::remove(project_ + "/new.txt");

  for (const char* msg : {"one", "two", "three", "four"}) Commit(project_, std::string(msg) + ".txt", msg);
  RunGit(project_, {"checkout", "-q", "-b", "feature/메모리"});

  // Clean: branch and the last three commits.
  std::string clean = LoadGitContext();
  EXPECT_THAT(clean, tavrune::testing::FullyMatches("\\[Git status\\]\nBranch: feature/메모리\nRecent commits:\n"
                                             "[0-9a-f]+ four\n[0-9a-f]+ three\n[0-9a-f]+ two\n"));

  // Twelve changed files: eight lines and the count.
  WriteText(project_ + "/one.txt", "changed");
  for (int i = 0; i < 11; ++i) WriteText(project_ + "/f" + std::to_string(i + 10) + ".txt", "x");
  std::string dirty = LoadGitContext();
  std::vector<std::string> lines = core::Split(dirty, "\n");
  ASSERT_GE(lines.size(), 12u) << dirty;
  EXPECT_EQ(lines[0], "[Git status]");
  EXPECT_EQ(lines[1], "Branch: feature/메모리");
  EXPECT_EQ(lines[2], "M one.txt") << "the status text is trimmed, as a whole";
  for (int i = 3; i < 10; ++i) EXPECT_THAT(lines[i], ::testing::StartsWith("?? f")) << i;
  EXPECT_EQ(lines[10], "... (12 files changed)");
  EXPECT_EQ(lines[11], "Recent commits:");

  // From another folder, the project's repository is looked at through the folder argument.
  EXPECT_EQ(LoadGitContext(core::Background(), project_), dirty);
}

TEST_F(GitContextTest, NothingOutsideARepositoryOrWithoutGit) {
  EXPECT_EQ(LoadGitContext(), "");
  RunGit(project_, {"init", "-q"});
  Commit(project_, "a.txt", "first");
  EXPECT_NE(LoadGitContext(), "");
  // No git program to be found.
  const std::string empty_bin = root_ + "/bin";
  fs::create_directories(empty_bin);
  env_.Set("PATH", empty_bin);
  EXPECT_EQ(LoadGitContext(), "");
}

TEST_F(GitContextTest, BuildContextSectionsInOrder) {
  EXPECT_EQ(BuildContext(), "");

  ASSERT_TRUE(AppendGlobal("짧게 답해 줘").ok());
  WriteText(project_ + "/CLAUDE.md", "# Build\nmake test\n");
  WriteText(project_ + "/go.mod", "module x\n");
  RunGit(project_, {"init", "-q"});
  Commit(project_, "go.mod", "init");
  const std::string got = BuildContext();
  EXPECT_THAT(got, tavrune::testing::FullyMatches("\n\\[User preferences\\]\n- 짧게 답해 줘\n\n"
                                           "\\[Project context\\]\n# Build\nmake test\n\n"
                                           "\\[Detected stack\\]\nGo \\(go.mod\\)\n\n"
                                           "\\[Git status\\]\nBranch: main\n\\?\\? CLAUDE.md\n"
                                           "Recent commits:\n[0-9a-f]+ init\n"));
}

}  // namespace
}  // namespace tavrune::memory
