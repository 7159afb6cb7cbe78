/*
 * Tests the raw capture and the replay built on it. Capture tests check where the file lands and
 * how it is named. They also check that printed bytes, escape sequences included, reach the file
 * in order with the test key redacted, and that nothing printed after closing is added. A
 * two-thread burst must arrive with each write whole and each thread's writes in order. A folder
 * that cannot be made must leave standard output as the writer. The replay test checks that only
 * the newest file ending in .raw counts, and the last test pins the terminal width fallback.
 */
#include "tui/raw_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/strings.h"
#include "tui/replay.h"
#include "tui/term_writer.h"
#include "tui/test_place.h"

namespace tavrune::tui {
namespace {

namespace fs = std::filesystem;

class RawCaptureTest : public testing::TempPlaceTest {
 protected:
  // Closing and resetting the writer here, not only in each test, leaves standard output as the
  // writer for the next test even when an assertion ended this one early.
  void TearDown() override {
    CloseRawCapture();
    setTermOut(nullptr);
    TempPlaceTest::TearDown();
  }
};

// Builds the process id the same way the capture does, so the expected file name can be matched
// exactly.
int ThisProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Collects what reaches it, in place of the console.
class Collect : public TermWriter {
 public:
  void Write(std::string_view data) override { text += data; }
  std::string text;
};

TEST_F(RawCaptureTest, EveryPrintedByteIsCapturedInOrderUntilClosed) {
  // The expected name is eight digits, an underscore, six digits, an underscore, this process id
  // and ".raw".
  InitRawCapture("task", place_);
  const std::string path = RawCapturePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::regex_match(core::PathText(core::U8Path(path).filename()),
                               std::regex(R"(\d{8}_\d{6}_)" + std::to_string(ThisProcessId()) + R"(\.raw)")));
  EXPECT_EQ(core::U8Path(path).parent_path(), core::U8Path(place_.workdir) / ".tavrune" / "logs");

  tprint("\033[38;2;156;163;175m", "dim", "\033[0m");
  tprintf("[%d/%s]", 7, "칠");
  tprintln("a", 1, "b");
  // The capture is opened with the account-key redactor, so the file must hold "[REDACTED]" in
  // place of the key.
  tprint(std::string("key=") + testing::kTestKey + "\n");
  CloseRawCapture();
  // Printed after closing; the exact comparison below fails if any of it reached the file.
  tprint("after close\n");

  EXPECT_EQ(ReadAll(path), "\033[38;2;156;163;175mdim\033[0m[7/칠]a 1 b\nkey=[REDACTED]\n");
  EXPECT_EQ(RawCapturePath(), "");
}

// What is printed reaches the file by itself soon after (not only at closing), and a long
// burst from two threads arrives whole, each write in one piece, in the order written.
TEST_F(RawCaptureTest, PrintsReachTheFileWithoutClosingAndBurstsArriveWhole) {
  InitRawCapture("task", place_);
  const std::string path = RawCapturePath();
  ASSERT_FALSE(path.empty());
  tprint("첫 줄\n");
  // Polls for up to 20 seconds instead of sleeping once, because the flushing thread only promises
  // about a flush interval and a loaded machine can be slower.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadAll(path) != "첫 줄\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ReadAll(path), "첫 줄\n");

  // Each piece is 100 bytes: one letter, the index, 97 more of that letter and a newline;
  // piece('a', 7) is "a7" plus 97 'a's and "\n". A torn or merged write cannot match a rebuilt
  // piece.
  auto piece = [](char who, int i) { return std::string(1, who) + std::to_string(i) + std::string(97, who) + "\n"; };
  std::thread other([&] {
    for (int i = 0; i < 1000; ++i) tprint(piece('b', i));
  });
  for (int i = 0; i < 1000; ++i) tprint(piece('a', i));
  other.join();
  CloseRawCapture();

  const std::string got = ReadAll(path);
  ASSERT_TRUE(core::StartsWith(got, "첫 줄\n"));
  // Lines of the two threads may interleave in any way, but each thread's indices must run 0, 1,
  // 2… without gaps.
  int next_a = 0, next_b = 0;
  for (const auto& line : core::Split(got.substr(std::string("첫 줄\n").size()), "\n")) {
    if (line.empty()) continue;
    int& next = line[0] == 'a' ? next_a : next_b;
    ASSERT_EQ(line + "\n", piece(line[0], next));
    ++next;
  }
  EXPECT_EQ(next_a, 1000);
  EXPECT_EQ(next_b, 1000);
}

TEST_F(RawCaptureTest, UnmakeableFolderLeavesStandardOutputOnly) {
  // A plain file named .tavrune makes creating the logs folder fail, so the capture never starts.
  std::ofstream(fs::path(place_.workdir) / ".tavrune") << "file";
  InitRawCapture("task", place_);
  EXPECT_EQ(RawCapturePath(), "");
  EXPECT_EQ(getTermOut(), StdoutWriter());
}

TEST_F(RawCaptureTest, ReplayPrintsTheNewestCapture) {
  auto out = std::make_shared<Collect>();
  setTermOut(out);
  auto st = PrintLastSession("0.3.111", place_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No session found.");

  fs::create_directories(fs::path(place_.workdir) / ".tavrune" / "logs");
  st = PrintLastSession("0.3.111", place_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "No session found.");

  const fs::path logs = fs::path(place_.workdir) / ".tavrune" / "logs";
  // Only files ending in .raw count, and the newest is chosen by name: the .log file and the .raw
  // folder sort later but are skipped.
  std::ofstream(logs / "20250101_000000_10.raw") << "old";
  std::ofstream(logs / "20250102_000000_10.raw", std::ios::binary) << "\033[1mnew\033[0m\n";  // bytes as captured
  std::ofstream(logs / "20250103_000000.log") << "not a capture";
  fs::create_directories(logs / "20250104_000000_1.raw");  // a folder is no capture
  ASSERT_TRUE(PrintLastSession("0.3.111", place_).ok());
  std::string rule;
  for (int i = 0; i < 44; ++i) rule += "─";
  EXPECT_EQ(out->text, "[Replay] 20250102_000000_10.raw  (Tavrune 0.3.111)\n" + rule + "\n\033[1mnew\033[0m\n");
}

// Widths below 20, including -1, fall back to 80; 20 and above are kept as given.
TEST(TermWidth, FallsBackTo80) {
  EXPECT_EQ(termWidthFrom(-1), 80);
  EXPECT_EQ(termWidthFrom(19), 80);
  EXPECT_EQ(termWidthFrom(20), 20);
  EXPECT_EQ(termWidthFrom(132), 132);
  EXPECT_GE(termWidth(), 20);
}

}  // namespace
}  // namespace tavrune::tui
