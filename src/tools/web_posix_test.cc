// WebOpen through the POSIX opener (xdg-open, found in PATH): a stand-in script records
// what it was given.
#include "tools/web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "core/strings.h"
#include "platform/home.h"

namespace tavrune::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// --- WebOpen ----------------------------------------------------------------------------------

// A stand-in for the system's opener, first on PATH: records its arguments, one a line.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tvr-opener-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    log_ = dir_ + "/opened.log";
    // The script writes its argument count and then each argument on its own line. It writes to a
    // .tmp file and renames it, so the log appears in one piece and `Opened` never reads a
    // half-written file.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + log_ + ".tmp\" && mv \"" + log_ + ".tmp\" \"" +
                         log_ + "\"\n";
    // Both opener names are written, so whichever name `openURL` looks up is found first on PATH.
    for (const char* name : {"xdg-open", "open"}) {
      std::ofstream(dir_ + "/" + name) << script;
      ::chmod((dir_ + "/" + name).c_str(), 0755);
    }
    // If PATH is unset, "/usr/bin:/bin" is appended so the script's `mv` can still be found.
    saved_path_ = platform::GetEnv("PATH");
    (void)platform::SetEnv("PATH", dir_ + ":" + saved_path_.value_or("/usr/bin:/bin"));
  }
  void TearDown() override {
    // Restores PATH only when one was saved.
    if (saved_path_) (void)platform::SetEnv("PATH", *saved_path_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The opener's arguments once it has run.
  std::vector<std::string> Opened() {
    // `openURL` returns before the opener runs, so this polls for the log: up to 200 × 50 ms, 10 s
    // in all.
    for (int i = 0; i < 200 && !fs::exists(log_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_, log_;
  std::optional<std::string> saved_path_;
};

TEST_F(OpenerTest, OpensWebAndFileAddresses) {
  auto ctx = core::Background();
  // The surrounding spaces are trimmed, but the spaces, quotes and "|" inside the URL are passed
  // on untouched.
  EXPECT_EQ(openURL(ctx, {{"url", "  https://example.com/a b?x='1';y=\"2\"&z=|  "}}),
            "Opened https://example.com/a b?x='1';y=\"2\"&z=| in default browser");
  // The leading "1" is the argument count: the whole URL reached the opener as one argument, so no
  // shell split it.
  EXPECT_EQ(Opened(), (std::vector<std::string>{"1", "https://example.com/a b?x='1';y=\"2\"&z=|"}));
  // Removes the log so the next `Opened` waits for the new run instead of reading the old one.
  fs::remove(log_);
  // The scheme is matched without regard to case.
  EXPECT_EQ(openURL(ctx, {{"url", "FILE:///tmp/report.html"}}), "Opened FILE:///tmp/report.html in default browser");
  EXPECT_EQ(Opened(), (std::vector<std::string>{"1", "FILE:///tmp/report.html"}));
}

TEST_F(OpenerTest, RefusedAddressesNeverReachTheOpener) {
  auto ctx = core::Background();
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", "Error: url is required"},
      {"https://example.com/$(touch x)", "Error: url contains disallowed characters"},
      {"https://example.com/`id`", "Error: url contains disallowed characters"},
      {"https://example.com/\nrm", "Error: url contains disallowed characters"},
      {"https://exa\rmple.com/", "Error: url contains disallowed characters"},
      {"javascript:alert(1)", "Error: only http, https and file URLs can be opened"},
      {"--help", "Error: only http, https and file URLs can be opened"},
      {"/usr/bin/xterm", "Error: only http, https and file URLs can be opened"},
      {"ms-settings:privacy", "Error: only http, https and file URLs can be opened"},
      {"   ", "Error: only http, https and file URLs can be opened"},
      // Local files that run when opened.
      {"file:///bin/sh", "Error: refusing to open a program, script or shortcut: /bin/sh"},
      {"file://localhost/bin/sh", "Error: refusing to open a program, script or shortcut: /bin/sh"},
      {"file:///tmp/%73etup.desktop", "Error: refusing to open a program, script or shortcut: /tmp/setup.desktop"},
      {"file:///tmp/x/Install.EXE", "Error: refusing to open a program, script or shortcut: /tmp/x/Install.EXE"},
      {"file:///C:/Users/me/run.bat", "Error: refusing to open a program, script or shortcut: C:/Users/me/run.bat"},
      {"file:" + dir_ + "/xdg-open", "Error: refusing to open a program, script or shortcut: " + dir_ + "/xdg-open"},
      {"file://" + dir_ + "/script", "Error: refusing to open a program, script or shortcut: " + dir_ + "/script"},
      {"file://server/share/a.html", "Error: only local files can be opened: file://server/share/a.html"},
  };
  // Written after the cases were built and before they run. The file has no execute bit and no
  // extension, so only its "#!" line gets it refused.
  std::ofstream(dir_ + "/script") << "#!/bin/sh\necho hi\n";  // a script without the x bit or extension
  for (const auto& c : cases) EXPECT_EQ(openURL(ctx, {{"url", c.url}}), c.want) << c.url;
  // A non-string url counts as missing.
  EXPECT_EQ(openURL(ctx, {{"url", 42}}), "Error: url is required");
  // A wrongly started opener would write its log after a moment, so the test waits before checking
  // that nothing ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(OpenerTest, MissingOpenerIsReported) {
  (void)platform::SetEnv("PATH", dir_ + "/nothing-here");
  EXPECT_THAT(openURL(core::Background(), {{"url", "https://example.com"}}),
              StartsWith("Error: failed to open https://example.com: start "));
}

}  // namespace
}  // namespace tavrune::tools
