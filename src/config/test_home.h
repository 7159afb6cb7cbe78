// Test fixture: a temporary HOME and project folder, with the working folder moved
// into the project for the test's duration. Used by the tests of this folder only.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/u8path.h"
#include "diag/log.h"
#include "platform/test_env.h"

namespace tavrune::config::testing {

class TempHomeTest : public ::testing::Test {
 protected:
  // Where the temporary folders go (empty: the system's temporary folder); a test may
  // pick a memory-backed folder.
  virtual std::string TempBase() const { return ""; }

  void SetUp() override {
    root_ = testsupport::MakeTempDir("tvr_config", TempBase());
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    std::filesystem::create_directories(core::U8Path(home_));
    std::filesystem::create_directories(core::U8Path(project_));
    env_.Set(testsupport::kHomeVar, home_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(core::U8Path(project_));
    for (const char* var : {"MARLOX_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "STOWBIN_DRIVE_PATH"}) {
      env_.Unset(var);
    }
    diag::SetDiagnosticSink([this](const std::string& line) { diag_ += line; });
  }

  void TearDown() override {
    diag::SetDiagnosticSink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(core::U8Path(root_), ec);
  }

  // Sets a variable for the rest of the test.
  void SetEnv(const std::string& name, std::optional<std::string> value) { env_.Set(name, std::move(value)); }

  // The home folder the code under test uses: $HOME/.tavrune.
  std::string tavrune() const { return home_ + "/.tavrune"; }

  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(core::U8Path(path).parent_path());
    std::ofstream(core::U8Path(path), std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(core::U8Path(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(core::U8Path(path), ec).type() != std::filesystem::file_type::not_found &&
           !ec;
  }
#ifndef _WIN32
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
#endif

  std::string root_, home_, project_;
  std::filesystem::path old_cwd_;
  testsupport::ScopedEnv env_;
  std::string diag_;  // diagnostic lines written during the test
};

// The permission bits of a file the program keeps private. Windows has none (the user's
// profile is private by its access list): there the file only has to exist.
#ifdef _WIN32
#define EXPECT_MODE(path, mode) EXPECT_TRUE(TempHomeTest::Exists(path)) << (path)
#else
#define EXPECT_MODE(path, mode) EXPECT_EQ(TempHomeTest::ModeOf(path), (mode)) << (path)
#endif

// A JSON document cut off half-way and a file that is no JSON at all: what a
// crashed writer or a careless hand edit could leave behind.
inline const char* const kBrokenFiles[] = {
    "{\"schemaVersion\": 2, \"permissions\": {\"allow\": [\"Re",
    "this is not json\n",
    "",
    "[1, 2, 3]",
};

}  // namespace tavrune::config::testing
