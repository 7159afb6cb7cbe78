// For tests: a temporary HOME and project folder (made the current folder), with no
// gateway key in the environment; everything is put back and removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "core/json.h"
#include "core/u8path.h"
#include "platform/home.h"
#include "platform/test_env.h"

namespace tavrune::agent {

class TempWorkspace {
 public:
  TempWorkspace() {
    namespace fs = std::filesystem;
    root_ = core::U8Path(testsupport::MakeTempDir("tvr-budget"));
    fs::create_directories(home() / ".tavrune" / "secrets");
    fs::create_directories(project());
    old_cwd_ = fs::current_path();
    fs::current_path(project());
    for (const char* name : {"HOME", "MARLOX_API_KEY", "USERPROFILE"}) saved_.push_back({name, platform::GetEnv(name)});
    (void)platform::UnsetEnv("HOME");
    (void)platform::UnsetEnv("USERPROFILE");
    (void)platform::SetEnv(testsupport::kHomeVar, core::PathText(home()));
    (void)platform::UnsetEnv("MARLOX_API_KEY");
  }
  ~TempWorkspace() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)platform::SetEnv(name, *value);
      } else {
        (void)platform::UnsetEnv(name);
      }
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  std::filesystem::path root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path project() const { return root_ / "project"; }

  // Stores a gateway key (and URL) as the signed-in account's credentials.
  void SignIn(const std::string& url, const std::string& key) const {
    core::Json auth = {{"marlox", {{"api_url", url}, {"api_key", key}}}};
    std::ofstream(home() / ".tavrune" / "secrets" / "auth.json") << auth.dump(2);
    // Credentials are the user's alone; a file others can read is reported and tightened.
    std::filesystem::permissions(home() / ".tavrune" / "secrets" / "auth.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void WriteUserSettings(const core::Json& settings) const {
    std::ofstream(home() / ".tavrune" / "settings.json") << settings.dump(2);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrune::agent
