// openBrowser hands a configured address that holds quotes and shell syntax to the opener as
// one argument, and nothing in it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "login/login.h"
#include "platform/test_env.h"

namespace tavrune::login {
namespace {

namespace fs = std::filesystem;

TEST(OpenBrowserPosix, TheAddressReachesTheOpenerAsOneArgument) {
  const std::string dir = testsupport::MakeTempDir("tvr_login_open");
  const std::string log = dir + "/args";
  const std::string marker = dir + "/ran";
  // The fake xdg-open writes its argument count and first argument to a temporary file, then
  // renames it into place. The poll below then never reads a half-written log.
  std::ofstream(dir + "/xdg-open") << "#!/bin/sh\n{ echo $#; printf '%s\\n' \"$1\"; } > \"" << log
                                   << ".tmp\"\nmv \"" << log << ".tmp\" \"" << log << "\"\n";
  ::chmod((dir + "/xdg-open").c_str(), 0755);
  testsupport::ScopedEnv env;
  // The temporary directory comes first on PATH, so openBrowser finds the fake opener before any
  // real one.
  env.Set("PATH", dir + ":/usr/bin:/bin");

  // The URL mixes single quotes, semicolons, $(…) and backticks. Any shell that parsed it would
  // create the marker file.
  const std::string url = "http://127.0.0.1:1/cli/login?x=' ; touch " + marker + " ; echo '$(touch " + marker + ")`touch " +
                          marker + "`&state=\"q\"";
  ASSERT_TRUE(openBrowser(url).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(log);
  std::stringstream got;
  got << in.rdbuf();
  // An argument count of 1 and the URL returned byte for byte show it was passed as a single
  // argument.
  EXPECT_EQ(got.str(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(marker));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavrune::login
