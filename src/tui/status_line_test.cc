/*
 * Drives StatusLine with a manual Ticker and a DrawLog that records every write, so each frame's
 * time and text can be checked exactly. Most tests follow one pattern. Settle until the tasks
 * wait, Advance the time, and Settle again so that the woken tasks have drawn; then stop, and Take
 * what was written. The stress test instead races the stops against a clock thread and a label
 * thread.
 */
#include "tui/status_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/strings.h"

namespace tavrune::tui {
namespace {

using std::chrono::milliseconds;

// Collects what the status line draws.
struct DrawLog {
  std::mutex mu;
  std::vector<std::string> writes;
  // The writer locks the mutex, since the tasks draw from their own threads.
  StatusOutput Output(int width = 80) {
    return StatusOutput{[this](std::string_view s) {
                          std::lock_guard lock(mu);
                          writes.emplace_back(s);
                        },
                        [width] { return width; }};
  }
  // Returns the writes so far and leaves the log empty for the next check.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(writes, {});
  }
};

TEST(StatusLineTest, DelayedSpinnerStoppedEarlyDrawsNothing) {
  DrawLog screen;
  auto ticker = Ticker::Manual();
  StatusLine sl(screen.Output(), ticker);
  sl.startPrimary("코드 분석 중...", "thinking", milliseconds(50));
  // Waiting first matters because the task reads Now() for its deadline. An Advance before that
  // read would move the deadline along with it.
  ticker->Settle(1);
  // Only 20 of the 50 ms pass, so the stop lands inside the delay.
  ticker->Advance(milliseconds(20));
  ticker->Settle(1);
  sl.StopThinking();
  EXPECT_TRUE(screen.Take().empty());
  EXPECT_FALSE(sl.Active());
  EXPECT_EQ(sl.Kind(), "");

  // The same spinner left to its delay draws frame 0 and marks the line.
  sl.startPrimary("응답 작성 중", "writing", milliseconds(50));
  ticker->Settle(1);
  // Frame 0 is drawn at 50 ms and frame 1 at 150 ms, so two frames are expected.
  ticker->Advance(milliseconds(50));
  ticker->Settle(1);
  ticker->Advance(milliseconds(100));
  ticker->Settle(1);
  sl.StopThinking();
  const auto frames = screen.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0],
            "\r\x1b[38;2;107;114;128m●\x1b[0m  \x1b[38;2;156;163;175m응답 작성 중 ⠋\x1b[0m\x1b[K");
  EXPECT_NE(frames[1].find("응답 작성 중 ⠙"), std::string::npos);
  EXPECT_TRUE(sl.Active());
  EXPECT_EQ(sl.Kind(), "writing");
}

TEST(StatusLineTest, ToolTimerCountsWholeSeconds) {
  DrawLog screen;
  auto ticker = Ticker::Manual();
  StatusLine sl(screen.Output(), ticker);
  sl.StartToolTimer("\x1b[38;2;52;211;153m", "Bash(make)");
  // The timer task registers its first deadline, 100 ms, before any time moves.
  ticker->Settle(1);
  EXPECT_TRUE(screen.Take().empty());  // the first drawing comes after 100 ms
  for (int i = 0; i < 35; ++i) {
    // The subtext is set after 20 frames. Its 60 runes exceed 40, so it shows as 39 plus "…".
    if (i == 20) sl.SetSubtext(std::string(60, 'p'));
    ticker->Advance(milliseconds(100));
    ticker->Settle(1);
  }
  sl.StopToolTimer();
  const auto frames = screen.Take();
  // Thirty-five advances give frames at 100 through 3500 ms, whose elapsed seconds run from 0 to
  // 3.
  ASSERT_EQ(frames.size(), 35u);
  std::vector<std::string> seconds;
  for (const auto& f : frames) {
    auto open = f.find("진행 중... (");
    ASSERT_NE(open, std::string::npos) << f;
    auto s = f.substr(open + std::string("진행 중... (").size());
    s = s.substr(0, s.find(')'));
    if (seconds.empty() || seconds.back() != s) seconds.push_back(s);
  }
  EXPECT_EQ(seconds, (std::vector<std::string>{"0s", "1s", "2s", "3s"}));
  EXPECT_EQ(frames[0],
            "\r\x1b[38;2;52;211;153m●\x1b[0m \x1b[38;2;156;163;175mBash(make)  →  진행 중... (0s) ⠋\x1b[0m\x1b[K");
  // The last tick is frame 34: frame 4.
  EXPECT_NE(frames.back().find("(3s) ⠼  " + std::string(39, 'p') + "…\x1b[0m\x1b[K"), std::string::npos)
      << frames.back();
}

TEST(StatusLineTest, VerboseTimerShowsWholeSubtext) {
  DrawLog screen;
  auto ticker = Ticker::Manual();
  // A width of 200 leaves room for everything, so the verbose line shows the full 60-rune subtext.
  StatusLine sl(screen.Output(200), ticker, /*verbose=*/true);
  sl.StartToolTimer("", "Read(a.txt)");
  // The subtext is set before the first frame, so that frame already carries it.
  sl.SetSubtext(std::string(60, 'p'));
  ticker->Settle(1);
  ticker->Advance(milliseconds(100));
  ticker->Settle(1);
  sl.StopToolTimer();
  const auto frames = screen.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "\r\x1b[38;2;96;165;250m●\x1b[0m  \x1b[38;2;156;163;175m실행 중  Read(a.txt) (0s)  " +
                           std::string(60, 'p') + " ⠋\x1b[0m\x1b[K");
}

