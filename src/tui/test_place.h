// Test fixture for this folder: a temporary HOME and working folder (never the real ones),
// an account key in the environment, and helpers to read what was written.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/u8path.h"
#include "platform/test_env.h"
#include "tui/log_files.h"

namespace tavrune::tui::testing {

// The account key that SetUp places in the environment, kept as a constant so tests can look for
// it in what was written.
inline constexpr char kTestKey[] = "mk-test-0123456789abcdef";

class TempPlaceTest : public ::testing::Test {
 protected:
  // HOME and the working folder both sit under one fresh temporary root, so TearDown removes
  // everything in a single call; place_ points at the same two folders for code that takes a
  // LogPlace.
  void SetUp() override {
    root_ = core::U8Path(testsupport::MakeTempDir("tvr_tui"));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
    env_.Set(testsupport::kHomeVar, core::PathText(root_ / "home"));
    env_.Set("MARLOX_API_KEY", kTestKey);
    place_.workdir = core::PathText(root_ / "work");
    place_.home = core::PathText(root_ / "home");
  }
  // remove_all reports failure through ec, which is then ignored, so cleanup never throws and
  // never fails the test.
  void TearDown() override {
    env_.Unset("MARLOX_API_KEY");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names are sorted because the order of directory iteration is unspecified; a missing folder
  // sets ec and gives an empty list instead of throwing.
  static std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(core::PathText(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path root_;
  testsupport::ScopedEnv env_;
  LogPlace place_;
};

}  // namespace tavrune::tui::testing
