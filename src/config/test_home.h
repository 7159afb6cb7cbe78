// Test fixture: a temporary HOME and project folder, with the working folder moved
// into the project for the test's duration. Used by the tests of this folder only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "diag/log.h"

namespace tavrune::config::testing {

class TempHomeTest : public ::testing::Test {
 protected:
  // Where the temporary folders go; a test may pick a memory-backed folder.
  virtual std::string TempBase() const { return "/tmp"; }

  void SetUp() override {
    std::string tmpl = TempBase() + "/tvr_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(project_);
    for (const char* var : {"MARLOX_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "STOWBIN_DRIVE_PATH"}) {
      ::unsetenv(var);
    }
    diag::SetDiagnosticSink([this](const std::string& line) { diag_ += line; });
  }

  void TearDown() override {
    diag::SetDiagnosticSink([](const std::string& line) { std::fputs(line.c_str(), stderr); });
    std::filesystem::current_path(old_cwd_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The home folder the code under test uses: $HOME/.tavrune.
  std::string tavrune() const { return home_ + "/.tavrune"; }

  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string root_, home_, project_, old_cwd_;
  std::optional<std::string> old_home_;
  std::string diag_;  // diagnostic lines written during the test
};

// A JSON document cut off half-way and a file that is no JSON at all: what a
// crashed writer or a careless hand edit could leave behind.
inline const char* const kBrokenFiles[] = {
    "{\"schemaVersion\": 2, \"permissions\": {\"allow\": [\"Re",
    "this is not json\n",
    "",
    "[1, 2, 3]",
};

}  // namespace tavrune::config::testing