TEST(StatusLineTest, LabelFitsTheTerminal) {
  struct Case {
    std::string label;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"짧은 라벨", 80, "짧은 라벨"},
      // 20 columns: room for 14, cut within 13 columns.
      {"가나다라마바사아자차", 20, "가나다라마바…"},
      {"abcdefghijklmnopqrstuvwxyz", 20, "abcdefghijklm…"},
      {"abcdefghijklmnopqrstuvwxyz", 13, "abcdefghijklmnopqrstuvwxyz"},  // too narrow to cut
  };
  for (const auto& c : cases) EXPECT_EQ(StatusLine::FitLabel(c.label, c.width), c.want) << c.label;

  DrawLog screen;
  auto ticker = Ticker::Manual();
  StatusLine sl(screen.Output(30), ticker);
  // With no delay, frame 0 is drawn at once. Settle(1) then waits for the task's 100 ms deadline,
  // after which it has drawn.
  sl.startPrimary(std::string("메인 AI 서버를 시작하고 있습니다 — 시간이 다소 걸릴 수 있습니다"), "thinking", milliseconds(0));
  ticker->Settle(1);
  sl.StopThinking();
  const auto frames = screen.Take();
  ASSERT_EQ(frames.size(), 1u);
  // "●", two blanks, the label, a blank and the frame: the whole line within 30 columns.
  std::string visible = frames[0];
  // Each escape sequence is removed up to its closing 'm' or 'K', leaving only the visible text to
  // measure.
  for (std::size_t p; (p = visible.find('\x1b')) != std::string::npos;) visible.erase(p, visible.find_first_of("mK", p) - p + 1);
  visible.erase(0, 1);  // "\r"
  EXPECT_LE(core::DisplayWidth(visible), 30) << visible;
  EXPECT_NE(visible.find("…"), std::string::npos);

  // The tool timer's line never wraps either, in both modes.
  for (bool verbose : {false, true}) {
    DrawLog narrow;
    // This reuses the ticker. The earlier spinner has ended, so Settle(1) counts only this timer's
    // task.
    StatusLine timer(narrow.Output(40), ticker, verbose);
    timer.StartToolTimer("", "Read(한글/경로/아주/긴/폴더/이름/파일.txt)");
    timer.SetSubtext("진행 상황을 알리는 긴 텍스트입니다");
    ticker->Settle(1);
    ticker->Advance(milliseconds(100));
    ticker->Settle(1);
    timer.StopToolTimer();
    const auto lines = narrow.Take();
    ASSERT_EQ(lines.size(), 1u);
    std::string v = lines[0];
    for (std::size_t p; (p = v.find('\x1b')) != std::string::npos;) v.erase(p, v.find_first_of("mK", p) - p + 1);
    v.erase(0, 1);
    // 39 is the 40-column width minus the spare column.
    EXPECT_LE(core::DisplayWidth(v), 39) << v;
    EXPECT_NE(v.find("…"), std::string::npos) << v;
  }
}

TEST(StatusLineTest, TitleSpinner) {
  DrawLog screen;
  auto ticker = Ticker::Manual();
  StatusLine sl(screen.Output(), ticker);
  sl.StartTitleSpin("생각 중");
  sl.StartTitleSpin("파일 읽기");  // a running spinner only takes the new label
  ticker->Settle(1);
  ticker->Advance(milliseconds(100));
  ticker->Settle(1);
  sl.StopTitleSpin("done");
  // Without this cancel, the restore due 3 seconds later would call this test's writer after the
  // test has ended.
  CancelTitleRestore();
  const auto writes = screen.Take();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "\x1b]0;⠋ Tavrune — 파일 읽기\a");
  EXPECT_EQ(writes[1], "\x1b]0;✳ Tavrune\a");
}

// Stops race the drawing tasks: whatever a task is doing when a stop is called, nothing
// is drawn once the stop has returned. Run under ThreadSanitizer by scripts/test-tsan.
TEST(StatusLineStress, NoFrameAfterStop) {
  // stopped is set only after both stops return, so any draw counted in late came after a stop.
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::atomic<long> drawn{0};
  StatusOutput out{[&](std::string_view) {
                     drawn.fetch_add(1);
                     if (stopped.load()) late.fetch_add(1);
                   },
                   [] { return 40; }};
  auto ticker = Ticker::Manual();
  StatusLine sl(out, ticker);
  std::atomic<bool> run{true};
  // The clock thread keeps moving the manual time, so the tasks wake constantly.
  std::thread clock([&] {
    while (run.load()) {
      ticker->Advance(milliseconds(100));
      std::this_thread::yield();
    }
  });
  // This thread contends for the label and subtext mutexes and reads Active, in parallel with the
  // drawing tasks.
  std::thread labels([&] {
    for (int i = 0; run.load(); ++i) {
      sl.UpdatePrimaryLabel("label " + std::to_string(i));
      sl.SetSubtext("sub " + std::to_string(i));
      (void)sl.Active();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 200; ++round) {
    stopped.store(false);
    // Every third round uses a delay, so some stops land during the delay rather than between
    // frames.
    sl.startPrimary("생각 중", "thinking", milliseconds(round % 3 == 0 ? 50 : 0));
    sl.StartToolTimer("", "Bash(x)");
    if (round % 2 == 0) {
      // Half the rounds stop only after a frame is on its way.
      const long before = drawn.load();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (drawn.load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    sl.StopThinking();
    sl.StopToolTimer();
    stopped.store(true);
    std::this_thread::yield();
    // Resets active_ and kind_, which the stops leave set.
    sl.Clear();
  }
  run.store(false);
  clock.join();
  labels.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(drawn.load(), 0);
}

}  // namespace
}  // namespace tavrune::tui
