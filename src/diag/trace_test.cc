/*
 * Tests the debug trace against a fake clock and a temporary home folder. It checks where the file
 * goes and whether it opens for each environment setting, and the exact bytes written by state
 * pairs, snapshots, log lines and hex lines. It also checks the slow-timing mark, that an off
 * trace creates nothing, and the duration, ANSI-stripping and float formatters. The fixture saves
 * and restores each environment variable it touches, forces UTC so stamps are predictable, and
 * points the trace at its fake clock. TearDown closes the trace and restores the system clock so
 * later tests see neither.
 */
#include "diag/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "core/u8path.h"
#include "platform/home.h"
#include "platform/test_env.h"

namespace tavrune::diag::trace {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Time moves only when a test advances now or calls Sleep, which adds the delay and returns true.
class FakeClock : public core::Clock {
 public:
  std::chrono::system_clock::time_point now;
  std::chrono::system_clock::time_point Now() override { return now; }
  bool Sleep(const core::Ctx&, std::chrono::nanoseconds d) override {
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
// Returns only the permission bits, or 0 when stat fails, which makes the mode checks fail.
unsigned Mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}
#endif

// A temporary HOME with no application-data folder in the environment, UTC local time
// and a fake clock at 2024-05-06 07:08:09.123.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::U8Path(testsupport::MakeTempDir("tvr-trace"));
    // Each variable's earlier value, or none when it was unset, is kept so TearDown can restore
    // it.
    for (const char* name : {testsupport::kHomeVar, "LOCALAPPDATA", "XDG_STATE_HOME", "TAVRUNE_DEBUG", "TZ"}) {
      saved_[name] = platform::GetEnv(name);
    }
    Set(testsupport::kHomeVar, core::PathText(root_ / "home"));
    Set("LOCALAPPDATA", std::nullopt);
    Set("XDG_STATE_HOME", std::nullopt);
    Set("TAVRUNE_DEBUG", "1");
    Set("TZ", "UTC");
    // tzset makes local-time conversion pick up the changed TZ before the first stamp.
    tzset();
#ifndef _WIN32
    // A fixed umask makes the mode checks depend on the modes the code requests, not on the umask
    // of the process running the tests.
    old_umask_ = ::umask(022);
#endif
    // The instant is 123 ms past a whole second, which is the ".123" in the expected stamps.
    clock_.now = std::chrono::system_clock::from_time_t(1714979289) + milliseconds(123);
    SetClock(&clock_);
  }
  void TearDown() override {
    // Closing first ends any open state line and clears the enabled flag before the clock and
    // environment are restored.
    Close();
    SetClock(nullptr);
#ifndef _WIN32
    ::umask(old_umask_);
#endif
    for (const auto& [name, value] : saved_) Set(name, value);
    tzset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void Set(const std::string& name, std::optional<std::string> value) {
    if (value) {
      ASSERT_TRUE(platform::SetEnv(name, *value).ok());
    } else {
      ASSERT_TRUE(platform::UnsetEnv(name).ok());
    }
  }
  fs::path HomeLog() const { return root_ / "home" / ".tavrune" / "logs" / "debug.log"; }

  fs::path root_;
  FakeClock clock_;
  std::map<std::string, std::optional<std::string>> saved_;
#ifndef _WIN32
  mode_t old_umask_ = 0;
#endif
};

TEST_F(TraceTest, SwitchAndLocation) {
  struct Case {
    std::optional<std::string> debug;
    std::optional<std::string> local;  // relative to the temp root
    std::optional<std::string> xdg;
    std::optional<std::string> want;  // relative to the temp root; none: trace off
  };
  // Application data takes precedence over the state folder. The state folder is used on POSIX
  // when application data is absent, and any switch value other than exactly "1" leaves the trace
  // off.
  const Case cases[] = {
      {"1", std::nullopt, std::nullopt, "home/.tavrune/logs/debug.log"},
      {"1", "appdata", "state", "appdata/Orvenic/Tavrune/logs/debug.log"},
#ifdef _WIN32
      // No XDG folders on Windows.
      {"1", std::nullopt, "state", "home/.tavrune/logs/debug.log"},
#else
      {"1", std::nullopt, "state", "state/Orvenic/Tavrune/logs/debug.log"},
#endif
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug.value_or("(unset)") + " " + c.local.value_or("-") + " " + c.xdg.value_or("-"));
    std::error_code ec;
    // Each case starts from an empty root, so a file left by an earlier case cannot satisfy its
    // checks.
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    Set("TAVRUNE_DEBUG", c.debug);
    Set("LOCALAPPDATA", c.local ? std::optional<std::string>(core::PathText(root_ / *c.local)) : std::nullopt);
    Set("XDG_STATE_HOME", c.xdg ? std::optional<std::string>(core::PathText(root_ / *c.xdg)) : std::nullopt);
    Init();
    Log("probe");
    if (!c.want) {
      EXPECT_FALSE(Enabled());
      EXPECT_FALSE(fs::exists(HomeLog()));
      continue;
    }
    fs::path file = root_ / *c.want;
    EXPECT_TRUE(Enabled());
    EXPECT_EQ(core::U8Path(FilePath()), file);
    // The file is closed before it is read, so every line is in place. The probe line carries the
    // fake clock's stamp.
    Close();
    EXPECT_EQ(ReadFile(file), "\n─── debug session start 2024-05-06 07:08:09 ───\n07:08:09.123 probe\n");
#ifndef _WIN32
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_EQ(Mode(file.parent_path()), 0700u);
#endif
  }
}

