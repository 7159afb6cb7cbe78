// Highlighting through the helper program: the real tvr-highlight for the languages, and
// stand-in helpers (missing, exiting at once, never answering) for the failures.
#include "render/highlight.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/strings.h"
#include "platform/test_env.h"
#include "render/diff.h"
#include "render/golden_test_helpers.h"

namespace tavrune::render {
namespace {

namespace fs = std::filesystem;
using testing::Visible;

// Path of the built tvr-highlight; tests that need it skip when the file does not exist.
std::string realHelper() { return testsupport::BuiltProgram("tvr-highlight"); }

// The unhighlighted lines as splitLines splits them, the expected result whenever highlighting is
// off or fails.
std::vector<std::string> plainLines(const std::string& text) { return splitLines(text); }

class HighlightTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("tvr-hl"); }
  void TearDown() override {
    // Resetting to null empties the cache and makes the next HighlightLines create the default
    // helper, so no test sees another test's helper or cached lines.
    UseHighlightHelper(nullptr);
    testsupport::RemoveTempDir(dir_);
  }

  // A shell script as a helper; every start appends a line to <dir>/starts.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = (fs::path(dir_) / name).string();
    // The script logs its start before running the body; the single quotes keep the folder one
    // shell word.
    std::ofstream(path) << "#!/bin/sh\necho start >> '" << dir_ << "/starts'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Counts the lines in the starts log; a missing log gives 0.
  int starts() {
    std::ifstream in(fs::path(dir_) / "starts");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

  std::string dir_;
};

struct Sample {
  const char* path;
  const char* text;
};

// Each sample must come back coloured; the last has no extension, so its type has to come from its
// first line.
const Sample kSamples[] = {
    {"main.cc", "#include <string>\n// comment\nint main() {\n  std::string s = \"hi\";\n\n  return 0;\n}\n"},
    {"tool.py", "import os\n\ndef f(x):\n    \"\"\"Doc.\"\"\"\n    return x + 1  # one\n"},
    {"main.go", "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"hi\", 42)\n}\n"},
    {"data.json", "{\n  \"name\": \"tvr\",\n  \"n\": 3,\n  \"ok\": true\n}\n"},
    {"ci.yaml", "jobs:\n  build:\n    runs-on: linux # comment\n    steps: [a, b]\n"},
    {"README.md", "# Title\n\nSome *text* and `code`.\n\n- item\n"},
    {"run.sh", "#!/bin/sh\nset -e\nfor f in *.txt; do\n  echo \"$f\" # loop\ndone\n"},
    {"script", "#!/usr/bin/env python3\nprint('by its first line')\n"},
};

TEST_F(HighlightTest, LanguagesEndEveryLineWithTheForegroundReset) {
  if (!fs::exists(realHelper())) GTEST_SKIP() << "tvr-highlight not built (no libkf5syntaxhighlighting-dev)";
  // The 60-second limit gives the real helper ample time for each request.
  UseHighlightHelper(std::make_shared<HighlightHelper>(realHelper(), std::chrono::seconds(60)));
  for (const auto& s : kSamples) {
    auto lines = HighlightLines(s.text, s.path);
    ASSERT_EQ(lines.size(), plainLines(s.text).size()) << s.path;
    bool coloured = false;
    for (const auto& l : lines) {
      EXPECT_TRUE(core::EndsWith(l, "\033[39m")) << s.path << ": " << Visible(l);
      EXPECT_EQ(l.find("\033[0m"), std::string::npos) << s.path << ": " << Visible(l);
      // "\033[38;5;" is the 256-colour foreground prefix; at least one line of each sample must
      // contain it.
      coloured = coloured || l.find("\033[38;5;") != std::string::npos;
    }
    EXPECT_TRUE(coloured) << s.path << " was not highlighted";
  }
  // Started and not failed: one process served all eight samples without error.
  EXPECT_TRUE(CurrentHighlightHelper()->Started());
  EXPECT_FALSE(CurrentHighlightHelper()->Failed());

  // A cached answer is the same lines; unknown types and the switch give plain lines.
  EXPECT_EQ(HighlightLines(kSamples[0].text, kSamples[0].path), HighlightLines(kSamples[0].text, kSamples[0].path));
  // An unknown extension is expected to come back as plain lines.
  EXPECT_EQ(HighlightLines("just words\nmore\n", "notes.zzqq"), plainLines("just words\nmore\n"));
  // Each off value is set only for one loop iteration; " FALSE " checks that case and spaces are
  // ignored.
  for (const char* off : {"off", " FALSE ", "0", "no"}) {
    testsupport::ScopedEnv env("TAVRUNE_SYNTAX_HIGHLIGHT", off);
    EXPECT_EQ(HighlightLines(kSamples[0].text, kSamples[0].path), plainLines(kSamples[0].text)) << off;
    auto preview = Preview(kSamples[0].text, 30, "  ", false, kSamples[0].path, 0);
    for (const auto& l : preview) EXPECT_EQ(l.find("\033[38;5;"), std::string::npos) << Visible(l);
  }
  // The preview shows the highlighted lines behind its dim numbers.
  auto preview = Preview(kSamples[2].text, 30, "  ", false, kSamples[2].path, 0);
  // With highlighting back on, the Go sample's preview must carry colour.
  EXPECT_NE(core::Join(preview, "\n").find("\033[38;5;"), std::string::npos);
}

TEST_F(HighlightTest, CacheIsEmptiedBeforeItsThirtyFourthEntry) {
  if (!fs::exists(realHelper())) GTEST_SKIP() << "tvr-highlight not built";
  UseHighlightHelper(std::make_shared<HighlightHelper>(realHelper(), std::chrono::seconds(60)));
  std::size_t largest = 0;
  for (int i = 0; i < 40; ++i) {
    // Every text differs, so every call adds a cache entry.
    HighlightLines("int x = " + std::to_string(i) + ";\n", "a.c");
    largest = std::max(largest, HighlightCacheSize());
    ASSERT_LE(HighlightCacheSize(), 33u);
  }
  // Trace: texts 0 to 32 fill 33 entries; text 33 finds 33 > 32, clears, and leaves one; texts 34
  // to 39 bring the count to seven.
  EXPECT_EQ(largest, 33u);
  EXPECT_LT(HighlightCacheSize(), 33u);
}

TEST_F(HighlightTest, FailingHelpersGivePlainLinesAndAreNotAskedAgain) {
  const std::string text = "int main() {}\nreturn;\n";
  struct Case {
    const char* name;
    std::string program;
    int expectedStarts;
  };
  // Expected starts: the missing program is never launched and each script exactly once. The
  // garbage header fits in 24 bytes, but its number does not fit a size_t.
  const Case cases[] = {
      {"missing", (fs::path(dir_) / "no-such-helper").string(), 0},
      {"exits", script("exits", "exit 0"), 1},
      // The shell keeps standard output open while cat reads the requests and never answers.
      {"hangs", script("hangs", "cat > /dev/null"), 1},
      {"garbage", script("garbage", "head -c 1 > /dev/null; echo 'OK 99999999999999999999'; cat > /dev/null"), 1},
  };
  int before = 0;
  for (const auto& c : cases) {
    // The 500 ms limit bounds the wait on the helper that never answers.
    auto helper = std::make_shared<HighlightHelper>(c.program, std::chrono::milliseconds(500));
    UseHighlightHelper(helper);
    // Every failure mode must still give plain lines and leave the helper marked failed.
    EXPECT_EQ(HighlightLines(text, "x.cc"), plainLines(text)) << c.name;
    EXPECT_TRUE(helper->Failed()) << c.name;
    // Given up: the second request neither waits nor starts it again.
    EXPECT_EQ(HighlightLines(text + "more\n", "x.cc"), plainLines(text + "more\n")) << c.name;
    // Polled, since the script's write to the log may land after HighlightLines returns.
    ASSERT_TRUE(testsupport::Eventually([&] { return starts() == before + c.expectedStarts; })) << c.name;
    EXPECT_EQ(helper->Started(), c.expectedStarts > 0) << c.name;
    // The starts log is shared by all cases, so each case is measured from the previous count.
    before = starts();
  }
}

TEST_F(HighlightTest, DefaultHelperIsBesideTheProgram) {
  std::string path = DefaultHighlightHelperPath();
  EXPECT_TRUE(core::EndsWith(path, "/tvr-highlight")) << path;
  // Compared with the folder of /proc/self/exe, which exists on Linux.
  EXPECT_EQ(fs::path(path).parent_path(), fs::canonical("/proc/self/exe").parent_path());
}

TEST(HighlightHash, QuickHashIsFnv1aInBase36) {
  EXPECT_EQ(quickHash(""), "33niihzj4ux45");  // the offset basis 14695981039346656037
  EXPECT_EQ(quickHash("a"), "2o0ongoiv4rrg");
  EXPECT_NE(quickHash("a"), quickHash("b"));
  // Base-36 output holds only digits and lowercase letters.
  for (char c : quickHash("some text")) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z'));
}

}  // namespace
}  // namespace tavrune::render
