// Test fixture of the drive and box tools: a temporary HOME (credentials, sync folders and
// the sync application's settings live there), a temporary folder for downloads, and the
// fake drive service on loopback.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/auth.h"
#include "core/u8path.h"
#include "platform/test_env.h"
#include "testing/fake_drive.h"

namespace tavrune::tools::drivetest {

class DriveServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("tvr_drive");
    home_ = root_ + "/home";
    tmp_ = root_ + "/tmp";
    std::filesystem::create_directories(core::U8Path(home_));
    std::filesystem::create_directories(core::U8Path(tmp_));
    env_.Set(testsupport::kHomeVar, home_);
    for (const char* var : {"STOWBIN_DRIVE_PATH", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "APPDATA", "LOCALAPPDATA",
                            "TAVRUNE_DRIVE_DEBUG"}) {
      env_.Unset(var);
    }
    for (const char* var : {"TMPDIR", "TMP", "TEMP"}) env_.Set(var, tmp_);
    ASSERT_TRUE(drive_.Start().ok());
  }
  void TearDown() override {
    drive_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(core::U8Path(root_), ec);
  }

  // Stores the "stowbin" credentials: the fake's URL and key unless told otherwise.
  void Configure(const std::string& email = "", const std::string& drive_path = "", std::string key = "-") {
    config::AuthEntry e;
    e.api_url = drive_.url() + "/";
    e.api_key = key == "-" ? drive_.key() : key;
    e.email = email;
    e.drive_path = drive_path;
    ASSERT_TRUE(config::SaveAuth({{"stowbin", e}}).ok());
  }

  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(core::U8Path(path).parent_path());
    std::ofstream(core::U8Path(path), std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) { return testsupport::ReadAll(core::U8Path(path)); }
  static bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(core::U8Path(path), ec));
  }
  // Sets a file's modification time relative to now.
  static void Age(const std::string& path, std::chrono::seconds age) {
    std::filesystem::last_write_time(core::U8Path(path), std::filesystem::file_time_type::clock::now() - age);
  }

  std::string root_, home_, tmp_;
  testsupport::ScopedEnv env_;
  testing::FakeDrive drive_;
};

}  // namespace tavrune::tools::drivetest