TEST_F(TraceTest, LinesStatePairsAndSnapshots) {
  Init();
  State("a", 1);
  State("b", std::string("x"));
  State("c", true);
  // The snapshot ends the open state line, and its colour and erase sequences are removed from the
  // text.
  Snapshot("picker", "\x1b[1;38;2;96;165;250m▶ one\x1b[0m\n  two\x1b[K");
  // Each millisecond step gives a new stamp, so d and e each begin their own line. f shares e's
  // stamp but still starts a new line, because the log line ended e's.
  clock_.now += milliseconds(1);
  State("d", 2.5);
  clock_.now += milliseconds(1);
  State("e", "y");
  Log("key %s", "enter");
  State("f", 3);
  Hex("bytes", "a\x1b[A");
  Close();
  // After Close, both calls are dropped and the file keeps exactly the bytes checked below.
  Log("after close");
  State("g", 4);
  EXPECT_EQ(ReadFile(HomeLog()),
            "\n─── debug session start 2024-05-06 07:08:09 ───\n"
            "07:08:09.123  a=1  b=x  c=true\n"
            "\n07:08:09.123 SNAPSHOT[picker]:\n▶ one\n  two\n"
            "07:08:09.124  d=2.5\n"
            "07:08:09.125  e=y\n"
            "07:08:09.125 key enter\n"
            "07:08:09.125  f=3\n"
            "07:08:09.125 bytes: 611b5b41  \"a\\x1b[A\"\n");

  // A later start appends to the same file.
  Init();
  Close();
  const std::string start = "\n─── debug session start 2024-05-06 07:08:09 ───\n";
  std::string all = ReadFile(HomeLog());
  ASSERT_GT(all.size(), start.size());
  EXPECT_EQ(all.substr(all.size() - start.size()), start);
  // Searching from index 1 skips the marker at the start of the file. The only other match is at
  // the very end, so the second Init appended instead of truncating.
  EXPECT_EQ(all.find(start, 1), all.size() - start.size());
  EXPECT_NE(all.find("bytes: 611b5b41"), std::string::npos);
}

TEST_F(TraceTest, TimingMarksSlowSteps) {
  Init();
  struct Case {
    const char* label;
    std::chrono::microseconds took;
  };
  // The cases sit around the 16 ms threshold. The clock is never reset, so the stamps add up:
  // 123+20=143, +10=153, +16=169, +16.001 gives 185.
  const Case cases[] = {{"slow", milliseconds(20)}, {"fast", milliseconds(10)}, {"edge", milliseconds(16)},
                        {"just over", std::chrono::microseconds(16001)}};
  for (const auto& c : cases) {
    auto stop = Timing(c.label);
    clock_.now += c.took;
    stop();
  }
  Close();
  EXPECT_EQ(ReadFile(HomeLog()),
            "\n─── debug session start 2024-05-06 07:08:09 ───\n"
            "07:08:09.143 ⚠ SLOW TIMING[slow]: 20ms\n"
            "07:08:09.153 TIMING[fast]: 10ms\n"
            "07:08:09.169 TIMING[edge]: 16ms\n"
            "07:08:09.185 ⚠ SLOW TIMING[just over]: 16.001ms\n");
}

TEST_F(TraceTest, OffTraceWritesNothing) {
  Set("TAVRUNE_DEBUG", "0");
  Init();
  auto stop = Timing("x");
  clock_.now += milliseconds(30);
  stop();
  Log("x");
  Snapshot("s", "t");
  // With the switch set to "0", not even the log folder is created.
  EXPECT_FALSE(fs::exists(HomeLog().parent_path()));
}

TEST(TraceFormatTest, Durations) {
  using std::chrono::nanoseconds;
  struct Case {
    long long ns;
    const char* want;
  };
  // Covers each unit band, a fraction kept to the nanosecond, hour and minute parts, and a
  // negative value.
  const Case cases[] = {
      {0, "0s"},          {999, "999ns"},          {1500, "1.5µs"},           {20000000, "20ms"},
      {16000001, "16.000001ms"}, {1500000000, "1.5s"}, {62000000000, "1m2s"}, {3723500000000, "1h2m3.5s"},
      {-1500, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(TraceFormatTest, StripAnsiAndFloats) {
  // The sequence containing '?' is kept, because only digits and semicolons may come before the
  // final letter. An unterminated ESC '[' at the end is kept too.
  EXPECT_EQ(StripAnsi("\x1b[0m\x1b[38;2;1;2;3mhi\x1b[2K\x1b[?25l!"), "hi\x1b[?25l!");
  EXPECT_EQ(StripAnsi("tail\x1b["), "tail\x1b[");
  EXPECT_EQ(FloatText(0.1), "0.1");
  EXPECT_EQ(FloatText(2.5), "2.5");
  EXPECT_EQ(FloatText(1e21), "1e+21");
}

}  // namespace
}  // namespace tavrune::diag::trace
