// The Bash tool run through the POSIX shell: outputs, failures, caps, time-outs that end
// the whole tree, streaming and cancellation.
#include "tools/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "core/strings.h"
#include "tools/builtins.h"
#include "tools/context_keys.h"
#include "tools/families.h"
#include "tools/test_helpers.h"

namespace tavrune::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tvr-shell-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using testhelp::Cmd;


// --- adaptation --------------------------------------------------------------------------

TEST(RunBashTest, OutputsAndFailures) {
  auto ctx = core::Background();
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"echo hello", "hello"},
      {"true", "(no output)"},
      {"echo oops >&2; exit 1", "Exit code 1\noops"},
      // Standard output keeps its line end before standard error is added on the next line.
      {"echo out; echo err >&2", "out\n\nerr"},
      {"printf out; echo err >&2; exit 4", "Exit code 4\nout\nerr"},
      {"exit 3", "Exit code 3\nexit status 3"},
      {"kill -9 $$", "Exit code -1\nsignal: killed"},
      {"   ", "(no output)"},
  };
  for (const auto& c : cases) EXPECT_EQ(runBash(ctx, Cmd(c.cmd)), c.want) << c.cmd;
  EXPECT_EQ(runBash(ctx, Args::object()), "Error: command is required");
  EXPECT_EQ(runBash(ctx, Cmd("")), "Error: command is required");
  EXPECT_EQ(runBash(ctx, Cmd("echo never", 0)), "Error: timed out (0s)");
  EXPECT_EQ(runBash(ctx, Cmd("echo never", -5)), "Error: timed out (-5s)");
  // A timeout given as a float is truncated to whole seconds; a string falls back to 30.
  EXPECT_EQ(runBash(ctx, Args{{"command", "echo ok"}, {"timeout", 2.9}}), "ok");
  EXPECT_EQ(runBash(ctx, Args{{"command", "echo ok"}, {"timeout", "x"}}), "ok");
}

TEST(RunBashTest, RunsInTheWorkspaceRootAndWithoutInput) {
  TempDir dir;
  auto ctx = core::WithValue(core::Background(), cwdKeyType, dir.path());
  EXPECT_EQ(runBash(ctx, Cmd("pwd -P")), fs::canonical(dir.path()).string());
  // No input is given: a reader sees the end at once.
  EXPECT_EQ(runBash(ctx, Cmd("cat; echo done")), "done");
}

TEST(RunBashTest, LongOutputIsCapped) {
  std::string got = runBash(core::Background(), Cmd("seq 1 1500"));
  EXPECT_THAT(got, StartsWith("1\n2\n"));
  EXPECT_THAT(got, HasSubstr("\n1000\n\n[1500줄 중 1000줄만 표시됨."));
}

TEST(RunBashTest, TimeOutKillsTheWholeTree) {
  TempDir dir;
  std::string pidfile = dir.path() + "/bg.pid";
  // A background grandchild keeps the output pipe open long after the time-out.
  std::string cmd = "sleep 120 & echo $! > " + pidfile + "; echo started; sleep 120";
  auto t0 = Clock::now();
  EXPECT_EQ(runBash(core::Background(), Cmd(cmd, 1)), "Error: timed out (1s)");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));

  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  ASSERT_GT(pid, 0);
  // Gone, or at most a zombie awaiting its new parent.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    if (::kill(pid, 0) != 0) {
      gone = true;
      break;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') gone = true;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "background process " << pid << " still running";
}

TEST(RunBashTest, BothStreamsAtOnceNeverDeadlock) {
  // 1 MiB on each stream, written at the same time.
  std::string cmd = "(yes a | head -c 1048576) & (yes b | head -c 1048576 >&2); wait";
  std::string got = runBash(core::Background(), Cmd(cmd, 60));
  // 524288 lines of each stream, with the empty line where they are joined.
  EXPECT_THAT(got, HasSubstr("[1048577줄 중 1000줄만 표시됨."));
  EXPECT_THAT(got, StartsWith("a\na\n"));
}

