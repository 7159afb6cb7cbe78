// Test helpers shared by the tests of every folder: a fresh temporary folder, environment
// variables set for the length of a test, and the variable that names the home folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/u8path.h"
#include "platform/home.h"

namespace tavrune::testsupport {

// The environment variable the platform layer reads the user's home folder from.
#ifdef _WIN32
inline constexpr const char* kHomeVar = "USERPROFILE";
#else
inline constexpr const char* kHomeVar = "HOME";
#endif

// Creates a new, empty folder "<prefix>-<random>" in base (the system's temporary folder
// when empty) and returns its UTF-8 path.
inline std::string MakeTempDir(const std::string& prefix, const std::string& base = "") {
  std::random_device rd;
  const std::filesystem::path parent =
      base.empty() ? std::filesystem::temp_directory_path() : core::U8Path(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = parent / core::U8Path(prefix + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return core::PathText(dir);
  }
  throw std::runtime_error("cannot make a temporary folder in " + core::PathText(parent));
}

// Removes a test's folder and all in it. A child process that has just ended may hold its
// working folder a moment longer on Windows, so there removal is retried for two seconds.
inline void RemoveTempDir(const std::filesystem::path& dir) {
  std::error_code ec;
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::filesystem::filesystem_error("remove test folder", dir, ec);
}

// Polls until pred holds; generous, so a loaded machine does not fail the test.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A whole file's bytes ("" when it cannot be read).
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path of a program of this build (the test double binaries): TVR_BUILD_DIR, which ctest
// sets, or build/dev when a test binary is run by hand from the source folder.
inline std::string BuiltProgram(const std::string& name) {
  const char* dir = std::getenv("TVR_BUILD_DIR");
  return std::string(dir ? dir : "build/dev") + "/" + name;
}

// Makes a symbolic link at `link` to `target`. On Windows, which may not let us make links
// (no right to, or wine, which has none), the reason is returned so that the test can be
// skipped; elsewhere a failure is the test's error. nullopt once the link is there.
inline std::optional<std::string> MakeLinkOrWhyNot(const std::filesystem::path& target,
                                                   const std::filesystem::path& link) {
  std::error_code ec;
  if (std::filesystem::is_directory(target)) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  if (!ec) return std::nullopt;
#ifndef _WIN32
  throw std::filesystem::filesystem_error("make symbolic link", target, link, ec);
#endif
  return "cannot make a symbolic link here: " + ec.message();
}

// Sets or unsets variables and puts the old values back when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, platform::GetEnv(name));
    Apply(name, value);
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      (void)platform::SetEnv(name, *value);
    } else {
      (void)platform::UnsetEnv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrune::testsupport
