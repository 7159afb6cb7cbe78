// Test fixture for this folder: a temporary HOME and working folder (never the real ones),
// an account key in the environment, and helpers to read what was written.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/log_files.h"

namespace tavrune::tui::testing {

inline constexpr char kTestKey[] = "mk-test-0123456789abcdef";

class TempPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tvr_tui_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("MARLOX_API_KEY", kTestKey, 1);
    place_.workdir = (root_ / "work").string();
    place_.home = (root_ / "home").string();
  }
  void TearDown() override {
    ::unsetenv("MARLOX_API_KEY");
    if (old_home_.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", old_home_.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path root_;
  std::string old_home_;
  LogPlace place_;
};

}  // namespace tavrune::tui::testing
