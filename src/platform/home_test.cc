/*
 * Tests the environment and folder functions by setting variables through ScopedEnv, which
 * restores every variable it touched when it goes out of scope, so each test or table row starts
 * from only the values it set. The folder test runs one table per platform, and the executable
 * test checks the path of the test binary itself.
 */
#include "platform/home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tavrune::platform {
namespace {

// Sets variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      // Only the first value saved for a name is kept, since emplace leaves an existing entry
      // alone, so a name listed twice is still restored to its value from before the test.
      saved_.emplace(name, GetEnv(name));
      if (value) {
        EXPECT_TRUE(SetEnv(name, *value).ok());
      } else {
        EXPECT_TRUE(UnsetEnv(name).ok());
      }
    }
  }
  // Failures while restoring are ignored; a destructor has no way to report them.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)SetEnv(name, *value);
      } else {
        (void)UnsetEnv(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HomeTest, EnvironmentReadWrite) {
  ScopedEnv env({{"TVR_HOME_T", std::nullopt}});
  EXPECT_FALSE(GetEnv("TVR_HOME_T").has_value());
  ASSERT_TRUE(SetEnv("TVR_HOME_T", "").ok());
  ASSERT_TRUE(GetEnv("TVR_HOME_T").has_value());  // set but empty is still set
  EXPECT_EQ(*GetEnv("TVR_HOME_T"), "");
  ASSERT_TRUE(SetEnv("TVR_HOME_T", "값=1").ok());
  EXPECT_EQ(*GetEnv("TVR_HOME_T"), "값=1");
  EXPECT_FALSE(SetEnv("BAD=NAME", "x").ok());
  EXPECT_FALSE(SetEnv("", "x").ok());
}

TEST(HomeTest, Folders) {
  // Each row gives the three variables to set (none means unset) and the expected results of
  // UserHomeDir, LocalAppDataFromEnv and LocalAppDataDir.
  struct Case {
    std::optional<std::string> home, local, xdg;
    std::string want_home;
    std::optional<std::string> want_env;
    std::string want_dir;
  };
#ifdef _WIN32
  // USERPROFILE and LOCALAPPDATA; XDG_STATE_HOME means nothing here.
  const char* home_var = "USERPROFILE";
  const Case cases[] = {
      {"C:\\h", "C:\\l", "/x", "C:\\h", "C:\\l", "C:\\l"},
      {"C:\\h", std::nullopt, "/x", "C:\\h", std::nullopt, "C:\\h\\AppData\\Local"},
      {"C:\\h", "", "", "C:\\h", std::nullopt, "C:\\h\\AppData\\Local"},
      {std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, ""},
  };
#else
  const char* home_var = "HOME";
  // Third row: LOCALAPPDATA and XDG_STATE_HOME both set but empty count as absent, so the folder
  // falls back to /h/.local/state.
  const Case cases[] = {
      {"/h", "/l", "/x", "/h", "/l", "/l"},
      {"/h", std::nullopt, "/x", "/h", "/x", "/x"},
      {"/h", "", "", "/h", std::nullopt, "/h/.local/state"},
      {"/h", std::nullopt, std::nullopt, "/h", std::nullopt, "/h/.local/state"},
      {std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, ""},
  };
#endif
  for (const auto& c : cases) {
    ScopedEnv env({{home_var, c.home}, {"LOCALAPPDATA", c.local}, {"XDG_STATE_HOME", c.xdg}});
    EXPECT_EQ(UserHomeDir(), c.want_home);
    EXPECT_EQ(LocalAppDataFromEnv(), c.want_env);
    EXPECT_EQ(LocalAppDataDir(), c.want_dir);
  }
}

TEST(HomeTest, ExecutablePathIsThisTestBinary) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::filesystem::path path(*p);
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.stem(), "tvr_platform_tests");  // "tvr_platform_tests.exe" on Windows
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tavrune::platform
