/*
 * Tests OpenURL on POSIX with a fake opener placed first on PATH under both names "xdg-open" and
 * "open". SetUp builds the folder and script and prepends the folder to PATH, and TearDown
 * restores PATH and deletes the folder. Each test calls OpenURL and then reads the script's log
 * through Logged.
 */
#include "platform/open_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/home.h"

namespace tavrune::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A stand-in opener first on PATH. It records its process id, session, standard output
// and arguments, then lingers like a browser would.
class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tvr-open-XXXXXX").string();
    // mkdtemp replaces the trailing X's of tmpl in place and returns that same buffer, so dir_
    // becomes the unique folder's path.
    dir_ = ::mkdtemp(tmpl.data());
    log_ = dir_ + "/opened.log";
    // The log is written to a .tmp file and then renamed, so Logged, which waits only for the file
    // to exist, never reads a half-written log.
    std::string script =
        "#!/bin/sh\n"
        "out=$(readlink /proc/$$/fd/1)\n"
        "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        "{ echo $$; echo \"$sid\"; echo \"$out\"; echo $#; printf '%s\\n' \"$@\"; } > \"" + log_ + ".tmp\"\n"
        "mv \"" + log_ + ".tmp\" \"" + log_ + "\"\n"
        "exec sleep 60\n";
    // Both names are installed, so the test runs whichever opener the platform code looks up.
    for (const char* name : {"xdg-open", "open"}) {
      std::ofstream(dir_ + "/" + name) << script;
      ::chmod((dir_ + "/" + name).c_str(), 0755);
    }
    // If PATH was unset, a basic system PATH stands in after the fake folder, so the script can
    // still find readlink, cut, mv and sleep.
    saved_path_ = GetEnv("PATH");
    (void)SetEnv("PATH", dir_ + ":" + saved_path_.value_or("/usr/bin:/bin"));
  }
  void TearDown() override {
    if (saved_path_) (void)SetEnv("PATH", *saved_path_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> Logged() {
    // The opener runs apart from the call, so this polls up to 200 times at 50 ms, about 10 s.
    // After that it reads whatever exists, which can be zero lines.
    for (int i = 0; i < 200 && !fs::exists(log_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_, log_;
  std::optional<std::string> saved_path_;
};

TEST_F(OpenURLTest, HandsTheURLOverAsOneArgumentAndDoesNotWait) {
  // The URL holds spaces, ';', '|', quotes, '&' and '*'. Any shell parsing would split it or run
  // commands, so a single logged argument equal to it shows it arrived untouched.
  const std::string url = "https://example.com/a b;echo x|y 'q' \"d\" &z=*";
  auto t0 = Clock::now();
  ASSERT_TRUE(OpenURL(url).ok());
  // The opener lingers for a minute; the call came back long before.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));

  auto lines = Logged();
  ASSERT_EQ(lines.size(), 5u);
  pid_t pid = static_cast<pid_t>(std::stol(lines[0]));
  EXPECT_EQ(lines[1], lines[0]) << "the opener leads a session of its own";
  // readlink of the opener's fd 1 must be /dev/null, so its standard output was redirected to the
  // null device.
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "1");
  EXPECT_EQ(lines[4], url);
  ::kill(pid, SIGKILL);
}

// With PATH naming only a folder that does not exist, no opener can be found, and the call must
// fail as kNotFound.
TEST_F(OpenURLTest, MissingOpener) {
  (void)SetEnv("PATH", dir_ + "/nothing-here");
  auto st = OpenURL("https://example.com");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kNotFound));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("not found"));
}

}  // namespace
}  // namespace tavrune::platform
