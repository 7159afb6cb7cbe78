// Test fixture of this folder: a temporary HOME and project folder, the working folder moved
// into the project for the test's duration.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/u8path.h"
#include "platform/test_env.h"

namespace tavrune::memory::testing {

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("tvr_memory");
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    std::filesystem::create_directories(core::U8Path(home_));
    std::filesystem::create_directories(core::U8Path(project_));
    env_.Set(testsupport::kHomeVar, home_);
    env_.Unset("STOWBIN_DRIVE_PATH");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(core::U8Path(project_));
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    testsupport::RemoveTempDir(core::U8Path(root_));
  }

  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(core::U8Path(path).parent_path());
    std::ofstream(core::U8Path(path), std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) { return testsupport::ReadAll(core::U8Path(path)); }

  // The program's home folder: $HOME/.tavrune.
  std::string tavrune() const { return home_ + "/.tavrune"; }
  std::string sessions() const { return tavrune() + "/sessions"; }

  std::string root_, home_, project_;
  std::filesystem::path old_cwd_;
  testsupport::ScopedEnv env_;
};

}  // namespace tavrune::memory::testing
