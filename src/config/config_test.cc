/*
 * Tests how the home folder is found, how its folders are created and how the config is loaded,
 * each run against a fresh temporary home set up by TempHomeTest.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/test_home.h"

namespace tavrune::config {
namespace {

using testing::kBrokenFiles;

class ConfigTest : public testing::TempHomeTest {};

TEST_F(ConfigTest, HomeFolderComesFromTheEnvironment) {
  EXPECT_EQ(HomeDir(), tavrune());
  // A trailing slash on the home variable must be cleaned away. With the variable unset, the home
  // becomes "." and the folder becomes the relative ".tavrune".
  SetEnv(testsupport::kHomeVar, home_ + "/");
  EXPECT_EQ(HomeDir(), tavrune());
  SetEnv(testsupport::kHomeVar, std::nullopt);
  EXPECT_EQ(HomeDir(), ".tavrune");
}

TEST_F(ConfigTest, EnsureDirMakesOwnerOnlyFolders) {
#ifndef _WIN32
  // With a zero umask, the created folders keep exactly the mode EnsureDir asks for, so the 0700
  // check tests the requested mode rather than one the process mask narrowed.
  mode_t old = ::umask(0);
#endif
  core::Status s = EnsureDir();
#ifndef _WIN32
  ::umask(old);
#endif
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (const char* sub : {"", "/memory", "/logs", "/sessions"}) {
    EXPECT_MODE(tavrune() + sub, 0700u);
  }
  // A file where the home folder should be is the one failure reported.
  std::filesystem::remove_all(tavrune());
  // A plain file at the home path makes creating the home folder fail. Subfolder failures alone
  // would not make EnsureDir fail.
  WriteText(tavrune(), "x");
  EXPECT_FALSE(EnsureDir().ok());
}

TEST_F(ConfigTest, LoadConfigAppliesDefaultsPerKey) {
  Config defaults = LoadConfig();
  EXPECT_EQ(defaults.provider, "marlox");
  EXPECT_EQ(defaults.llm.model, "code");
  EXPECT_TRUE(defaults.ui.color);
  EXPECT_EQ(defaults.tools.max_parallel, 3);

  WriteText(ConfigPath(), R"({"provider": "openai", "ui": {"verbose": true}, "tools": {"max_parallel": 8},
                             "llm": {"model": "fast"}, "extra": 1})");
  Config c = LoadConfig();
  EXPECT_EQ(c.provider, "openai");
  EXPECT_TRUE(c.ui.verbose);
  EXPECT_TRUE(c.ui.color);  // missing key keeps its default
  EXPECT_FALSE(c.tools.auto_approve);
  EXPECT_EQ(c.tools.max_parallel, 8);
  EXPECT_EQ(c.llm.model, "fast");

  struct Case {
    const char* json;
    const char* provider;
    const char* model;
  };
  const Case cases[] = {
      {R"({"provider": "", "llm": {"model": ""}})", "marlox", "code"},
      {R"({"provider": "stowbin"})", "marlox", "code"},
      {R"({"provider": 7, "llm": "fast", "ui": {"color": "no"}})", "marlox", "code"},
  };
  for (const auto& k : cases) {
    WriteText(ConfigPath(), k.json);
    Config got = LoadConfig();
    EXPECT_EQ(got.provider, k.provider) << k.json;
    EXPECT_EQ(got.llm.model, k.model) << k.json;
    EXPECT_TRUE(got.ui.color) << k.json;
  }
}

TEST_F(ConfigTest, BrokenConfigFileGivesAllDefaults) {
  // Every broken text must still give the full default Config, never one with some keys read.
  for (const char* text : kBrokenFiles) {
    WriteText(ConfigPath(), text);
    Config c = LoadConfig();
    EXPECT_EQ(c.provider, "marlox") << text;
    EXPECT_EQ(c.llm.model, "code") << text;
    EXPECT_EQ(c.tools.max_parallel, 3) << text;
  }
}

}  // namespace
}  // namespace tavrune::config