// --- streaming run ------------------------------------------------------------------------

struct Progress {
  std::mutex mu;
  std::vector<std::string> lines;
  ProgressFunc Func() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
};

TEST(RunBashStreamTest, FastCommandReportsNoProgressButKeepsEverything) {
  Progress p;
  std::string got = runBashStream(core::Background(), Cmd("echo one; echo two >&2; printf three"), p.Func());
  EXPECT_EQ(got, "one\ntwo\nthree");
  EXPECT_TRUE(p.lines.empty());
  EXPECT_EQ(runBashStream(core::Background(), Cmd("true"), p.Func()), "(no output)");
  EXPECT_EQ(runBashStream(core::Background(), Cmd("exit 2"), p.Func()), "Exit code 2\nexit status 2");
  EXPECT_EQ(runBashStream(core::Background(), Cmd("printf 'a\\r\\nb\\r\\n'; exit 1"), p.Func()), "Exit code 1\na\nb");
  EXPECT_EQ(runBashStream(core::Background(), Args::object(), p.Func()), "Error: command is required");
  EXPECT_TRUE(p.lines.empty());
}

TEST(RunBashStreamTest, ProgressStartsAfterTwoSeconds) {
  Progress p;
  std::string cmd = "for i in 1 2 3 4 5 6 7; do echo line$i; sleep 0.5; done; echo tail >&2";
  std::string got = runBashStream(core::Background(), Cmd(cmd), p.Func());
  EXPECT_EQ(got, "line1\nline2\nline3\nline4\nline5\nline6\nline7\ntail");
  ASSERT_FALSE(p.lines.empty());
  // The first line comes long before 2 s; the last ones well after.
  EXPECT_NE(p.lines.front(), "line1");
  EXPECT_EQ(p.lines.back(), "tail");
  // What progress got is the tail end of the output, in order, one line at a time.
  std::string reported = core::Join(p.lines, "\n");
  EXPECT_TRUE(core::EndsWith(got, reported)) << reported;
}

TEST(RunBashStreamTest, LongLinesStayWhole) {
  Progress p;
  // A 100000-byte line, then a failure so that the result is not capped.
  std::string cmd = "head -c 100000 /dev/zero | tr '\\0' x; echo; echo after; exit 3";
  std::string got = runBashStream(core::Background(), Cmd(cmd), p.Func());
  EXPECT_EQ(got, "Exit code 3\n" + std::string(100000, 'x') + "\nafter");
}

TEST(RunBashStreamTest, TimeOut) {
  Progress p;
  EXPECT_EQ(runBashStream(core::Background(), Cmd("echo hi; sleep 30", 1), p.Func()), "Error: timed out (1s)");
  EXPECT_EQ(runBashStream(core::Background(), Cmd("echo hi", 0), p.Func()), "Error: timed out (0s)");
}

TEST(RunBashStreamTest, CancelledCallEndsTheCommand) {
  auto cc = core::WithCancel(core::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cc.cancel();
  });
  Progress p;
  auto t0 = Clock::now();
  std::string got = runBashStream(cc.ctx, Cmd("echo begun; sleep 60"), p.Func());
  canceller.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  EXPECT_THAT(got, StartsWith("Exit code -1\n"));
}

TEST(BashToolTest, BoundToTheBuiltinDefinition) {
  BindFamilies();
  auto def = FindToolDef("Bash");
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(def->HasStream());
  EXPECT_EQ(def->Call(core::Background(), Cmd("echo via-tool")), "via-tool");
  ASSERT_TRUE(def->NeedsConfirm);
  EXPECT_TRUE(def->NeedsConfirm(Cmd("rm -rf build")).has_value());
  EXPECT_FALSE(def->NeedsConfirm(Cmd("ls")).has_value());
}

}  // namespace
}  // namespace tavrune::tools
